// What guest-driver's reports say: the JSON results hold each guest's output and errors
// and each checkpoint's cycle, moment and times, with the run's date, versions, command
// line and seed; -v puts the moments in the verdict lines, and the same seed gives the
// same moments again; list tells each guest's window, looping, namespaces and output,
// also as JSON; a soak shows its figures; --shard splits the selected guests and merge
// puts the shards' results together again, refusing results that do not belong together;
// every report says which platform it came from, and check tells the platform's facts.
// The driver runs as a guest, so nothing it starts can outlive a test.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "fake_criu.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "platform_check.hpp"

namespace {

using namespace suite;
using namespace suite::test;
using nlohmann::json;

// The driver to its end, with time for a whole run.
DriverRun finish(Guest& driver) { return finishDriver(driver, 90s); }

json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  return json::parse(in, nullptr, false);
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeJson(const std::filesystem::path& file, const json& doc) { std::ofstream(file) << doc.dump(2); }

std::vector<std::string> namesIn(const json& results) {
  std::vector<std::string> names;
  for (const auto& g : results["guests"]) names.push_back(g["name"]);
  return names;
}

// A checkpointer that only stops the guest's processes and continues them, a while later
// (so that the wall clock runs on while the guest's own time does not).
std::vector<std::string> stopContinue(const std::string& json, std::uint64_t seed) {
  return {"run",
          "tick-slow",
          "-v",
          "--seed",
          std::to_string(seed),
          "--checkpointer",
          "command",
          "--cycles",
          "2",
          "--checkpoint-command",
          "kill -STOP {pids}",
          "--restart-command",
          "sleep 0.3; kill -CONT {pids}",
          "--json",
          json};
}

// The moments a verdict line shows with -v: those of the guest's own time, and those of
// the wall clock.
struct ShownMoments {
  std::string own;
  std::vector<double> wall;
};
std::optional<ShownMoments> shownMoments(const std::string& output) {
  std::smatch shown;
  if (!std::regex_search(output, shown,
                         std::regex(R"(\[checkpoints at (\d+\.\d\d s, \d+\.\d\d s) of the guest's own time; )"
                                    R"(by the wall clock (\d+\.\d\d) s, (\d+\.\d\d) s\])")))
    return std::nullopt;
  return ShownMoments{shown[1].str(), {std::stod(shown[2].str()), std::stod(shown[3].str())}};
}

class DriverJson : public DriverTest {};

// Three runs with the same seed side by side, on a machine they load: each JSON result
// has the run's facts and a record of each checkpoint, and every run's verdict line shows
// the same moments in the guest's own time, the ones its records hold as drawn; the wall
// clock's moments, which count the pauses of the earlier checkpoints, beside them.
TEST_F(DriverJson, RecordsEveryCheckpointAndReplaysItsMoments) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  const std::uint64_t seed = 11;
  const std::vector<std::string> files = {"a.json", "b.json", "c.json"};
  std::vector<Guest*> drivers;
  for (const auto& file : files)
    drivers.push_back(&startDriver(stopContinue((scratch.path / file).string(), seed), scratch.path));
  std::vector<DriverRun> runs;
  for (Guest* driver : drivers) runs.push_back(finish(*driver));
  for (const auto& run : runs) ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto doc = readJson(scratch.path / "a.json");
  ASSERT_TRUE(doc.is_object());

