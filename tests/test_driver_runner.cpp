// The runner in-process: what goes wrong on a worker thread, in a guest's run or in the
// caller's callbacks, fails that guest or comes back to the caller; it never ends the
// driver, and every run is still cleaned up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "freezer.hpp"
#include "judged_guest.hpp"
#include "ledger_inspection.hpp"
#include "owned_dir.hpp"
#include "private_tmpdir.hpp"
#include "procfs.hpp"
#include "runner.hpp"
#include "tree_match.hpp"

namespace {

using namespace std::chrono_literals;
using suite::judges::GuestEntry;

// A temporary directory of the test's own, which the runner's run directories go into.
class Runner : public testing::Test {
 protected:
  bool leftNothing() const { return std::filesystem::is_empty(tmp); }

  // tick-fast, watched for half a second.
  static GuestEntry shortGuest() {
    GuestEntry entry = *suite::judges::findGuest("tick-fast");
    entry.window = 500ms;
    entry.minProgress = 1;
    return entry;
  }

  suite::testing_support::PrivateTmpDir tmpDir{"driver-runner"};
  const std::filesystem::path tmp = tmpDir.path();
  std::unique_ptr<driver::Checkpointer> none = driver::makeNone();
  driver::RunConfig config{.jobs = 2};
};

TEST_F(Runner, AGuestWhoseJudgeCannotBeHadFailsAlone) {
  GuestEntry broken = shortGuest();
  broken.name = "broken-judge";
  broken.judge = []() -> std::unique_ptr<suite::judges::Judge> {
    throw std::runtime_error("judge exploded");
  };
  GuestEntry good = shortGuest();
  if (!suite::judges::isBuilt(good)) GTEST_SKIP() << "tick-fast is not built";
  auto results = driver::runAll({&broken, &good}, *none, config, {}, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].passed());
  EXPECT_EQ(results[0].reason, "judge exploded");
  EXPECT_TRUE(results[1].passed()) << results[1].reason;
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// The longest expected run starts first, however the guests are given; the results keep
// the order given.
TEST_F(Runner, StartsTheLongestRunFirstAndKeepsTheOrderGiven) {
  GuestEntry shorter = shortGuest();
  shorter.name = "shorter";
  shorter.window = 200ms;
  GuestEntry longer = shortGuest();
  longer.name = "longer";
  if (!suite::judges::isBuilt(shorter)) GTEST_SKIP() << "tick-fast is not built";
  config.jobs = 1;
  std::vector<std::string> ran;
  auto results = driver::runAll({&shorter, &longer}, *none, config, {},
                                [&](const driver::GuestResult& r) { ran.push_back(r.name); });
  EXPECT_EQ(ran, (std::vector<std::string>{"longer", "shorter"})) << "the order the guests ran in";
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].name, "shorter");
  EXPECT_EQ(results[1].name, "longer");
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// What the order is made of: a soak's length stands for the window of a guest it runs,
// and each checkpoint cycle adds to every guest alike.
TEST(RunnerOrder, CountsTheSoakInPlaceOfTheWindow) {
  GuestEntry looping{.name = "looping", .window = 1s};
  GuestEntry ending{.name = "ending", .window = 3s, .endsByItself = true};
  driver::RunConfig soak{.soak = 5s};
  driver::RunConfig cycles{.cycles = 3};
  using Order = std::vector<std::size_t>;
  EXPECT_EQ(driver::longestFirst({&looping, &ending}, false, {}), (Order{1, 0})) << "windows alone";
  EXPECT_EQ(driver::longestFirst({&looping, &ending}, true, cycles), (Order{1, 0})) << "with 3 cycles";
  EXPECT_EQ(driver::longestFirst({&looping, &ending}, false, soak), (Order{0, 1})) << "in a soak of 5 s";
  EXPECT_EQ(driver::longestFirst({&ending, &looping}, false, {.soak = 3s}), (Order{0, 1}))
      << "as long: in the order given";
}

