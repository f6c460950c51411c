// guest-driver end to end: it lists the guests, judges real guests natively, drives a
// checkpointer given as three command templates through whole checkpoint/restart cycles
// (a fake one that only stops and continues the guest, and one that restarts it from
// scratch, which the judge must catch), reports in words, JSON and JUnit, and exits 0
// only when every guest passed. The driver itself runs as a guest, so nothing it starts
// can outlive a test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "driver_test.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;
using namespace suite::test;

class Driver : public DriverTest {
 protected:
  // The driver with its output on `output`, as long as `timeout`.
  DriverRun driver(std::vector<std::string> args, const std::filesystem::path& tmp,
                   Output output = Output::Pipe, Duration timeout = 60s,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    return runDriver(std::move(args), tmp, {.output = output, .timeout = timeout, .env = std::move(env)});
  }
};

nlohmann::json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

TEST_F(Driver, ListsEveryGuestWithWhatItSetsUp) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"list"}, scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  for (const auto& entry : judges::catalog()) {
    EXPECT_NE(run.output.find(entry.name), std::string::npos) << entry.name;
    EXPECT_NE(run.output.find(entry.description), std::string::npos) << entry.name;
  }
}

// Natively, on a terminal: a live progress line, a verdict line, the summary, the seed.
TEST_F(Driver, JudgesGuestsNatively) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"run", "tick-slow", "tick-fast", "-j", "2", "--seed", "42", "--json",
                     (scratch.path / "r.json").string(), "--junit", (scratch.path / "r.xml").string()},
                    scratch.path, Output::Terminal);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_NE(run.output.find("seed 42 (replay with --seed 42)"), std::string::npos);
  // A head line, then a live line per running guest.
  EXPECT_NE(run.output.find("[0/2] done, 2 running\r\n  tick-slow "), std::string::npos);
  EXPECT_NE(run.output.find("\r\n  tick-fast "), std::string::npos);
  EXPECT_NE(run.output.find("\033[A\r\033[K"), std::string::npos);
  EXPECT_NE(run.output.find("PASS tick-slow"), std::string::npos);
  EXPECT_NE(run.output.find("2 of 2 guests passed"), std::string::npos);
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["seed"], 42);
  EXPECT_EQ(json["checkpointer"], "none");
  EXPECT_EQ(json["passed"], 2);
  for (const auto& g : json["guests"]) {
    EXPECT_EQ(g["verdict"], "pass") << g.dump();
    EXPECT_GE(g["progress"].get<long>(), g["minProgress"].get<long>()) << g.dump();
  }
  std::ifstream xml(scratch.path / "r.xml");
  std::string junit((std::istreambuf_iterator<char>(xml)), {});
  EXPECT_NE(junit.find("<testsuites tests=\"2\" failures=\"0\""), std::string::npos) << junit;
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"r.json", "r.xml"})) << "something was left behind";
}

// A fake checkpointer: the checkpoint stops every process of the guest and notes them,
// the restart continues them. The guest must carry on across both cycles.
TEST_F(Driver, DrivesACommandCheckpointerThroughWholeCycles) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  std::string log = (scratch.path / "cycles").string();
  auto run =
      driver({"run", "tick-slow", "pty-echo", "-j", "2", "--checkpointer", "command", "--cycles", "2",
              "--checkpoint-command",
              "kill -STOP {pids} && echo {pids} > {images}/stopped && echo {cycle} stopped >> " + log,
              "--restart-command", "kill -CONT $(cat {images}/stopped) && echo {cycle} continued >> " + log,
              "--json", (scratch.path / "r.json").string()},
             scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json.is_object()) << "no JSON report";
  for (const auto& g : json["guests"]) EXPECT_EQ(g["cycles"], 2) << g.dump();
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"cycles", "r.json"}));
  std::ifstream in(log);
  std::string cycles((std::istreambuf_iterator<char>(in)), {});
  for (const char* line : {"1 stopped\n", "1 continued\n", "2 stopped\n", "2 continued\n"}) {
    EXPECT_NE(cycles.find(line), std::string::npos) << line << " missing from:\n" << cycles;
  }
}

