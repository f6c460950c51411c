// A run repeated (run --repeat N): each guest's failures told as a rate, with each distinct
// reason and its count, in the text summary, the JSON and the results page; the results
// read back, merged and run again with a repetition's own seed; and, through the built
// guest-driver (run as a guest, so that nothing it starts outlives a test), every
// repetition with its own seed, each held to the expected verdicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"
#include "spawn.hpp"

#ifndef NO_DRIVER
#include "repeat.hpp"
#include "rerun.hpp"
#endif

namespace {

using namespace suite;
using namespace suite::test;
using nlohmann::json;
using testing::HasSubstr;

#ifndef NO_DRIVER

// Repetition `k` of `name`: passed, or failed for `reason`.
driver::GuestResult run(const std::string& name, int k, const std::string& reason = "",
                        const std::string& at = "any") {
  driver::GuestResult r;
  r.name = name;
  r.verdict = reason.empty() ? driver::VerdictKind::Pass : driver::VerdictKind::Fail;
  r.reason = reason;
  r.at = at;
  r.mode = "dump";
  r.repetition = k;
  r.seed = 100 + k;
  return r;
}

struct RateCase {
  std::string name;
  std::vector<driver::GuestResult> results;
  driver::KnownFailures known;
  std::vector<std::string> lines;  // the summary's, in order
};
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class RateTable : public testing::TestWithParam<RateCase> {};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_P(RateTable, TellsEachGuestsFailuresAsARate) {
  const RateCase& c = GetParam();
  EXPECT_EQ(linesOf(driver::summaryTable(c.results, c.known)), c.lines);
}

driver::GuestResult notReached(driver::GuestResult r) {
  r.verdict = driver::VerdictKind::NotReached;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RateTable,
    testing::Values(
        RateCase{"EveryRunPassed",
                 {run("tick-slow", 1), run("tick-slow", 2), run("tick-slow", 3)},
                 {},
                 {"guest              runs", "tick-slow          passed 3 of 3",
                  "3 of 3 runs passed, of 1 guest"}},
        // Reasons that differ only in their numbers are one.
        RateCase{"ByReasonMostFirst",
                 {run("tick-slow", 1, "every process of the guest is gone after restore 1"),
                  run("tick-slow", 2), run("tick-slow", 3, "count went from 7 to 3 after the restore"),
                  run("tick-slow", 4, "count went from 9 to 2 after the restore")},
                 {},
                 {"guest              runs", "tick-slow          failed 3 of 4 runs",
                  "                       2  count went from 7 to 3 after the restore (its numbers vary)",
                  "                       1  every process of the guest is gone after restore 1",
                  "1 of 4 runs passed, of 1 guest"}},
        RateCase{
            "KnownAndNotReached",
            {run("pty-echo", 1, "a NUL byte arrived as data"),
             run("pty-echo", 2, "a NUL byte arrived as data"),
             notReached(run("tick-slow", 1, "it never slept", "sleep")), run("tick-slow", 2, "", "sleep")},
            {{"pty-echo", "the bytes in flight"}},
            {"guest              runs", "pty-echo           failed 2 of 2 runs (known)",
             "                       2  a NUL byte arrived as data", "tick-slow at sleep failed 1 of 2 runs",
             "                       1  not reached: it never slept", "1 of 4 runs passed, of 2 guests"}}),
    [](const auto& info) { return info.param.name; });

// Three repetitions of two guests, one failing once.
driver::RunResults repeatedResults() {
  driver::RunResults results;
  results.info = {.checkpointer = "criu", .cycles = 2, .seed = 42, .mode = "dump"};
  results.info.repeatSeeds = {101, 102, 103};
  for (int k = 1; k <= 3; ++k) {
    results.guests.push_back(run("tick-slow", k, k == 2 ? "count went from 7 to 3 after the restore" : ""));
    results.guests.push_back(run("tick-fast", k));
  }
  return results;
}

TEST(RepeatedResults, TheJsonHoldsEachRunAndTheRates) {
  const auto results = repeatedResults();
  auto doc = json::parse(driver::toJson(results.info, results.guests));
  EXPECT_EQ(doc["repeatSeeds"], json::array({101, 102, 103}));
  EXPECT_EQ(doc["guests"][2]["repetition"], 2);
  EXPECT_EQ(doc["guests"][2]["seed"], 102);
  ASSERT_EQ(doc["rates"].size(), 2u) << doc["rates"].dump();
  const auto& rate = doc["rates"][0];
  EXPECT_EQ(rate["name"], "tick-slow");
  EXPECT_EQ(rate["mode"], "dump");
  EXPECT_EQ(rate["runs"], 3);
  EXPECT_EQ(rate["passed"], 2);
  EXPECT_EQ(rate["failed"], 1);
  EXPECT_EQ(rate["reasons"],
            json::parse(R"([{"verdict": "fail", "reason": "count went from 7 to 3 after the restore",
                                             "count": 1, "varies": false}])"));
  EXPECT_EQ(doc["rates"][1]["reasons"], json::array());
  // Read back, each run keeps its repetition and seed.
  auto back = driver::fromJson(doc.dump());
  EXPECT_EQ(back.info.repeatSeeds, (std::vector<std::uint64_t>{101, 102, 103}));
  ASSERT_EQ(back.guests.size(), 6u);
  EXPECT_EQ(back.guests[2].repetition, 2);
  EXPECT_EQ(back.guests[2].seed, std::optional<std::uint64_t>(102));
}