  EXPECT_EQ(doc["driverVersion"], DRIVER_VERSION) << doc.dump(2);
  EXPECT_EQ(doc["seed"], seed) << doc.dump(2);
  EXPECT_FALSE(doc.contains("checkpointerVersion")) << "the command checkpointer has no version to tell";
  std::string date = doc["date"];
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << date;
  std::tm when{};
  strptime(date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &when);
  EXPECT_LT(std::abs(std::difftime(std::time(nullptr), timegm(&when))), 300) << date << " is not now, in UTC";
  ASSERT_TRUE(doc["command"].is_array()) << doc.dump(2);
  auto command = doc["command"].get<std::vector<std::string>>();
  ASSERT_FALSE(command.empty());
  EXPECT_TRUE(command.front().ends_with("guest-driver")) << command.front();
  EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
            stopContinue((scratch.path / "a.json").string(), seed));
  // The run's own wall time: its one guest's window and the pauses, not less.
  ASSERT_TRUE(doc["seconds"].is_number()) << doc.dump(2);
  EXPECT_GE(doc["seconds"].get<double>(), doc["guests"][0]["seconds"].get<double>()) << doc.dump(2);

  ASSERT_EQ(doc["guests"].size(), 1u) << doc.dump(2);
  const auto& guest = doc["guests"][0];
  EXPECT_NE(guest["output"].get<std::string>().find(" 1 "), std::string::npos)
      << "no tail of tick-slow's count";
  EXPECT_TRUE(guest["errors"].is_string()) << guest.dump(2);
  EXPECT_FALSE(guest.contains("soak")) << "there was no soak";
  const auto& records = guest["checkpoints"];
  ASSERT_EQ(records.size(), 2u) << guest.dump(2);
  // Each moment is drawn in its third of the 7 s window (the moments are drawn in equal
  // parts, the last part left to the guest); it begins by the wall clock a little later,
  // the second one after the first one's pause (the restart's 0.3 s) too.
  const double part = 7000.0 / 3;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r["cycle"], i + 1) << r.dump();
    double drawn = r["drawnMs"];
    EXPECT_GE(drawn, i * part) << r.dump();
    EXPECT_LE(drawn, (i + 1) * part) << r.dump();
    EXPECT_GE(r["momentMs"].get<double>(), drawn + (i == 0 ? 0 : 300)) << r.dump();
    EXPECT_GE(r["dumpMs"].get<double>(), 0) << r.dump();
    EXPECT_GE(r["restoreMs"].get<double>(), 300) << r.dump();
  }
  EXPECT_NE(runs[0].output.find("2 cycle(s)"), std::string::npos);
  std::vector<std::string> own;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto shown = shownMoments(runs[i].output);
    ASSERT_TRUE(shown) << "run " << i + 1 << " shows no moments";
    own.push_back(shown->own);
    auto json = readJson(scratch.path / files[i]);
    const auto& cycles = json["guests"][0]["checkpoints"];
    EXPECT_EQ(shown->own, fmt::format("{:.2f} s, {:.2f} s", cycles[0]["drawnMs"].get<double>() / 1000,
                                      cycles[1]["drawnMs"].get<double>() / 1000))
        << "the verdict line's moments of run " << i + 1 << " are not its records' drawn ones";
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_NEAR(shown->wall[c], cycles[c]["momentMs"].get<double>() / 1000, 0.006)
          << "the verdict line's wall time of checkpoint " << c + 1 << " of run " << i + 1;
    }
  }
  EXPECT_EQ(own[1], own[0]) << "the same seed, other moments";
  EXPECT_EQ(own[2], own[0]) << "the same seed, other moments";
}

std::string outputKind(Output output) {
  return output == Output::Pipe ? "pipe" : output == Output::File ? "file" : "terminal";
}

class DriverList : public DriverTest {};

TEST_F(DriverList, TellsEachGuestsWindowLoopingNamespacesAndOutput) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  auto asJson = runDriver({"list", "--json"}, scratch.path);
  auto asTable = runDriver({"list"}, scratch.path);
  ASSERT_EQ(asJson.status, ExitStatus::exitedWith(0));
  ASSERT_EQ(asTable.status, ExitStatus::exitedWith(0));
  auto list = json::parse(asJson.output, nullptr, false);
  const auto& catalog = judges::catalog();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), catalog.size()) << asJson.output;
  std::string head = asTable.output.substr(0, asTable.output.find('\n'));
  for (const char* column : {"guest", "window", "loops", "namespaces", "output", "built", "description"})
    EXPECT_NE(head.find(column), std::string::npos) << "no column " << column << " in\n" << asTable.output;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& entry = catalog[i];
    const auto& g = list[i];
    EXPECT_EQ(g["name"], entry.name) << "place " << i;
    EXPECT_EQ(g["description"], entry.description) << entry.name;
    EXPECT_EQ(g["program"], entry.program) << entry.name;
    EXPECT_EQ(g["window"], std::chrono::duration<double>(entry.window).count()) << entry.name;
    EXPECT_EQ(g["loops"], judges::soaks(entry)) << entry.name;
    auto namespaces = entry.privateIpc ? json{"pid", "ipc"} : json{"pid"};
    EXPECT_EQ(g["namespaces"], namespaces) << entry.name;
    EXPECT_EQ(g["output"], outputKind(entry.output)) << entry.name;
    EXPECT_EQ(g["built"], judges::isBuilt(entry)) << entry.name;
    // The table's line for it: name, window, loops, namespaces, output, then the rest.
    std::string line = entry.name + std::string(19 - entry.name.size(), ' ');
    auto at = asTable.output.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << entry.name << " has no line in\n" << asTable.output;
    std::string row = asTable.output.substr(at + 1, asTable.output.find('\n', at + 1) - at - 1);
    std::string ns = entry.privateIpc ? "pid,ipc" : "pid";
    EXPECT_TRUE(std::regex_search(
        row, std::regex(R"(^\S+ +\d+(\.\d+)? s  (yes|no) +)" + ns + " +" + outputKind(entry.output) + " ")))
        << row;
    // However long its states are, its description starts under the column's heading.
    EXPECT_EQ(row.find(entry.description), head.find("description")) << row;
  }
}

