// What a failing guest's kept directory holds for a checkpointer's developer: its run in
// words with the seed and moments, the guest's command line, every checkpointer command as
// it ran, the ledgers and their differences, the failing cycle's images (and only
// those, with what they were dumped against), and repeat.sh, which runs the guest again
// and fails it again. The parts in process, with a checkpointer of the test's own; the
// whole through the built guest-driver, which runs as a guest so that nothing it starts
// outlives a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "private_tmpdir.hpp"

#ifndef NO_DRIVER
#include <fmt/format.h>

#include "criu.hpp"
#include "owned_dir.hpp"
#include "runner.hpp"
#include "take_home.hpp"
#endif

namespace {

using namespace suite;
using namespace suite::test;
using testing::HasSubstr;
namespace fs = std::filesystem;

#ifndef NO_DRIVER

// The directories of a run directory, and the `parent` links criu leaves between images.
struct PruneCase {
  std::string name;
  std::vector<std::string> dirs;                           // relative to the run directory
  std::vector<std::pair<std::string, std::string>> links;  // directory, its parent link
  int keep;
  std::vector<std::string> removed;
  std::set<std::string> left;  // every directory of images/ and the run directory after
};
void PrintTo(const PruneCase& c, std::ostream* out) { *out << c.name; }

class PruneCycles : public testing::TestWithParam<PruneCase> {};

// A failure is kept for the last checkpoint begun, but where a copy restored beside the
// guest failed: the guest went on to further checkpoints after it.
TEST(FailingCycle, IsTheFirstWhoseCopyFailedElseTheLast) {
  driver::GuestResult result;
  EXPECT_EQ(driver::failingCycle(result), 0);
  for (int cycle = 1; cycle <= 3; ++cycle) result.checkpoints.push_back({.cycle = cycle});
  EXPECT_EQ(driver::failingCycle(result), 3);
  result.checkpoints[1].copy = driver::CheckpointRecord::Copy{.restored = true, .passed = false};
  result.checkpoints[2].copy = driver::CheckpointRecord::Copy{.restored = true, .passed = false};
  EXPECT_EQ(driver::failingCycle(result), 2);
}

// Only the failing cycle's images stay, with those they were dumped against, whatever the
// checkpointer names its directories; files and directories of no cycle stay too.
TEST_P(PruneCycles, KeepsTheFailingCycleAndWhatItWasDumpedAgainst) {
  const PruneCase& c = GetParam();
  OwnedDir owned = makeOwnedTempDir("take-home-prune");
  const fs::path dir = owned.path();
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "work");
  std::ofstream(dir / "images" / "checkpoint-1.log") << "a log of the command adapter's\n";
  for (const auto& d : c.dirs) {
    fs::create_directories(dir / d);
    std::ofstream(dir / d / "pages-1.img") << "pages";
  }
  for (const auto& [from, to] : c.links) fs::create_directory_symlink(to, dir / from / "parent");
  EXPECT_EQ(driver::pruneCycles(dir, c.keep), c.removed);
  std::set<std::string> left;
  for (const auto& in : {fs::path("images"), fs::path()}) {
    for (const auto& e : fs::directory_iterator(dir / in)) left.insert((in / e.path().filename()).string());
  }
  EXPECT_EQ(left, c.left);
  owned.remove();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PruneCycles,
    testing::Values(
        PruneCase{"CriuDumps",
                  {"images/cycle-1", "images/cycle-2", "images/cycle-3", "work-copy-1", "work-copy-3"},
                  {{"images/cycle-3", "../../../elsewhere"}},
                  3,
                  {"images/cycle-1", "images/cycle-2", "work-copy-1"},
                  {"images", "images/checkpoint-1.log", "images/cycle-3", "work", "work-copy-3"}},
        // Snapshots: each cycle's dump against the one before, which its restore needs.
        PruneCase{"ASnapshotChain",
                  {"images/cycle-1", "images/cycle-2", "images/cycle-3"},
                  {{"images/cycle-2", "../cycle-1"}, {"images/cycle-3", "../cycle-2"}},
                  2,
                  {"images/cycle-3"},
                  {"images", "images/checkpoint-1.log", "images/cycle-1", "images/cycle-2", "work"}},
        // Pre-dumps and a page server's dump are the cycle's own.
        PruneCase{"PreDumpsAndPageServer",
                  {"images/cycle-1", "images/cycle-1-pre-1", "images/cycle-2", "images/cycle-2-pre-1",
                   "images/cycle-2-dump"},
                  {{"images/cycle-2", "../cycle-2-pre-1"}},
                  2,
                  {"images/cycle-1", "images/cycle-1-pre-1"},
                  {"images", "images/checkpoint-1.log", "images/cycle-2", "images/cycle-2-dump",
                   "images/cycle-2-pre-1", "work"}},
        // Command templates that dump into {images}/{cycle}.
        PruneCase{
            "TemplatesByNumber",
            {"images/1", "images/2", "images/2-extra", "images/saved"},
            {},
            2,
            {"images/1"},
            {"images", "images/2", "images/2-extra", "images/checkpoint-1.log", "images/saved", "work"}}),
    [](const auto& info) { return info.param.name; });