// A guest found once per repetition is no guest found twice; run again, a repetition's
// failure takes its own seed.
TEST(RepeatedResults, MergeAndRunAgainWithTheRepetitionsSeed) {
  const auto results = repeatedResults();
  auto merged = driver::mergeResults({{"r.json", results}});
  EXPECT_EQ(merged.guests.size(), 6u);
  auto again = driver::rerunOf(results, "");
  ASSERT_EQ(again.failures.size(), 1u);
  EXPECT_EQ(again.failures[0].guest, "tick-slow");
  EXPECT_EQ(again.seeds, (std::set<std::uint64_t>{102}));
}

TEST(RepeatedResults, ThePageShowsTheRateInEachCell) {
  const auto results = repeatedResults();
  const std::string page = driver::toMarkdown(results.info, results.guests, {});
  EXPECT_THAT(page, HasSubstr("| tick-slow | failed 1 of 3 runs [1] |"));
  EXPECT_THAT(page, HasSubstr("| tick-fast | passed 3 of 3 |"));
  EXPECT_THAT(page, HasSubstr("1. tick-slow, dump: 1 run: count went from 7 to 3 after the restore\n"));
  EXPECT_THAT(page, HasSubstr("own seed drawn from the run's (42): 101, 102, 103."));
  EXPECT_THAT(page,
              HasSubstr("| tick-slow | dump | failed 1 of 3 runs | 1 run: count went from 7 to 3 after the "
                        "restore |"));
}

TEST(RepetitionSeeds, AreDrawnFromTheRunsSeed) {
  auto seeds = driver::repetitionSeeds(42, 3);
  EXPECT_EQ(seeds, driver::repetitionSeeds(42, 3)) << "the same seed, the same repetitions";
  EXPECT_EQ(std::set<std::uint64_t>(seeds.begin(), seeds.end()).size(), 3u);
  EXPECT_NE(seeds, driver::repetitionSeeds(43, 3));
}

#endif  // NO_DRIVER

class DriverRepeat : public DriverTest {};

