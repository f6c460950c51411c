// The options of a run that a checkpointer developer gives every day: what is run again of
// earlier results (--rerun-failures: the guests that did not pass, in the mode and state
// they failed in, with that run's seed), guests left out (--exclude, before the shard is
// taken), criu's own options placed where criu takes them (--criu-option, the adapter's
// own refused), the directories of passing guests kept too (--keep-all), and a quiet run
// for CI logs (-q). The parts in-process, the rest through the built guest-driver, which
// runs as a guest so that nothing it starts outlives a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"

#ifndef NO_DRIVER
#include "criu_options.hpp"
#include "rerun.hpp"
#endif

namespace {

using namespace suite;
using namespace suite::test;

#ifndef NO_DRIVER

// A result of `name` in `mode`, aimed at `at`: passed, or not.
driver::GuestResult result(const std::string& name, bool passed, const std::string& mode = "",
                           const std::string& at = "any") {
  driver::GuestResult r;
  r.name = name;
  r.verdict = passed ? driver::VerdictKind::Pass : driver::VerdictKind::Fail;
  r.mode = mode;
  r.at = at;
  return r;
}

std::vector<std::string> failuresOf(const driver::Rerun& rerun) {
  std::vector<std::string> failures;
  for (const auto& f : rerun.failures) failures.push_back(f.guest + " at " + f.at.word());
  return failures;
}

// One run's results: everything that did not pass, with its state, and the run's seed.
TEST(RerunOf, TakesWhatDidNotPassWithTheRunsSeed) {
  driver::RunResults results;
  results.info = {.checkpointer = "criu", .cycles = 1, .seed = 42, .mode = "dump", .at = "all"};
  results.guests = {result("tick-slow", true, "dump", "sleep"), result("pty-echo", false, "dump", "read"),
                    result("atfork-echo", false, "dump", "fork-handler")};
  results.guests[2].verdict = driver::VerdictKind::NotReached;
  auto rerun = driver::rerunOf(results, "");
  EXPECT_EQ(rerun.mode, "dump");
  EXPECT_THAT(failuresOf(rerun), testing::ElementsAre("pty-echo at read", "atfork-echo at fork-handler"));
  EXPECT_EQ(rerun.seeds, (std::set<std::uint64_t>{42}));
  EXPECT_EQ(rerun.results, 3u);
}

// Runs of several modes merged: the mode named, or the only one anything failed in; the
// seed of each run the failures come from, however many.
TEST(RerunOf, TakesOneModeOfMergedRuns) {
  driver::RunResults results;
  results.info = {.checkpointer = "criu", .cycles = 2};
  results.info.runs = {{.mode = "dump", .seed = 1, .at = "sleep"},
                       {.mode = "dump", .seed = 2, .at = "read"},
                       {.mode = "lazy-pages", .seed = 3}};
  results.guests = {result("tick-slow", false, "dump", "sleep"), result("pty-echo", false, "dump", "read"),
                    result("pty-echo", false, "lazy-pages"), result("tick-slow", true, "lazy-pages")};
  EXPECT_THAT([&] { driver::rerunOf(results, ""); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("modes dump and lazy-pages")));
  auto lazy = driver::rerunOf(results, "lazy-pages");
  EXPECT_THAT(failuresOf(lazy), testing::ElementsAre("pty-echo at any"));
  EXPECT_EQ(lazy.seeds, (std::set<std::uint64_t>{3}));
  auto dump = driver::rerunOf(results, "dump");
  EXPECT_EQ(dump.seeds, (std::set<std::uint64_t>{1, 2})) << "each state's run has a seed of its own";
  results.guests[0].verdict = results.guests[1].verdict = driver::VerdictKind::Pass;
  EXPECT_EQ(driver::rerunOf(results, "").mode, "lazy-pages") << "the one mode anything failed in";
}

// Runs under criu's faults merged with runs under none: the failures of the fault given
// (none: of the runs without one), with their runs' seeds; where everything that failed
// did so under another fault, it says which.
TEST(RerunOf, TakesTheFailuresOfTheFaultGiven) {
  driver::RunResults results;
  results.info = {.checkpointer = "criu", .cycles = 1};
  results.info.runs = {{.mode = "dump", .seed = 1}, {.mode = "dump", .seed = 2, .fault = 3}};
  results.guests = {result("tick-slow", false, "dump"), result("pty-echo", false, "dump"),
                    result("pty-echo", true, "dump")};
  results.guests[1].fault = 3;
  auto plain = driver::rerunOf(results, "");
  EXPECT_THAT(failuresOf(plain), testing::ElementsAre("tick-slow at any"));
  EXPECT_EQ(plain.seeds, (std::set<std::uint64_t>{1}));
  auto faulted = driver::rerunOf(results, "", 3);
  EXPECT_THAT(failuresOf(faulted), testing::ElementsAre("pty-echo at any"));
  EXPECT_EQ(faulted.seeds, (std::set<std::uint64_t>{2}));
  results.guests[0].verdict = results.guests[2].verdict = driver::VerdictKind::Pass;
  EXPECT_THAT(
      [&] { driver::rerunOf(results, ""); },
      testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("only under fault 3 (dump pages)")));
}