// What a failing guest shows: its reason everywhere, its directory kept, status 1.
TEST_F(Driver, CatchesARestoreThatStartsAfresh) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"run", "tick-slow", "--checkpointer", "command", "--cycles", "1", "--seed", "3",
                     "--keep", "--checkpoint-command", "kill -KILL {pids}", "--restart-command",
                     "(exec " + suiteBinary("tick-slow").string() + " </dev/null &)", "--json",
                     (scratch.path / "r.json").string(), "--junit", (scratch.path / "r.xml").string()},
                    scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_NE(run.output.find("FAIL tick-slow"), std::string::npos);
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json.is_object()) << "no JSON report";
  ASSERT_EQ(json["guests"].size(), 1u);
  const auto& g = json["guests"][0];
  std::string reason = g["reason"];
  EXPECT_TRUE(reason.starts_with("count went from ") &&
              reason.ends_with(" to 1 after the restore: the guest started afresh"))
      << reason;
  std::ifstream xml(scratch.path / "r.xml");
  std::string junit((std::istreambuf_iterator<char>(xml)), {});
  EXPECT_NE(junit.find("<failure message=\"" + reason + "\""), std::string::npos) << junit;
  ASSERT_TRUE(g.contains("kept")) << g.dump();
  std::filesystem::path kept = g["kept"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(kept / "output.txt")) << kept;
  EXPECT_EQ(kept.parent_path(), scratch.path);
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"r.json", "r.xml", kept.filename().string()}));
}

TEST_F(Driver, FailsAGuestWhoseCheckpointFails) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"run", "tick-slow", "--checkpointer", "command", "--checkpoint-command",
                     "echo no such image >&2; exit 3", "--restart-command", "true", "--json",
                     (scratch.path / "r.json").string()},
                    scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(1));
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json.is_object()) << "no JSON report";
  EXPECT_EQ(json["guests"][0]["reason"],
            "checkpoint 1 failed: the command exited with status 3: no such image");
}

// A failure the expected verdicts list is known wherever the verdict shows, and the
// results page gives the command line that makes it again, as the shell reads it.
TEST_F(Driver, SaysWhichFailuresAreKnownAndHowTheRunWasMade) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  const auto expect = scratch.path / "expected.txt";
  std::ofstream(expect) << "tick-slow fail its checkpoint cannot be taken\n";
  std::vector<std::string> args = {"run", "tick-slow", "tick-fast", "--checkpointer", "command"};
  args.insert(args.end(), {"--checkpoint-command", "exit 3", "--restart-command", "true"});
  args.insert(args.end(),
              {"--expect", expect.string(), "--results-page", (scratch.path / "page.md").string()});
  auto run = driver(args, scratch.path);
  // tick-fast fails too, unlisted: the run's verdicts are not the expected ones.
  ASSERT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_NE(run.output.find("\nFAIL (known) tick-slow "), std::string::npos);
  EXPECT_NE(run.output.find("\ntick-slow          FAIL (known)     "), std::string::npos);
  EXPECT_NE(run.output.find("\nFAIL tick-fast "), std::string::npos);
  std::ifstream in(scratch.path / "page.md");
  std::string page((std::istreambuf_iterator<char>(in)), {});
  auto from = page.find(" by `");
  auto to = page.find("`: ", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << page;
  const std::string line = page.substr(from + 5, to - from - 5);
  auto words = spawn({.argv = {"/bin/sh", "-c", "printf '%s\\n' " + line}, .timeout = 10s});
  args.back() = "FILE";
  std::string expected = std::string(DRIVER_BINARY) + "\n";
  for (const auto& arg : args) expected += arg + "\n";
  EXPECT_THAT(words.output, testing::StartsWith(expected)) << line;
  std::smatch seed;
  ASSERT_TRUE(std::regex_search(run.output, seed, std::regex("seed ([0-9]+) \\(replay")));
  EXPECT_THAT(words.output, testing::EndsWith("\n--seed\n" + seed[1].str() + "\n")) << line;
}

// A restart command that fails says why in the guest's reason: the last of what it wrote
// to its standard error, which is the guest's error channel (restored processes inherit
// it unchanged).
struct RestartFailureCase {
  std::string name;
  std::string restart;
  testing::Matcher<const std::string&> reason;
};

void PrintTo(const RestartFailureCase& c, std::ostream* out) { *out << c.name; }

class DriverRestartFailure : public Driver, public testing::WithParamInterface<RestartFailureCase> {};