// Four repetitions of tick-fast, one after the other, under a restart that goes well the
// first time, then fails, kills the guest, fails: each repetition has its own seed and is
// judged against the expected verdicts on its own, the rate and its reasons are in the
// summary, the JSON and the page, and only the failure the list does not expect is kept.
TEST_F(DriverRepeat, TellsARateAndHoldsEachRepetitionToTheExpectedVerdicts) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-repeat");
  auto count = scratch.path / "restarts";
  auto expect = scratch.path / "expected.txt";
  std::ofstream(expect) << "tick-fast fail /^restart 1 failed/ its restart fails now and then\n";
  const std::string restart = "n=$(cat " + shellWord(count.string()) +
                              " 2>/dev/null || echo 0); echo $((n + 1)) > " + shellWord(count.string()) +
                              "; case $n in 0) ;; 2) kill -KILL {pids} ;; *) exit $n ;; esac";
  auto json = scratch.path / "r.json";
  auto page = scratch.path / "r.md";
  auto ran = runDriver({"run",
                        "tick-fast",
                        "--repeat",
                        "4",
                        "-j",
                        "1",
                        "--seed",
                        "5",
                        "--checkpointer",
                        "command",
                        "--cycles",
                        "1",
                        "--checkpoint-command",
                        "kill -STOP {pids}",
                        "--restart-command",
                        "kill -CONT {pids}; " + restart,
                        "--expect",
                        expect.string(),
                        "--json",
                        json.string(),
                        "--results-page",
                        page.string()},
                       scratch.path, {.timeout = 120s});
  ASSERT_EQ(ran.status, ExitStatus::exitedWith(1));
  auto doc = json::parse(readFile(json), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::uint64_t> seeds = doc["repeatSeeds"];
  ASSERT_EQ(seeds.size(), 4u);
  auto seedOf = [&](int k) { return std::to_string(seeds[static_cast<std::size_t>(k - 1)]); };
  EXPECT_THAT(ran.output,
              HasSubstr("repeated 4 times, each repetition's seed drawn from seed 5: 1: " + seedOf(1) +
                        ", 2: " + seedOf(2) + ", 3: " + seedOf(3) + ", 4: " + seedOf(4) + "\n"));
  EXPECT_THAT(ran.output, HasSubstr("run 1 of 4 (seed " + seedOf(1) + "): PASS tick-fast"));
  EXPECT_THAT(ran.output, HasSubstr("run 2 of 4 (seed " + seedOf(2) + "): FAIL (known) tick-fast"));
  EXPECT_THAT(ran.output, HasSubstr("unexpected verdict: run 1 of 4 (seed " + seedOf(1) +
                                    "): tick-fast passed, but is listed as failing (/^restart 1 failed/ its "
                                    "restart fails now and then)"));
  EXPECT_THAT(ran.output, HasSubstr("unexpected verdict: run 3 of 4 (seed " + seedOf(3) +
                                    "): tick-fast failed another way than listed: "));
  EXPECT_THAT(ran.output, testing::ContainsRegex(
                              "\ntick-fast +failed 3 of 4 runs \\(known\\)\n +2  restart 1 "
                              "failed: the command exited with status 1 \\(its numbers vary\\)\n +1  "));
  EXPECT_THAT(ran.output, HasSubstr("\n1 of 4 runs passed, of 1 guest\n"));
  ASSERT_EQ(doc["rates"].size(), 1u);
  EXPECT_EQ(doc["rates"][0]["runs"], 4);
  EXPECT_EQ(doc["rates"][0]["failed"], 3);
  EXPECT_EQ(doc["rates"][0]["reasons"][0]["count"], 2);
  EXPECT_EQ(doc["rates"][0]["reasons"][1]["count"], 1);
  std::set<std::string> keptDirs;
  for (const auto& g : doc["guests"]) {
    int k = g["repetition"];
    EXPECT_EQ(g["seed"], seeds[static_cast<std::size_t>(k - 1)]);
    // Only the failure the expected verdicts do not list is kept, with its own seed.
    EXPECT_EQ(g.contains("kept"), k == 3) << g.dump();
    if (!g.contains("kept")) continue;
    std::filesystem::path kept = g["kept"].get<std::string>();
    keptDirs.insert(kept.filename().string());
    EXPECT_THAT(readFile(kept / "repeat.sh"), HasSubstr(" --seed " + seedOf(3) + " \"$@\"\n"));
    EXPECT_THAT(readFile(kept / "run.txt"), HasSubstr("  seed: " + seedOf(3) + " "));
    EXPECT_THAT(readFile(kept / "run.txt"),
                HasSubstr("  one of 4 repetitions (--repeat), its seed drawn from the run's seed 5\n"));
  }
  EXPECT_THAT(readFile(page), HasSubstr("| tick-fast | failed 3 of 4 runs (known) [1] |"));
  std::set<std::string> left = {"restarts", "expected.txt", "r.json", "r.md", "r-times.svg"};
  left.insert(keptDirs.begin(), keptDirs.end());
  std::set<std::string> found = leftIn(scratch.path);
  found.erase("r-times.svg");  // drawn where gnuplot is installed
  left.erase("r-times.svg");
  EXPECT_EQ(found, left);
}

}  // namespace