class DriverSoak : public DriverTest {};

// A very short soak of a looping guest with threads: its figures at the start and end,
// below the table and in the JSON, the same in both.
TEST_F(DriverSoak, ShowsTheFiguresAtTheStartAndTheEnd) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  auto run =
      runDriver({"run", "thread-own-stack", "--soak", "0.05", "--json", (scratch.path / "r.json").string()},
                scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto doc = readJson(scratch.path / "r.json");
  const auto& soak = doc["guests"][0]["soak"];
  ASSERT_TRUE(soak.is_object()) << doc.dump(2);
  for (const char* end : {"start", "end"}) {
    const auto& figures = soak[end];
    EXPECT_GE(figures["descriptors"].get<long>(), 3) << end << ": standard input, output and error at least";
    EXPECT_GE(figures["threads"].get<long>(), 1) << end;
    EXPECT_GT(figures["residentKiB"].get<long>(), 0) << end;
    EXPECT_GE(figures["zombies"].get<long>(), 0) << end;
  }
  auto figure = [&](const char* name) {
    return std::to_string(soak["start"][name].get<long>()) + " -> " +
           std::to_string(soak["end"][name].get<long>());
  };
  std::string line = "descriptors " + figure("descriptors") + ", threads " + figure("threads") + ", memory " +
                     figure("residentKiB") + " KiB, zombies " + figure("zombies");
  EXPECT_NE(run.output.find("soak, start -> end:\n  thread-own-stack   " + line), std::string::npos)
      << "no \"" << line << "\" in its output";
}

class DriverShards : public DriverTest {};