// A checkpointer of the test's own, which notes its commands as an adapter does: each
// checkpoint stops the guest and writes a cycle's "images" with a criu command noted
// beside them, as criu's runs are; each restart lets it go on (the driver continues it),
// but the second kills it.
class NotingCheckpointer : public driver::Checkpointer {
 public:
  std::string name() const override { return "noting"; }
  bool checkpoints() const override { return true; }
  Guest launch(driver::RunContext& run, Options options) override {
    const std::string program = judges::programPath(run.entry);
    run.noteCommand("launch", {program});
    return Guest::start(program, std::move(options));
  }
  driver::CheckpointTaken checkpoint(driver::RunContext& run, Guest& guest, int cycle) override {
    const fs::path images = run.images / fmt::format("cycle-{}", cycle);
    fs::create_directories(images);
    std::ofstream(images / "pages-1.img") << std::string(4096, 'p');
    noteCriuCommand(images, {"CRIU_FAULT=130"}, {"criu", "dump", "-D", images.string()});
    run.noteCommand(fmt::format("checkpoint {}", cycle), {"kill", "-STOP", "all"});
    for (pid_t pid : guest.processes()) ::kill(pid, SIGSTOP);
    return {};
  }
  void restart(driver::RunContext& run, Guest& guest, int cycle) override {
    run.noteCommand(fmt::format("restart {}", cycle), {"true"});
    if (cycle == 2) {
      for (pid_t pid : guest.processes()) ::kill(pid, SIGKILL);
    }
  }
};

struct KeptCase {
  std::string name;
  bool keepWhole;        // --keep
  bool expectedFailure;  // the run's --expect lists the failure as it came
  bool kept;             // a directory is kept
  bool everyCycle;       // with the first cycle's images too
};
void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

class KeptRun : public testing::TestWithParam<KeptCase> {
 protected:
  suite::testing_support::PrivateTmpDir tmpDir{"take-home-run"};
  const fs::path tmp = tmpDir.path();
};

// The second restore loses the guest: its directory is kept with the second cycle's images
// only (every cycle's with --keep), every command of both cycles, the first cycle's noted
// before its images went, the run in words, and the script that repeats it; a failure
// the expected verdicts list is not kept.
TEST_P(KeptRun, HoldsTheFailingCycleAndEveryCommand) {
  const KeptCase& c = GetParam();
  judges::GuestEntry entry = *judges::findGuest("tick-fast");
  if (!judges::isBuilt(entry)) GTEST_SKIP() << "tick-fast is not built";
  entry.window = 2s;
  entry.minProgress = 1;
  NotingCheckpointer checkpointer;
  driver::RunConfig config{.cycles = 2, .seed = 42, .keep = true, .keepWhole = c.keepWhole, .keepIn = tmp};
  config.replay.options = {"--checkpointer", "noting", "--cycles", "2"};
  config.replay.driver = "/nowhere/guest-driver";
  if (c.expectedFailure) config.expectedFailure = [](const driver::GuestResult&) { return true; };
  auto result = driver::runGuest(entry, checkpointer, config, driver::guestSeed(42, entry.name));
  ASSERT_FALSE(result.passed());
  ASSERT_EQ(result.cycles, 2) << result.reason;
  if (!c.kept) {
    EXPECT_EQ(result.kept, "");
    EXPECT_TRUE(fs::is_empty(tmp)) << "a directory was kept";
    return;
  }
  ASSERT_NE(result.kept, "");
  const fs::path kept = result.kept;
  EXPECT_EQ(kept.parent_path(), tmp);
  EXPECT_TRUE(fs::exists(kept / "images/cycle-2/pages-1.img"));
  EXPECT_EQ(fs::exists(kept / "images/cycle-1"), c.everyCycle);
  const std::string commands = readFile(kept / "commands.txt");
  EXPECT_THAT(commands, HasSubstr("  launch\n  " + judges::programPath(entry) + "\n"));
  EXPECT_THAT(commands, HasSubstr("  criu, in images/cycle-1\n  CRIU_FAULT=130 criu dump -D "));
  EXPECT_THAT(commands, HasSubstr("  checkpoint 2\n  kill -STOP all\n"));
  EXPECT_THAT(commands, HasSubstr("  restart 2\n  true\n"));
  // In the order they ran.
  EXPECT_LT(commands.find("restart 1"), commands.find("criu, in images/cycle-2")) << commands;
  const std::string run = readFile(kept / "run.txt");
  EXPECT_THAT(run, HasSubstr("tick-fast failed: " + result.reason));
  EXPECT_THAT(run, HasSubstr("seed: 42 "));
  EXPECT_THAT(run, testing::ContainsRegex("\n  1: due at [0-9.]+ s of the guest's own time"));
  EXPECT_THAT(run, HasSubstr(c.everyCycle ? "every cycle's images and logs are kept"
                                          : "the failing cycle is 2, the last checkpoint begun"));
  if (!c.everyCycle) {
    EXPECT_THAT(run, HasSubstr("; images/cycle-1 removed"));
  }
  EXPECT_THAT(readFile(kept / "guest.txt"), HasSubstr("program:   " + judges::programPath(entry) + "\n"));
  EXPECT_THAT(
      readFile(kept / "repeat.sh"),
      HasSubstr("exec \"$driver\" run tick-fast --checkpointer noting --cycles 2 --seed 42 \"$@\"\n"));
  EXPECT_TRUE(fs::exists(kept / "ledger-before-2.json"));
  EXPECT_THAT(readFile(kept / "ledger-difference-1.txt"), HasSubstr("against the one read just before"));
}