struct Placement {
  std::string option;
  std::vector<std::string> dumps;     // what the dumps get
  std::vector<std::string> restores;  // and the restores
};

void PrintTo(const Placement& p, std::ostream* out) { *out << p.option; }

class CriuOptionPlacement : public testing::TestWithParam<Placement> {};

// Each where criu acts on it, written as criu's long option; a flag negated where it goes.
TEST_P(CriuOptionPlacement, GoesWhereCriuTakesIt) {
  const auto& p = GetParam();
  ASSERT_EQ(driver::criuOptionRefusal(p.option), "");
  auto placed = driver::placeCriuOptions({p.option});
  EXPECT_EQ(placed.dump, p.dumps);
  EXPECT_EQ(placed.restore, p.restores);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CriuOptionPlacement,
    testing::Values(Placement{"--tcp-established", {"--tcp-established"}, {"--tcp-established"}},
                    Placement{"--no-tcp-established", {"--no-tcp-established"}, {"--no-tcp-established"}},
                    Placement{"--ghost-limit=1M", {"--ghost-limit=1M"}, {}},
                    Placement{"--weak-sysctls", {}, {"--weak-sysctls"}},
                    Placement{"-j", {"--shell-job"}, {"--shell-job"}},
                    Placement{"--manage-cgroups", {"--manage-cgroups"}, {"--manage-cgroups"}},
                    Placement{
                        "--manage-cgroups=soft", {"--manage-cgroups=soft"}, {"--manage-cgroups=soft"}}));

#endif  // NO_DRIVER

// The driver's runs, with their output on a pipe or a terminal.
class DriverOptions : public DriverTest {
 protected:
  DriverRun driver(std::vector<std::string> args, Output output = Output::Pipe, Duration timeout = 90s) {
    return runDriver(std::move(args), scratch.path, {.output = output, .timeout = timeout});
  }
  std::string file(const std::string& name) const { return (scratch.path / name).string(); }
  nlohmann::json json(const std::string& name) const {
    return nlohmann::json::parse(readFile(file(name)), nullptr, false);
  }
  // The guests of results, "NAME at STATE" each, in order.
  std::vector<std::string> guestsIn(const std::string& name) const {
    std::vector<std::string> guests;
    auto doc = json(name);
    if (!doc.is_object()) return {"no results in " + name};
    for (const auto& g : doc["guests"]) guests.push_back(g.value("name", "") + " at " + g.value("at", "any"));
    return guests;
  }

  Scratch scratch{"driver-options"};
};