// Four short guests, named out of catalog order, in two shards run side by side: each
// guest runs in exactly one, by its place in catalog order; merged, the shards give one
// report of all four, in catalog order, in every format.
TEST_F(DriverShards, SplitTheGuestsAndMergeBackIntoOne) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  const std::vector<std::string> guests = {"thread-own-stack", "tick-fast", "sigchld-guard", "maps-scan"};
  std::vector<Guest*> shards;
  for (const char* shard : {"1/2", "2/2"}) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), guests.begin(), guests.end());
    std::string file = std::string("shard-") + shard[0] + ".json";
    for (const char* more : {"--seed", "5", "-j", "4", "--shard", shard, "--json"}) args.push_back(more);
    args.push_back((scratch.path / file).string());
    shards.push_back(&startDriver(args, scratch.path));
  }
  for (Guest* shard : shards) {
    auto run = finish(*shard);
    ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
    EXPECT_NE(run.output.find(", shard "), std::string::npos);
  }
  auto one = readJson(scratch.path / "shard-1.json");
  auto two = readJson(scratch.path / "shard-2.json");
  // In catalog order: tick-fast, maps-scan, sigchld-guard, thread-own-stack.
  EXPECT_EQ(namesIn(one), (std::vector<std::string>{"tick-fast", "sigchld-guard"}));
  EXPECT_EQ(namesIn(two), (std::vector<std::string>{"maps-scan", "thread-own-stack"}));

  auto merged =
      runDriver({"merge", (scratch.path / "shard-1.json").string(), (scratch.path / "shard-2.json").string(),
                 "--json", (scratch.path / "all.json").string(), "--junit",
                 (scratch.path / "all.xml").string(), "--results-page", (scratch.path / "all.md").string()},
                scratch.path);
  ASSERT_EQ(merged.status, ExitStatus::exitedWith(0));
  auto all = readJson(scratch.path / "all.json");
  EXPECT_EQ(namesIn(all),
            (std::vector<std::string>{"tick-fast", "maps-scan", "sigchld-guard", "thread-own-stack"}));
  EXPECT_EQ(all["passed"], 4) << all.dump(2);
  EXPECT_EQ(all["seed"], 5) << all.dump(2);
  EXPECT_EQ(all["command"][1], "merge") << "the merged results' command is the merge's";
  ASSERT_EQ(all["runs"].size(), 1u) << all.dump(2);
  const auto& commands = all["runs"][0]["commands"];
  ASSERT_EQ(commands.size(), 2u) << all.dump(2);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& shard = k == 0 ? one : two;
    EXPECT_EQ(commands[k]["command"], shard["command"]) << "shard " << k + 1 << "'s own command";
    EXPECT_EQ(commands[k]["shard"], shard["shard"]) << "shard " << k + 1;
  }
  EXPECT_FALSE(all["runs"][0].contains("missingShards")) << all.dump(2);
  EXPECT_EQ(all["guests"][0]["output"], one["guests"][0]["output"]) << "the output tails are carried over";
  EXPECT_NE(readText(scratch.path / "all.xml").find("<testsuites tests=\"4\" failures=\"0\""),
            std::string::npos);
  auto page = readText(scratch.path / "all.md");
  for (const auto& name : guests) EXPECT_NE(page.find("| " + name + " | pass |"), std::string::npos) << page;
  EXPECT_NE(page.find("--shard 2/2 --json " + (scratch.path / "shard-2.json").string()), std::string::npos)
      << "the page does not show shard 2's own command";
  EXPECT_NE(merged.output.find("4 of 4 guests passed"), std::string::npos);

  // One shard alone is not the whole run: the merge says which is missing, and fails.
  auto alone = runDriver(
      {"merge", (scratch.path / "shard-1.json").string(), "--json", (scratch.path / "part.json").string()},
      scratch.path);
  EXPECT_EQ(alone.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(alone.output, testing::HasSubstr("\nincomplete: shard 2 of 2 is missing (1 of 2 merged)\n"));
  EXPECT_EQ(readJson(scratch.path / "part.json")["runs"][0]["missingShards"], json::array({2}));
}

// Results written by hand, as the driver writes them: one guest each.
json shardResults(const std::string& guest, const std::string& verdict = "pass") {
  json checkpoint = json::object({{"cycle", 1}, {"momentMs", 812.5}, {"dumpMs", 40}, {"restoreMs", 55}});
  json result = json::object({{"name", guest},
                              {"verdict", verdict},
                              {"reason", verdict == "pass" ? "" : "it went wrong"},
                              {"cycles", 3},
                              {"checkpoints", json::array({checkpoint})}});
  return json::object({{"checkpointer", "criu"},
                       {"checkpointerVersion", "4.1.1"},
                       {"cycles", 3},
                       {"seed", 9},
                       {"guests", json::array({result})}});
}

struct MergeCase {
  std::string name;
  json second;       // merged after shardResults("tick-slow")
  int status;        // the merge's exit status
  std::string said;  // a phrase of what it says on standard error ("" for none)
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class DriverMerge : public DriverTestWithParam<MergeCase> {};

TEST_P(DriverMerge, JudgesWhetherResultsBelongTogether) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  const auto& c = GetParam();
  writeJson(scratch.path / "a.json", shardResults("tick-slow"));
  std::string second = (scratch.path / "b.json").string();
  if (c.second.is_string()) {
    std::ofstream(second) << c.second.get<std::string>();
  } else {
    writeJson(second, c.second);
  }
  auto run = runDriver(
      {"merge", (scratch.path / "a.json").string(), second, "--json", (scratch.path / "all.json").string()},
      scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(c.status));
  if (!c.said.empty()) {
    EXPECT_NE(run.errors.find(c.said), std::string::npos);
  }
  if (c.status == 2) {
    EXPECT_FALSE(std::filesystem::exists(scratch.path / "all.json")) << "a refused merge wrote its report";
    return;
  }
  auto all = readJson(scratch.path / "all.json");
  ASSERT_EQ(all["guests"].size(), 2u) << all.dump(2);
  EXPECT_EQ(all["checkpointerVersion"], "4.1.1");
  EXPECT_EQ(all["guests"][0]["checkpoints"], shardResults("tick-slow")["guests"][0]["checkpoints"])
      << "the checkpoint records are carried over";
}