// A checkpointer whose checkpoint fails once the guest's main process has ended: the
// guest, started through a shell that becomes ckpt-request when told, ends by itself or
// is killed while its checkpoint is taken.
class EndingDuringTheCheckpoint : public driver::Checkpointer {
 public:
  explicit EndingDuringTheCheckpoint(int signal) : signal_(signal) {}
  std::string name() const override { return "test"; }
  bool checkpoints() const override { return true; }
  suite::Guest launch(driver::RunContext& run, suite::Options options) override {
    std::string program = suite::judges::programPath(run.entry);
    options.args = {"-c", "trap 'exec " + program + "' USR1; while :; do sleep 0.05; done"};
    return suite::Guest::start("/bin/sh", std::move(options));
  }
  driver::CheckpointTaken checkpoint(driver::RunContext&, suite::Guest& guest, int) override {
    guest.signal(signal_);
    guest.waitForExit(10s);
    throw driver::CheckpointError("checkpoint 1 failed: the process went away under it");
  }
  void restart(driver::RunContext&, suite::Guest&, int) override {}

 private:
  int signal_;
};

struct EndingCase {
  std::string name;
  int signal;  // SIGUSR1: the guest runs to its end; SIGKILL: it is killed
  bool notCheckpointed;
  std::string reason;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class RunnerEndingGuest : public Runner, public testing::WithParamInterface<EndingCase> {};

// A guest that ends by itself while its checkpoint is taken was not checkpointed: the
// checkpoint's failure is no fault of the checkpointer. One killed under it is.
TEST_P(RunnerEndingGuest, EndingUnderACheckpointIsNoCheckpointerFault) {
  const EndingCase& c = GetParam();
  GuestEntry guest = *suite::judges::findGuest("ckpt-request");
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "ckpt-request is not built";
  guest.window = 1s;
  EndingDuringTheCheckpoint checkpointer(c.signal);
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_FALSE(result.passed());
  EXPECT_EQ(result.verdict == driver::VerdictKind::NotCheckpointed, c.notCheckpointed) << result.reason;
  EXPECT_THAT(result.reason, testing::StartsWith(c.reason));
  EXPECT_TRUE(result.checkpoints.empty() == c.notCheckpointed) << "the cycle that was none is not recorded";
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunnerEndingGuest,
    testing::Values(EndingCase{"ByItself", SIGUSR1, true, "not checkpointed: it ended during checkpoint 1"},
                    EndingCase{"Killed", SIGKILL, false, "checkpoint 1 failed: the process went away"}),
    [](const auto& info) { return info.param.name; });

// A checkpointer that stops the guest and continues it, where the guest (the shell that
// becomes ckpt-request when told) ends at once once continued, before the restart returns.
class EndingRightAfterTheRestart : public EndingDuringTheCheckpoint {
 public:
  EndingRightAfterTheRestart() : EndingDuringTheCheckpoint(SIGUSR1) {}
  driver::CheckpointTaken checkpoint(driver::RunContext&, suite::Guest& guest, int) override {
    guest.signal(SIGSTOP);
    return {};
  }
  void restart(driver::RunContext&, suite::Guest& guest, int) override {
    guest.signal(SIGUSR1);
    guest.signal(SIGCONT);
    guest.waitForExit(10s);
  }
};

// Its end, reported before the restart has returned, is the restored guest's own: the
// guest passed its one cycle, and is not taken for one whose processes all went.
TEST_F(Runner, AGuestEndingAsItsRestartReturnsEndedByItself) {
  GuestEntry guest = *suite::judges::findGuest("ckpt-request");
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "ckpt-request is not built";
  guest.window = 1s;
  EndingRightAfterTheRestart checkpointer;
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_TRUE(result.passed()) << result.reason;
  EXPECT_EQ(result.cycles, 1);
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// A checkpointer whose checkpoint leaves the guest running, and which restores each
// checkpoint as a second copy that is alive but silent: the copy never makes progress
// after its restore.
class SilentCopies : public driver::Checkpointer {
 public:
  std::string name() const override { return "test"; }
  bool checkpoints() const override { return true; }
  bool restoresCopies() const override { return true; }
  suite::Guest launch(driver::RunContext& run, suite::Options options) override {
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }
  driver::CheckpointTaken checkpoint(driver::RunContext&, suite::Guest&, int) override { return {}; }
  void restart(driver::RunContext&, suite::Guest&, int) override {}
  std::optional<suite::Guest> restoreCopy(driver::RunContext&, const suite::Guest&, int) override {
    return suite::Guest::start("/bin/sleep", {.args = {"600"}});
  }
};

// An inspection that reads nothing, and finds nothing.
class Unread : public driver::Inspection {
 public:
  void beforeCheckpoint(const suite::Guest&, int, suite::judges::Judge&) override {}
  std::string afterRestore(const suite::Guest&, int, bool, suite::judges::Judge&) override { return ""; }
};

// The copy is held to the rule the guest's own run is held to after a restore, and fails
// it in the same words: the guest fails for its copy. (Its ledger would find first that
// it runs another program: see the next test.)
TEST_F(Runner, ACopyThatNeverProgressesAfterItsRestoreFails) {
  GuestEntry guest = shortGuest();
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "tick-fast is not built";
  config.restoreGrace = 1s;
  config.inspection = [](const GuestEntry&) { return std::make_unique<Unread>(); };
  SilentCopies checkpointer;
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_FALSE(result.passed());
  EXPECT_THAT(result.reason,
              testing::MatchesRegex("the restored copy: no progress within 1 s after restore 1 "
                                    "\\(progress stayed at [0-9]+\\) \\(the copy of checkpoint 1\\)"));
  ASSERT_EQ(result.checkpoints.size(), 1u);
  ASSERT_TRUE(result.checkpoints[0].copy.has_value()) << "the checkpoint's copy is not recorded";
  EXPECT_TRUE(result.checkpoints[0].copy->restored);
  EXPECT_FALSE(result.checkpoints[0].copy->passed);
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// A copy restored as another program than the guest's is that, in its ledger's words.
TEST_F(Runner, ACopyRunningAnotherProgramFailsByItsLedger) {
  GuestEntry guest = shortGuest();
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "tick-fast is not built";
  config.restoreGrace = 1s;
  SilentCopies checkpointer;
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_FALSE(result.passed());
  EXPECT_THAT(result.reason,
              testing::MatchesRegex("the restored copy: after restore 1: the main process ran "
                                    "/.*/tick-fast, now runs /.*sleep \\(the copy of checkpoint 1\\)"));
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// A checkpointer that only stops the guest's processes and continues them.
class StopAndContinue : public driver::Checkpointer {
 public:
  std::string name() const override { return "test"; }
  bool checkpoints() const override { return true; }
  suite::Guest launch(driver::RunContext& run, suite::Options options) override {
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }
  driver::CheckpointTaken checkpoint(driver::RunContext&, suite::Guest& guest, int) override {
    guest.signal(SIGSTOP);
    return {};
  }
  void restart(driver::RunContext&, suite::Guest& guest, int) override { guest.signal(SIGCONT); }
};

// An inspection that notes when it is called and whether every process of the guest is
// held still then, and finds `lost` after each restore.
class NotingInspection : public driver::Inspection {
 public:
  NotingInspection(std::vector<std::string>& notes, std::string lost)
      : notes_(notes), lost_(std::move(lost)) {}
  void beforeCheckpoint(const suite::Guest& guest, int cycle, suite::judges::Judge&) override {
    notes_.push_back("before checkpoint " + std::to_string(cycle) + ": " + stillness(guest));
  }
  std::string afterRestore(const suite::Guest& guest, int cycle, bool copy, suite::judges::Judge&) override {
    notes_.push_back("after restore " + std::to_string(cycle) + (copy ? " of a copy" : "") + ": " +
                     stillness(guest));
    return lost_;
  }

 private:
  static std::string stillness(const suite::Guest& guest) {
    auto processes = guest.processes();
    if (processes.empty()) return "no process";
    for (pid_t pid : processes) {
      auto state = suite::proc::state(pid);
      if (!state || (*state != 'T' && *state != 't')) return "running";
    }
    return "held still";
  }
  std::vector<std::string>& notes_;
  std::string lost_;
};

struct InspectionCase {
  std::string name;
  std::string lost;  // what the inspection finds after each restore
  std::vector<std::string> notes;
  std::string reason;  // the guest's; empty for a pass
};

void PrintTo(const InspectionCase& c, std::ostream* out) { *out << c.name; }

class RunnerInspection : public Runner, public testing::WithParamInterface<InspectionCase> {};

// The inspection of a run is called just before each checkpoint and right after each
// restore, with the guest held still, and what it finds lost fails the guest.
TEST_P(RunnerInspection, IsCalledAroundEveryCycleWithTheTreeHeldStill) {
  const InspectionCase& c = GetParam();
  GuestEntry guest = shortGuest();
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "tick-fast is not built";
  std::vector<std::string> notes;
  config.cycles = 2;
  config.inspection = [&](const GuestEntry&) { return std::make_unique<NotingInspection>(notes, c.lost); };
  StopAndContinue checkpointer;
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(notes, c.notes) << "the inspection's calls";
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Findings, RunnerInspection,
    testing::Values(InspectionCase{"NothingLost",
                                   "",
                                   {"before checkpoint 1: held still", "after restore 1: held still",
                                    "before checkpoint 2: held still", "after restore 2: held still"},
                                   ""},
                    InspectionCase{"SomethingLost",
                                   "the main process's fd 1 was a pipe, is now closed",
                                   {"before checkpoint 1: held still", "after restore 1: held still"},
                                   "the main process's fd 1 was a pipe, is now closed"}),
    [](const auto& info) { return info.param.name; });

// A checkpointer that stops the guest and continues it, and at the restart does
// `damage` to the guest's tree first.
class StopAndDamage : public StopAndContinue {
 public:
  explicit StopAndDamage(std::function<void(suite::Guest&)> damage) : damage_(std::move(damage)) {}
  void restart(driver::RunContext& run, suite::Guest& guest, int cycle) override {
    damage_(guest);
    StopAndContinue::restart(run, guest, cycle);
  }

 private:
  std::function<void(suite::Guest&)> damage_;
};

struct LedgerCase {
  std::string name;
  std::string guest;
  std::function<void(suite::Guest&)> damage;
  std::string reason;  // a regular expression; empty for a pass
};

void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class RunnerLedger : public Runner, public testing::WithParamInterface<LedgerCase> {};

// Where a run makes no inspection of its own, the ledger of the guest's processes is read
// around every cycle, and what the restore lost fails the guest in the ledger's words.
TEST_P(RunnerLedger, ComparesTheTreeAcrossEveryRestore) {
  const LedgerCase& c = GetParam();
  GuestEntry guest = *suite::judges::findGuest(c.guest);
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << c.guest << " is not built";
  guest.window = 2s;
  config.cycles = 2;
  StopAndDamage checkpointer(c.damage);
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  if (c.reason.empty()) {
    EXPECT_TRUE(result.passed()) << result.reason;
  } else {
    EXPECT_THAT(result.reason, testing::MatchesRegex(c.reason));
  }
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// A checkpointer whose every checkpoint fails as the fault injected into it means it to,
// after doing `harm` to the guest (none, where it is empty).
class FailingAsInjected : public driver::Checkpointer {
 public:
  explicit FailingAsInjected(std::function<void(suite::Guest&)> harm) : harm_(std::move(harm)) {}
  std::string name() const override { return "test"; }
  bool checkpoints() const override { return true; }
  suite::Guest launch(driver::RunContext& run, suite::Options options) override {
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }
  driver::CheckpointTaken checkpoint(driver::RunContext&, suite::Guest& guest, int cycle) override {
    if (harm_) harm_(guest);
    throw driver::InjectedCheckpointFailure("checkpoint " + std::to_string(cycle) +
                                            " failed under fault 3 (dump pages): no pages");
  }
  void restart(driver::RunContext&, suite::Guest&, int) override {
    ADD_FAILURE() << "restarted a failed dump";
  }

 private:
  std::function<void(suite::Guest&)> harm_;
};

struct LeftRunningCase {
  std::string name;
  std::string guest;
  std::function<void(suite::Guest&)> harm;
  std::string lost;    // what the inspection finds after the failed checkpoint
  std::string reason;  // the guest's; empty for a pass
};

void PrintTo(const LeftRunningCase& c, std::ostream* out) { *out << c.name; }

class RunnerLeftRunning : public Runner, public testing::WithParamInterface<LeftRunningCase> {};

// A guest whose checkpoints all failed as the fault meant them to is judged on to the end
// of its window, no restart following: it passes where each failed dump left it as it was,
// and is no less checkpointed for it; it fails, naming the harm, where one left a process
// stopped or killed it, or where the inspection before it reads another state after it.
TEST_P(RunnerLeftRunning, JudgesTheGuestOnAsTheFailedDumpLeftIt) {
  const LeftRunningCase& c = GetParam();
  GuestEntry guest = *suite::judges::findGuest(c.guest);
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << c.guest << " is not built";
  guest.window = 1s;
  guest.minProgress = 1;
  std::vector<std::string> notes;
  config.cycles = 2;
  config.inspection = [&](const GuestEntry&) { return std::make_unique<NotingInspection>(notes, c.lost); };
  FailingAsInjected checkpointer(c.harm);
  auto result = driver::runGuest(guest, checkpointer, config, 1);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(result.passed(), c.reason.empty());
  EXPECT_NE(result.verdict, driver::VerdictKind::NotCheckpointed)
      << "a guest put through failed dumps taken for one never checkpointed";
  EXPECT_EQ(result.cycles, 0);
  ASSERT_FALSE(result.checkpoints.empty());
  EXPECT_EQ(result.checkpoints[0].failed, "checkpoint 1 failed under fault 3 (dump pages): no pages");
  EXPECT_FALSE(result.checkpoints[0].restoreMs) << "a restore timed after a failed dump";
  // The inspection after a failed dump that left the tree whole is the one after a
  // restore, unless it says otherwise.
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "before checkpoint 1: held still");
  if (!c.harm) {
    ASSERT_EQ(notes.size(), c.reason.empty() ? 4u : 2u) << "the state after a failed dump not inspected";
    EXPECT_EQ(notes[1], "after restore 1: held still");
  }
  if (c.reason.empty()) {
    EXPECT_EQ(result.checkpoints.size(), 2u) << "every cycle's dump tried";
  }
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

// The harms a failed dump can do, done as criu would: before the dump returns, to the tree
// handed to it frozen. A frozen process takes no signal till it is thawed: the stop is
// pending in it as the dump returns.
void stopTheMainProcess(suite::Guest& guest) { ::kill(guest.pid(), SIGSTOP); }

void killTheChild(suite::Guest& guest) {
  for (pid_t child : suite::proc::childrenOf(guest.pid())) {
    ::kill(child, SIGKILL);
    guest.waitUntil([&] { return suite::proc::state(child).value_or('Z') == 'Z'; }, 5s);
  }
}

// A stop sent into the frozen tree is pending in it till the thaw, and after the thaw for
// as long as the process waits for a processor: the failed dump left it stopped, whether
// the tree is read before the stop is taken or after.
TEST_F(Runner, AStopPendingInAFrozenTreeLeftTheProcessStopped) {
  const GuestEntry& entry = *suite::judges::findGuest("tick-slow");
  if (!suite::judges::isBuilt(entry)) GTEST_SKIP() << "tick-slow is not built";
  if (auto why = suite::Freezer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  suite::Options options;
  options.freezer = true;
  suite::Guest guest = suite::Guest::start(suite::judges::programPath(entry), options);
  auto judge = suite::judges::makeJudge("tick-slow");
  driver::JudgedGuest judged(guest, *judge);
  ASSERT_TRUE(guest.waitForOutput("  1 ", 10s)) << "tick-slow did not start";
  driver::ProcessTree tree;
  tree.remember(judged.facts());
  ASSERT_TRUE(guest.freezer()->freeze(5s)) << "the tree did not freeze";
  ::kill(guest.pid(), SIGSTOP);
  const std::string stopped = "the failed dump left the main process stopped";
  EXPECT_EQ(tree.matchLeftRunning(judged, true, false, nullptr), stopped) << "read frozen, the stop pending";
  guest.freezer()->thaw();
  ASSERT_TRUE(guest.waitUntil([&] { return suite::proc::state(guest.pid()).value_or('T') == 'T'; }, 10s));
  EXPECT_EQ(tree.matchLeftRunning(judged, true, false, nullptr), stopped) << "read thawed, the stop taken";
  guest.kill();
}

INSTANTIATE_TEST_SUITE_P(
    Harms, RunnerLeftRunning,
    testing::Values(LeftRunningCase{"AsItWas", "tick-fast", {}, "", ""},
                    LeftRunningCase{"TheMainProcessStopped", "tick-fast", stopTheMainProcess, "",
                                    "the failed dump left the main process stopped, at checkpoint 1"},
                    LeftRunningCase{"TheChildKilled", "maps-scan", killTheChild, "",
                                    "the failed dump killed the child (SIGKILL), at checkpoint 1"},
                    LeftRunningCase{"ItsStateChanged",
                                    "tick-fast",
                                    {},
                                    "SIGUSR1 is blocked in the main process, and was not",
                                    "SIGUSR1 is blocked in the main process, and was not, at checkpoint 1"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Restores, RunnerLedger,
                         testing::Values(LedgerCase{"NothingLost", "maps-scan", [](suite::Guest&) {}, ""},
                                         LedgerCase{"ChildGone", "maps-scan", killTheChild,
                                                    "after restore 1: the child is a zombie, and was not"}),
                         [](const auto& info) { return info.param.name; });

// The ledger reads a launch's shell as it reads any process of the guest, and compares
// it across the restore: a launch that went on into the guest's program while the tree
// ran on is its own course; where the run holds the tree still throughout (heldStill), it
// is a process that runs another program than it did.
TEST_F(Runner, LedgerReadsALaunchAndComparesItsProgram) {
  const GuestEntry& guest = *suite::judges::findGuest("tick-slow");
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "tick-slow is not built";
  const auto program = std::filesystem::canonical(suite::judges::programPath(guest));
  suite::Options options;
  options.args = {"-c", "sleep 1; exec " + program.string()};
  suite::Guest shell = suite::Guest::start("/bin/sh", options);
  auto judge = suite::judges::makeJudge("tick-slow");
  driver::LedgerInspection ranOn(guest, program), heldStill(guest, program);
  ranOn.beforeCheckpoint(shell, 1, *judge);
  heldStill.beforeCheckpoint(shell, 1, *judge);
  heldStill.heldStill(1);
  ASSERT_TRUE(shell.waitForOutput("  1 ", 10s)) << "tick-slow did not start";
  EXPECT_EQ(ranOn.afterRestore(shell, 1, false, *judge), "") << "the launch's exec of the guest's program";
  EXPECT_THAT(heldStill.afterRestore(shell, 1, false, *judge),
              testing::HasSubstr(" ran " + std::filesystem::canonical("/bin/sh").string() + ", now runs " +
                                 program.string()));
  ranOn.beforeCheckpoint(shell, 2, *judge);
  EXPECT_EQ(ranOn.afterRestore(shell, 2, false, *judge), "") << "two readings of one tree differ";
  std::vector<std::string> kept;
  for (const auto& [name, text] : ranOn.kept()) kept.push_back(name);
  EXPECT_THAT(kept, testing::ElementsAre("ledger-before-1.json", "ledger-before-2.json",
                                         "ledger-after-1.json", "ledger-after-2.json",
                                         "ledger-difference-1.txt", "ledger-difference-2.txt"));
  EXPECT_THAT(ranOn.kept().back().second, testing::EndsWith("\nno difference."));
  shell.kill();
}

// Each callback in turn throws: runAll hands the exception back once the runs are over.
struct CallbackCase {
  std::string name;
  bool liveThrows;
};

void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

class RunnerCallbacks : public Runner, public testing::WithParamInterface<CallbackCase> {};

TEST_P(RunnerCallbacks, ThrowsComeBackToTheCaller) {
  GuestEntry guest = shortGuest();
  if (!suite::judges::isBuilt(guest)) GTEST_SKIP() << "tick-fast is not built";
  bool liveThrows = GetParam().liveThrows;
  auto onLive = [&](const std::vector<driver::Live>&) {
    if (liveThrows) throw std::runtime_error("cannot show progress");
  };
  auto onDone = [&](const driver::GuestResult&) {
    if (!liveThrows) throw std::runtime_error("cannot show progress");
  };
  try {
    driver::runAll({&guest}, *none, config, onLive, onDone);
    ADD_FAILURE() << "runAll returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot show progress");
  }
  EXPECT_TRUE(leftNothing()) << "a run directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, RunnerCallbacks,
                         testing::Values(CallbackCase{"OnLive", true}, CallbackCase{"OnDone", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
#endif