// A checkpointer that only stops and continues the guest.
const std::vector<std::string> stopContinue = {
    "--checkpointer",       "command",
    "--checkpoint-command", "kill -STOP {pids}; echo {pids} > {images}/pids",
    "--restart-command",    "kill -CONT $(cat {images}/pids)"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The guests left out are gone before the shard is taken: the same shards on every
// machine, of what is left.
TEST_F(DriverOptions, ExcludeLeavesGuestsOutBeforeTheShard) {
  SKIP_WITHOUT_DRIVER();
  auto run = driver({"run", "tick-fast", "maps-scan", "sigchld-guard", "--exclude", "maps-scan", "--shard",
                     "2/2", "--json", file("r.json")});
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_THAT(guestsIn("r.json"), testing::ElementsAre("sigchld-guard at any"));
}

// What did not pass is run again, each guest aimed at the state it failed in, under that
// run's checkpointer and cycles and with its seed; what passed is not.
TEST_F(DriverOptions, RerunRunsWhatDidNotPassAsItFailed) {
  SKIP_WITHOUT_DRIVER();
  std::ofstream(file("old.json"))
      << R"({"checkpointer": "command", "cycles": 1, "seed": 31, "at": "all", "guests": [)"
         R"({"name": "tick-slow", "verdict": "fail", "at": "sleep"}, {"name": "libcell", "verdict": "pass", "at": "sleep"},)"
         R"({"name": "msgq-pingpong", "verdict": "not reached", "at": "read"}]})";
  auto rerun =
      driver(with({"run", "--rerun-failures", file("old.json"), "--json", file("new.json")}, stopContinue));
  EXPECT_EQ(rerun.status, ExitStatus::exitedWith(0));
  EXPECT_THAT(guestsIn("new.json"), testing::ElementsAre("tick-slow at sleep", "msgq-pingpong at read"));
  auto doc = json("new.json");
  EXPECT_EQ(doc.value("seed", 0), 31) << "the seed of the results run again";
  EXPECT_EQ(doc.value("cycles", 0), 1);
  EXPECT_THAT(rerun.output,
              testing::HasSubstr("what did not pass in " + file("old.json") + " (2 of 3 results)"));
}

// Results with nothing that failed: nothing is run, and that is no failure.
TEST_F(DriverOptions, RerunOfResultsThatAllPassedRunsNothing) {
  SKIP_WITHOUT_DRIVER();
  std::ofstream(file("old.json"))
      << R"({"checkpointer": "none", "cycles": 0, "seed": 4, "guests": [{"name": "tick-fast", "verdict": "pass"}]})";
  auto rerun = driver({"run", "--rerun-failures", file("old.json"), "--json", file("new.json")});
  EXPECT_EQ(rerun.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(rerun.output, "nothing to run again: every result of " + file("old.json") + " passed\n");
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"old.json"}));
}

// The directory of every guest is kept, a passing one's with its images, and each
// verdict line says where.
TEST_F(DriverOptions, KeepAllKeepsPassingGuestsToo) {
  SKIP_WITHOUT_DRIVER();
  auto run = driver(
      with({"run", "tick-fast", "ckpt-request", "--cycles", "1", "--keep-all", "--json", file("r.json")},
           stopContinue));
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1)) << "ckpt-request ends before its checkpoint";
  std::set<std::string> expectedLeft = {"r.json"};
  const auto results = json("r.json");
  for (const auto& g : results["guests"]) {
    const std::string name = g.value("name", "");
    ASSERT_TRUE(g.contains("kept")) << name << " was not kept";
    std::filesystem::path kept = g["kept"].get<std::string>();
    expectedLeft.insert(kept.filename().string());
    EXPECT_THAT(run.output, testing::HasSubstr(name + " ")) << "no verdict line";
    EXPECT_THAT(run.output, testing::HasSubstr("[kept in " + kept.string() + "]"));
    if (name == "tick-fast") {
      EXPECT_EQ(readFile(kept / "verdict.txt"), "pass\n");
      EXPECT_TRUE(std::filesystem::exists(kept / "images" / "pids")) << "the images of its checkpoint";
    }
  }
  EXPECT_EQ(leftIn(scratch.path), expectedLeft);
}

// On a terminal, where a run draws its live lines: only what did not pass, the summary
// line and the unexpected verdicts.
TEST_F(DriverOptions, QuietPrintsOnlyWhatDidNotPassAndTheSummary) {
  SKIP_WITHOUT_DRIVER();
  std::ofstream(file("expected.txt")) << "tick-fast fail it is listed as failing\n"
                                         "ckpt-request not-checkpointed it ends before its checkpoint\n";
  auto run = driver(
      with({"run", "tick-fast", "ckpt-request", "--cycles", "1", "-q", "--expect", file("expected.txt")},
           stopContinue),
      Output::Terminal);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  std::vector<std::string> lines;
  std::istringstream in(replaceAll(run.output, "\r", ""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  EXPECT_EQ(run.output.find("\033["), std::string::npos) << "live lines were drawn";
  ASSERT_EQ(lines.size(), 3u) << "a verdict line, the summary line and an unexpected verdict";
  EXPECT_THAT(lines[0], testing::StartsWith("FAIL ckpt-request "));
  EXPECT_THAT(lines[1], testing::Not(testing::StartsWith("guest "))) << "the summary table's head";
  EXPECT_THAT(lines[2],
              testing::StartsWith("unexpected verdict: tick-fast passed, but is listed as failing"));
}

}  // namespace