json with(json doc, const std::string& key, const json& value) {
  doc[key] = value;
  return doc;
}

INSTANTIATE_TEST_SUITE_P(
    Results, DriverMerge,
    testing::Values(
        MergeCase{"TheUnion", shardResults("pty-echo"), 0, ""},
        MergeCase{"AFailureFailsTheMerge", shardResults("pty-echo", "fail"), 1, ""},
        MergeCase{"TheSameGuestInAnotherMode", with(shardResults("tick-slow"), "mode", "leave-running"), 0,
                  ""},
        MergeCase{"AGuestInBoth", shardResults("tick-slow"), 2, "tick-slow is in both "},
        MergeCase{"AnotherCheckpointer", with(shardResults("pty-echo"), "checkpointer", "none"), 2,
                  "come from different checkpointers: criu and none"},
        MergeCase{"AnotherVersion", with(shardResults("pty-echo"), "checkpointerVersion", "4.2"), 2,
                  "come from different checkpointer versions: 4.1.1 and 4.2"},
        MergeCase{"OtherCycles", with(shardResults("pty-echo"), "cycles", 1), 2,
                  "come from different numbers of cycles: 3 and 1"},
        MergeCase{"OtherSeeds", with(shardResults("pty-echo"), "seed", 10), 2, "come from different seeds"},
        MergeCase{"NotJson", json("{\"guests\": ["), 2, "b.json: not JSON"},
        MergeCase{"NotResults", json::object({{"name", "x"}}), 2, "not the results of a guest-driver run"},
        MergeCase{
            "NoVerdict",
            with(shardResults("pty-echo"), "guests", json::array({json::object({{"name", "pty-echo"}})})), 2,
            "guest pty-echo has no \"verdict\""}),
    [](const auto& info) { return info.param.name; });

// The chart of the times beside a merged results page: drawn by gnuplot where it is
// installed, whatever the names in the results hold; where gnuplot is missing or fails the
// page says so, and the merge passes all the same.
struct ChartCase {
  std::string name;
  std::string
      gnuplot;        // a stand-in gnuplot's script, first on PATH; "" for the real one; "none": none at all
  std::string guest;  // the second result's guest
  std::string said;   // found in the page
};
void PrintTo(const ChartCase& c, std::ostream* out) { *out << c.name; }

class DriverChart : public DriverTestWithParam<ChartCase> {};