TEST_P(DriverRestartFailure, ReasonEndsWithWhatTheCommandSaid) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run =
      driver({"run", "tick-slow", "--checkpointer", "command", "--checkpoint-command", "kill -STOP {pids}",
              "--restart-command", GetParam().restart, "--json", (scratch.path / "r.json").string()},
             scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(1));
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json["guests"][0]["reason"].is_string());
  EXPECT_THAT(json["guests"][0]["reason"].get<std::string>(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DriverRestartFailure,
    testing::Values(
        RestartFailureCase{"Says", "echo on its output; echo no image here >&2; exit 4",
                           testing::Eq("restart 1 failed: the command exited with status 4: no image here")},
        RestartFailureCase{"SaysNothing", "exit 4",
                           testing::Eq("restart 1 failed: the command exited with status 4")},
        // 100 lines of 9 characters: the last 300 characters of them, marked as cut.
        RestartFailureCase{
            "SaysMuch", "seq -f 'line %03g' 1 100 >&2; exit 5",
            testing::AllOf(testing::StartsWith("restart 1 failed: the command exited with status 5: ..."),
                           testing::EndsWith("\nline 099\nline 100"),
                           testing::Not(testing::HasSubstr("line 066")),
                           testing::HasSubstr("\nline 068\n"))}),
    [](const auto& info) { return info.param.name; });

// Interrupted, the driver ends its runs early and still cleans up after every guest.
TEST_F(Driver, CleansUpWhenInterrupted) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  Guest& guest = startDriver({"run", "tick-slow", "pty-echo", "shm-pingpong", "-j", "2"}, scratch.path);
  // Two guests running: their directories in the run's one directory.
  auto running = [&] {
    for (const auto& name : leftIn(scratch.path)) {
      if (leftIn(scratch.path / name).size() >= 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(guest.waitUntil(running, 10s));
  guest.signal(SIGTERM);
  auto status = guest.waitForExit(20s);
  // An interrupted run is neither a pass nor a failure: 128 + the signal.
  ASSERT_EQ(status, ExitStatus::exitedWith(128 + SIGTERM));
  EXPECT_NE(guest.output().find("interrupted"), std::string::npos);
  EXPECT_TRUE(leftIn(scratch.path).empty()) << "left behind: " << *leftIn(scratch.path).begin();
}

struct UsageCase {
  std::vector<std::string> args;
  std::string error;
};

void PrintTo(const UsageCase& c, std::ostream* out) {
  for (const auto& arg : c.args) *out << arg << ' ';
}

class DriverUsage : public Driver, public testing::WithParamInterface<UsageCase> {};

TEST_P(DriverUsage, RefusesWithStatus2) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver(GetParam().args, scratch.path);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(2));
  EXPECT_NE(run.errors.find(GetParam().error), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, DriverUsage,
    testing::Values(UsageCase{{"run", "tick-slow", "--checkpointer", "command"},
                              "--checkpointer command needs --checkpoint-command and --restart-command"},
                    UsageCase{{"run", "no-such-guest"}, "no guest named no-such-guest"},
                    UsageCase{{"run"}, "name guests to run, or --all"},
                    UsageCase{{"run", "--all", "tick-slow"}, "give guest names or --all, not both"}));

// A checkpointer that cannot be had here ends the run with its own status, so that a
// test run can count the runs as skipped rather than failed.
TEST_F(Driver, SaysWhenCriuIsNotAvailable) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver(
      {"run", "tick-slow", "--checkpointer", "criu"}, scratch.path, Output::Pipe, 60s,
      {{"SUITE_CRIU", "/nonexistent/criu"}, {"SUITE_CACHE_DIR", "/nonexistent"}, {"PATH", "/nonexistent"}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(77));
  EXPECT_NE(run.errors.find("checkpointer criu is not available"), std::string::npos);
}

// A criu chosen by SUITE_CRIU that cannot be used is refused by name, though the
// provisioned one (or one on PATH) would serve: no other criu is judged in its place.
TEST_F(Driver, RefusesAChosenCriuThatCannotBeUsed) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"run", "tick-slow", "--checkpointer", "criu"}, scratch.path, Output::Pipe, 60s,
                    {{"SUITE_CRIU", "/nonexistent/criu"}});
  ASSERT_EQ(run.status, ExitStatus::exitedWith(77));
  EXPECT_NE(run.errors.find("SUITE_CRIU=/nonexistent/criu cannot be used: cannot run /nonexistent/criu: " +
                            std::string(strerror(ENOENT))),
            std::string::npos);
  EXPECT_EQ(run.output, "") << "a guest was run";
}

// The main job: every built guest passes natively, side by side, well under a minute.
TEST_F(Driver, RunsEveryBuiltGuest) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-test");
  auto run = driver({"run", "--all", "-j", "8", "--json", (scratch.path / "r.json").string()}, scratch.path,
                    Output::Pipe, 55s);
  ASSERT_TRUE(run.status) << "did not end within 55 s";
  // Ended with a verdict (not killed, not refused) before the JSON it wrote is read.
  ASSERT_TRUE(*run.status == ExitStatus::exitedWith(0) || *run.status == ExitStatus::exitedWith(1))
      << run.status->describe();
  auto json = readJson(scratch.path / "r.json");
  ASSERT_TRUE(json.is_object()) << "no JSON report";
  for (const auto& g : json["guests"]) EXPECT_EQ(g["verdict"], "pass") << g.dump();
  EXPECT_EQ(run.status, ExitStatus::exitedWith(0));
  EXPECT_EQ(leftIn(scratch.path), (std::set<std::string>{"r.json"})) << "something was left behind";
}

}  // namespace