INSTANTIATE_TEST_SUITE_P(Keeps, KeptRun,
                         testing::Values(KeptCase{"TheFailingCycle", false, false, true, false},
                                         KeptCase{"EveryCycleWithKeep", true, false, true, true},
                                         KeptCase{"NoneOfAnExpectedFailure", false, true, false, false},
                                         KeptCase{"AnExpectedFailureWithKeep", true, true, true, true}),
                         [](const auto& info) { return info.param.name; });

#endif  // NO_DRIVER

class KeptFailure : public DriverTest {};

// The moments of the checkpoints in the guest's own time, as -v prints them.
std::string ownMoments(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(\[checkpoints? at ([^;]*) of the guest's own time)")))
    return "";
  return m[1].str();
}

// A checkpointer that kills the guest and restores nothing: the kept directory holds
// what the run was, and its own script, run from there, fails the guest again the same
// way, at the same moments.
TEST_F(KeptFailure, RepeatsFromItsOwnScript) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("take-home");
  auto json = scratch.path / "r.json";
  auto run = runDriver(
      {"run", "tick-fast", "-v", "--seed", "42", "--checkpointer", "command", "--cycles", "2",
       "--checkpoint-command", "kill -KILL {pids}", "--restart-command", "true", "--json", json.string()},
      scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(1));
  auto doc = nlohmann::json::parse(readFile(json), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  const auto& g = doc["guests"][0];
  const std::string reason = g["reason"];
  EXPECT_EQ(reason, "every process of the guest is gone after restore 1");
  ASSERT_TRUE(g.contains("kept")) << g.dump();
  const fs::path kept = g["kept"].get<std::string>();
  EXPECT_THAT(run.output, HasSubstr(" " + reason + " [kept in " + kept.string() + "]"));
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"r.json", kept.filename().string()}));
  for (const char* file : {"run.txt", "guest.txt", "commands.txt", "repeat.sh", "ledger-before-1.json",
                           "output.txt", "errors.txt", "verdict.txt"})
    EXPECT_TRUE(fs::exists(kept / file)) << file;
  EXPECT_THAT(readFile(kept / "commands.txt"),
              testing::ContainsRegex("  checkpoint 1\n  /bin/sh -c 'kill -KILL [0-9 ]+'\n"));
  EXPECT_THAT(readFile(kept / "commands.txt"), HasSubstr("  restart 1\n  /bin/sh -c true\n"));
  EXPECT_THAT(readFile(kept / "guest.txt"), HasSubstr("directory: " + (kept / "work").string()));

  // Run from the kept directory, its script finds the driver that made the run.
  Guest& again = watch(Guest::start("/bin/sh", {.args = {(kept / "repeat.sh").string(), "-v"},
                                                .env = {{"TMPDIR", scratch.path.string()}},
                                                .ownProc = true,
                                                .workdir = kept}));
  auto repeated = finishDriver(again, 60s);
  again.kill();
  ASSERT_TRUE(repeated.status) << "repeat.sh did not end within 60 s";
  EXPECT_EQ(*repeated.status, ExitStatus::exitedWith(1));
  EXPECT_THAT(repeated.output, testing::ContainsRegex("\nFAIL tick-fast +" + reason + " \\[kept in "));
  EXPECT_THAT(repeated.output, HasSubstr("seed 42 "));
  EXPECT_NE(ownMoments(run.output), "");
  EXPECT_EQ(ownMoments(repeated.output), ownMoments(run.output)) << "the moments differ";
}

}  // namespace