TEST_P(DriverChart, StandsBesideThePageOrThePageSaysWhyNot) {
  SKIP_WITHOUT_DRIVER();
  const auto& c = GetParam();
  if (c.gnuplot.empty() && access("/usr/bin/gnuplot", X_OK) != 0)
    GTEST_SKIP() << "no gnuplot (scripts/setup.sh installs it)";
  Scratch scratch("driver-reports");
  Scratch tools;
  std::string path = "/usr/bin:/bin";
  if (c.gnuplot == "none") {
    path = tools.path.string();
  } else if (!c.gnuplot.empty()) {
    std::ofstream(tools.path / "gnuplot") << "#!/bin/sh\n" << c.gnuplot << "\n";
    std::filesystem::permissions(tools.path / "gnuplot", std::filesystem::perms::owner_all);
    path = tools.path.string() + ":" + path;
  }
  writeJson(scratch.path / "a.json", shardResults("tick-slow"));
  writeJson(scratch.path / "b.json", shardResults(c.guest));
  auto input = [&](const char* name) { return (scratch.path / name).string(); };
  auto run = runDriver({"merge", input("a.json"), input("b.json"), "--results-page", input("all.md")},
                       scratch.path, {.env = {{"PATH", path}}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  const std::string page = readText(input("all.md"));
  EXPECT_THAT(page, testing::HasSubstr(c.said));
  EXPECT_THAT(page, testing::HasSubstr("| tick-slow | 1 | 40 | — | 55 |")) << "the times' table is kept";
  const auto chart = scratch.path / "all-times.svg";
  if (c.gnuplot.empty()) {
    const std::string svg = readText(chart);
    EXPECT_THAT(svg, testing::HasSubstr("</svg>"));
    for (const char* text : {">tick-slow<", ">verdict<", ">dump<", ">restore<"})
      EXPECT_THAT(svg, testing::HasSubstr(text)) << "the chart does not show " << text;
  } else {
    EXPECT_FALSE(std::filesystem::exists(chart)) << "a chart was written where none could be drawn";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DriverChart,
    testing::Values(
        ChartCase{"Drawn", "", "pty-echo",
                  "\n![The dump and restore times per guest and mode, each the mean of its "
                  "cycles](all-times.svg)\n"},
        ChartCase{"DrawnWhateverTheNamesHold", "", "it's \"odd\" \\ {x}", "](all-times.svg)\n"},
        ChartCase{
            "GnuplotMissing", "none", "pty-echo",
            "\nNo chart of the times: gnuplot is not installed (on Debian: apt-get install gnuplot-nox, "
            "as scripts/setup.sh does).\n"},
        ChartCase{
            "GnuplotFails", "echo 'line 3: invalid command' >&2; exit 1", "pty-echo",
            "\nNo chart of the times: gnuplot failed (exited with status 1: line 3: invalid command).\n"}),
    [](const auto& info) { return info.param.name; });

class DriverPlatform : public DriverTest {};

// A run says where it ran in every report: kernel and processors (those it may use: one,
// under taskset), here for a run without criu, which tries nothing that costs a process.
TEST_F(DriverPlatform, EveryReportSaysWhereTheRunRan) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  auto report = [&](const char* name) { return (scratch.path / name).string(); };
  Guest& driver = start("/usr/bin/taskset",
                        {.args = {"-c", "0", DRIVER_BINARY, "run", "ckpt-request", "--json", report("r.json"),
                                  "--junit", report("r.xml"), "--results-page", report("r.md")},
                         .env = {{"TMPDIR", scratch.path.string()}},
                         .ownProc = true});
  auto run = finish(driver);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string line = "kernel " + std::string(names.release) + " (" + names.version + "), 1 of " +
                           std::to_string(online) + " processors usable";
  EXPECT_THAT(run.output, testing::StartsWith("platform: " + line));
  auto doc = readJson(report("r.json"));
  ASSERT_TRUE(doc.is_object());
  const auto& platform = doc["platform"];
  EXPECT_EQ(platform["kernel"], std::string(names.release) + " " + names.version) << platform.dump();
  EXPECT_EQ(platform["processors"], json::object({{"online", online}, {"usable", 1}})) << platform.dump();
  EXPECT_FALSE(platform.contains("breakpoints")) << "a run without criu tried the breakpoints";
  EXPECT_THAT(readText(report("r.xml")),
              testing::HasSubstr("<property name=\"platform.processors\" value=\"1 of " +
                                 std::to_string(online) + " usable\"/>"));
  EXPECT_THAT(readText(report("r.md")), testing::HasSubstr("\nPlatform: " + line));
}

class DriverMergePlatforms : public DriverTest {};

// Results from another platform are merged, and the merged reports say so, naming the
// input; the probe's times, which vary from run to run, are no other platform, nor is a
// run that tells the machine alone (its criu was never set up: its mode is not available
// here), whose place the first that tells criu's facts takes.
TEST_F(DriverMergePlatforms, SayWhichInputRanOnAnotherPlatform) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  json here = json::object({{"kernel", "6.1.0-18-amd64 #1 SMP"},
                            {"processors", json::object({{"online", 8}, {"usable", 8}})},
                            {"hypervisor", true},
                            {"criu", "4.1.1"},
                            {"breakpoints", "fire"},
                            {"probe", json::object({{"dumpMs", 90}, {"restoreMs", 80}})}});
  json slower = with(here, "probe", json::object({{"dumpMs", 400}, {"restoreMs", 300}}));
  json there = with(with(here, "breakpoints", "accepted but never fire"), "workaround", "CRIU_FAULT=130");
  json machineOnly = here;
  for (const char* fact : {"criu", "breakpoints", "probe"}) machineOnly.erase(fact);
  writeJson(scratch.path / "0.json", with(shardResults("libcell"), "platform", machineOnly));
  writeJson(scratch.path / "a.json", with(shardResults("tick-slow"), "platform", here));
  writeJson(scratch.path / "b.json", with(shardResults("pty-echo"), "platform", slower));
  writeJson(scratch.path / "c.json", with(shardResults("tick-fast"), "platform", there));
  auto input = [&](const char* name) { return (scratch.path / name).string(); };
  auto run = runDriver({"merge", input("0.json"), input("a.json"), input("b.json"), input("c.json"), "--json",
                        input("all.json"), "--junit", input("all.xml"), "--results-page", input("all.md")},
                       scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto all = readJson(input("all.json"));
  EXPECT_EQ(all["platform"]["breakpoints"], "fire") << all.dump(2);
  ASSERT_EQ(all["otherPlatforms"].size(), 1u) << all.dump(2);
  EXPECT_EQ(all["otherPlatforms"][0]["from"], input("c.json"));
  EXPECT_EQ(all["otherPlatforms"][0]["workaround"], "CRIU_FAULT=130");
  const std::string other =
      ", hardware breakpoints accepted but never fire, probe dump 90 ms and restore 80 ms, "
      "workaround CRIU_FAULT=130";
  EXPECT_THAT(run.output, testing::HasSubstr("another platform, in " + input("c.json") + ": kernel "));
  EXPECT_THAT(readText(input("all.md")), testing::HasSubstr("On another platform, " + input("c.json")));
  EXPECT_THAT(readText(input("all.md")), testing::HasSubstr(other));
  EXPECT_THAT(readText(input("all.xml")), testing::HasSubstr("<property name=\"platform.differs\" value=\"" +
                                                             input("c.json") + ": kernel "));
}

class DriverCheck : public DriverTest {};

// check tells what a user setting up needs and whether criu can be used here: with this
// machine's criu it can, with the probe's times.
TEST_F(DriverCheck, TellsThePlatformAndThatCriuCanBeUsed) {
  SKIP_WITHOUT_DRIVER();
  SKIP_UNLESS_CRIU_USABLE();
  Scratch scratch("driver-reports");
  auto file = scratch.path / "platform.json";
  auto run = runDriver({"check", "--json", file.string()}, scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  for (const char* label : {"kernel ", "processors ", "hypervisor ", "ptrace ", "namespaces ", "breakpoints ",
                            "criu ", "criu check ", "mode ", "probe ", "workaround "})
    EXPECT_THAT(run.output, testing::ContainsRegex(std::string("(^|\n)") + label + " *[^ ]")) << label;
  EXPECT_THAT(run.output, testing::ContainsRegex("\nprobe +dump [0-9]+ ms, restore [0-9]+ ms\n"));
  EXPECT_THAT(run.output, testing::EndsWith("\ncriu can be used here\n"));
  auto doc = readJson(file);
  EXPECT_EQ(doc["usable"], true) << doc.dump(2);
  EXPECT_TRUE(doc["probe"].contains("dumpMs")) << doc.dump(2);
  EXPECT_EQ(doc["criu"]["modes"]["dump"], "available") << doc.dump(2);
  EXPECT_EQ(leftIn(scratch.path), std::set<std::string>{"platform.json"})
      << "the check left something behind";
}

// A criu that fails the probe cannot be used here: check says why, with criu's error,
// and exits 77.
TEST_F(DriverCheck, SaysWhyABrokenCriuCannotBeUsed) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  Scratch tools;
  auto criu =
      writeFakeCriu(tools.path / "criu",
                    {.dump = "mkdir -p \"$dir\"; echo '(00.1) Error (criu/cr-dump.c:1): cannot dump' > "
                             "\"$dir/$log\"; exit 1"});
  auto file = tools.path / "platform.json";
  auto run =
      runDriver({"check", "--json", file.string()}, scratch.path, {.env = {{"SUITE_CRIU", criu.string()}}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(77));
  const std::string why =
      "checkpointer criu cannot be used here: criu dump failed: (00.1) Error (criu/cr-dump.c:1): cannot dump";
  EXPECT_THAT(run.output, testing::HasSubstr("\nprobe        failed: criu dump failed: "));
  EXPECT_THAT(run.output, testing::HasSubstr("\n" + why));
  auto doc = readJson(file);
  EXPECT_EQ(doc["usable"], false) << doc.dump(2);
  EXPECT_THAT(doc["reason"].get<std::string>(), testing::StartsWith(why));
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "the check left something behind";
}

class DriverMergeInputs : public DriverTest {};

TEST_F(DriverMergeInputs, RefusesAFileNamedTwice) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-reports");
  auto file = (scratch.path / "a.json").string();
  writeJson(file, shardResults("tick-slow"));
  auto run = runDriver({"merge", file, (scratch.path / "." / "a.json").string()}, scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(2));
  EXPECT_NE(run.errors.find(file + " is named twice"), std::string::npos);
}

}  // namespace
