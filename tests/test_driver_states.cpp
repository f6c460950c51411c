// guest-driver run --at STATE: each checkpoint is taken with a process of the guest held
// in the state asked for, checked while the tree is stopped, and its record names the
// state, the process and the system call. With a faithful stop/continue command
// checkpointer and with criu, a guest per system-call state passes; a state a guest
// never reaches is "not reached", never a pass; an unknown state is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver_test.hpp"
#include "guest.hpp"
#ifndef NO_DRIVER
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "procfs.hpp"
#include "report.hpp"
#include "states.hpp"
#endif

namespace {

using namespace suite;
using namespace suite::test;

// The driver run to its end within `timeout`, its transcript shown once should the test
// fail.
class StatesTest : public DriverTest {
 protected:
  DriverRun driver(std::vector<std::string> args, const std::filesystem::path& tmp, Duration timeout = 180s) {
    return runDriver(std::move(args), tmp, {.timeout = timeout});
  }
};

nlohmann::json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The system calls a record of each state may name.
const std::map<std::string, std::set<std::string>> callsOf = {
    {"sleep", {"nanosleep", "clock_nanosleep"}},
    {"read", {"read", "readv", "pread64", "recvfrom", "recvmsg", "msgrcv"}},
    {"wait", {"wait4", "waitid"}},
    {"signal-handler", {"SIGUSR1", "SIGALRM"}},
    {"fork-handler", {"clone", "clone3"}},
};

struct Adapter {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const Adapter& adapter, std::ostream* out) { *out << adapter.name; }

class DriverStates : public StatesTest, public testing::WithParamInterface<Adapter> {};

// tick-slow sleeps, msgq-pingpong's child waits in msgrcv, pair-records' reader in read,
// atfork-echo's parent in wait4 and its child at the fork (before its fork handlers ran),
// reexec-signal's main process in its SIGUSR1 handler and signal-storm's in the handler of
// the alarm it sets once, at its start: with --at all each runs once per state it reaches.
TEST_P(DriverStates, HoldsEachGuestInTheStatesItReaches) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  auto json = scratch.path / "r.json";
  std::vector<std::string> args = {"run",
                                   "tick-slow",
                                   "msgq-pingpong",
                                   "pair-records",
                                   "atfork-echo",
                                   "reexec-signal",
                                   "signal-storm",
                                   "--at",
                                   "all",
                                   "--cycles",
                                   "1",
                                   "-j",
                                   "6",
                                   "--json",
                                   json.string()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto run = driver(args, scratch.path);
  if (run.status == ExitStatus::exitedWith(77)) GTEST_SKIP() << GetParam().name << " is not available here";
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto results = readJson(json);
  ASSERT_TRUE(results.is_object()) << "no JSON report";
  std::set<std::pair<std::string, std::string>> ran;
  for (const auto& g : results["guests"]) {
    std::string name = g["name"], at = g.value("at", "any");
    ran.emplace(name, at);
    EXPECT_EQ(g["verdict"], "pass") << g.dump();
    EXPECT_NE(run.output.find("PASS " + name), std::string::npos);
    ASSERT_EQ(g["checkpoints"].size(), 1u) << g.dump();
    const auto& record = g["checkpoints"][0];
    EXPECT_EQ(record.value("at", ""), at) << "the record does not name the state: " << record.dump();
    ASSERT_TRUE(callsOf.count(at)) << g.dump();
    EXPECT_TRUE(callsOf.at(at).count(record.value("detail", "")))
        << name << " at " << at << " was held in another call: " << record.dump();
    EXPECT_FALSE(record.value("process", "").empty()) << record.dump();
  }
  std::set<std::pair<std::string, std::string>> expected = {{"tick-slow", "sleep"},
                                                            {"msgq-pingpong", "sleep"},
                                                            {"msgq-pingpong", "read"},
                                                            {"pair-records", "sleep"},
                                                            {"pair-records", "read"},
                                                            {"atfork-echo", "sleep"},
                                                            {"atfork-echo", "wait"},
                                                            {"atfork-echo", "fork-handler"},
                                                            {"reexec-signal", "sleep"},
                                                            {"reexec-signal", "signal-handler"},
                                                            {"signal-storm", "signal-handler"}};
  EXPECT_EQ(ran, expected);
  EXPECT_NE(run.output.find("at read: progress"), std::string::npos);
}

// The command checkpointer's restart lets the tree run a moment before the driver reads
// it, as a checkpointer that continues what it stopped does: a process held in a handler
// has left it by then, and its handler's mask with it.
INSTANTIATE_TEST_SUITE_P(Checkpointers, DriverStates,
                         testing::Values(Adapter{"command",
                                                 {"--checkpointer", "command", "--checkpoint-command",
                                                  "kill -STOP {pids}; echo {pids} > {images}/pids",
                                                  "--restart-command",
                                                  "kill -CONT $(cat {images}/pids); sleep 0.3"}},
                                         Adapter{"criu", {"--checkpointer", "criu"}}),
                         [](const auto& info) { return info.param.name; });

class DriverStatesNotReached : public StatesTest {};

// tick-fast never sleeps, tick-slow catches no signal and never forks: each is "not
// reached", with the reason, and the run fails.
TEST_F(DriverStatesNotReached, IsNeitherAPassNorARandomMoment) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  struct Case {
    std::string guest, at, reason;
  };
  for (const auto& c :
       {Case{"tick-fast", "sleep", "not reached: no process was in a sleep (nanosleep, clock_nanosleep)"},
        Case{"tick-slow", "signal-handler", "not reached: the main process entered no handler"},
        Case{"tick-slow", "fork-handler", "not reached: the main process forked no child"}}) {
    auto json = scratch.path / "r.json";
    auto run = driver({"run", c.guest, "--at", c.at, "--checkpointer", "command", "--checkpoint-command",
                       "kill -STOP {pids}; echo {pids} > {images}/pids", "--restart-command",
                       "kill -CONT $(cat {images}/pids)", "--json", json.string()},
                      scratch.path);
    EXPECT_EQ(run.status, ExitStatus::exitedWith(1)) << c.guest << " at " << c.at;
    EXPECT_NE(run.output.find("NOT REACHED " + c.guest), std::string::npos);
    auto results = readJson(json);
    ASSERT_TRUE(results.is_object()) << "no JSON report";
    const auto& g = results["guests"][0];
    EXPECT_EQ(g["verdict"], "not reached") << g.dump();
    EXPECT_EQ(g["at"], c.at) << g.dump();
    EXPECT_NE(g["reason"].get<std::string>().find(c.reason), std::string::npos) << g.dump();
    EXPECT_EQ(g["cycles"], 0) << "a checkpoint was taken at another moment: " << g.dump();
    EXPECT_TRUE(g["checkpoints"].empty()) << g.dump();
  }
}

class DriverStatesExpected : public StatesTest {};

// With --at all, {state} in the --expect file's name gives each state a file of its own:
// a guest listed as failing at one state is judged so there, and only there.
TEST_F(DriverStatesExpected, JudgesEachStateAgainstItsOwnFile) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  std::ofstream(scratch.path / "read.txt") << "msgq-pingpong fail its child loses the queue\n";
  std::ofstream(scratch.path / "sleep.txt") << "# none\n";
  auto run =
      driver({"run", "msgq-pingpong", "--at", "all", "--checkpointer", "command", "--checkpoint-command",
              "kill -STOP {pids}; echo {pids} > {images}/pids", "--restart-command",
              "kill -CONT $(cat {images}/pids)", "--expect", (scratch.path / "{state}.txt").string()},
             scratch.path);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  EXPECT_NE(run.output.find("unexpected verdict: at read: msgq-pingpong passed, but is listed as failing"),
            std::string::npos);
  EXPECT_EQ(run.output.find("unexpected verdict: at sleep"), std::string::npos);
  EXPECT_NE(run.output.find("msgq-pingpong at sleep"), std::string::npos)
      << "the table does not name the state";
}

class DriverStatesCheat : public StatesTest {};

// A checkpointer that kills signal-storm held in its alarm's handler and restores nothing
// is named for that: the guest is gone, not (as the judge would say only at the end) an
// alarm that never fired.
TEST_F(DriverStatesCheat, RestoringNothingFromAHandlerSaysTheGuestIsGone) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  auto json = scratch.path / "r.json";
  auto run = driver(
      {"run", "signal-storm", "--at", "signal-handler", "--checkpointer", "command", "--checkpoint-command",
       "kill -KILL {pids}", "--restart-command", "true", "--json", json.string()},
      scratch.path);
  EXPECT_EQ(run.status, ExitStatus::exitedWith(1));
  auto results = readJson(json);
  ASSERT_TRUE(results.is_object()) << "no JSON report";
  EXPECT_EQ(results["guests"][0].value("reason", ""), "every process of the guest is gone after restore 1");
}

class DriverStatesCommandLine : public StatesTest {};

TEST_F(DriverStatesCommandLine, RefusesWhatItCannotRun) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "tick-slow", "--at", "bogus"},
           {"run", "tick-slow", "--at", "all", "--expect", (scratch.path / "e.txt").string()},
           {"run", "tick-fast", "--at", "all", "--checkpointer", "criu"},
           {"run", "tick-slow", "--at", "sleep"},
           {"run", "tick-slow", "--at", "sleep", "--checkpointer", "criu", "--cycles", "0"}}) {
    auto run = driver(args, scratch.path, 30s);
    EXPECT_EQ(run.status, ExitStatus::exitedWith(2)) << testing::PrintToString(args);
  }
}

// list --json gives each guest the states a checkpoint can be aimed at in it.
TEST_F(DriverStatesCommandLine, ListsTheStatesOfEachGuest) {
  SKIP_WITHOUT_DRIVER();
  Scratch scratch("driver-states");
  auto run = driver({"list", "--json"}, scratch.path, 30s);
  ASSERT_EQ(run.status, ExitStatus::exitedWith(0));
  auto guests = nlohmann::json::parse(run.output, nullptr, false);
  ASSERT_TRUE(guests.is_array());
  std::map<std::string, std::set<std::string>> states;
  for (const auto& g : guests) states[g["name"]] = g["states"].get<std::set<std::string>>();
  EXPECT_EQ(states["tick-slow"], (std::set<std::string>{"sleep"}));
  EXPECT_EQ(states["msgq-pingpong"], (std::set<std::string>{"read", "sleep"}));
  EXPECT_EQ(states["atfork-echo"], (std::set<std::string>{"wait", "sleep", "fork-handler"}));
  EXPECT_EQ(states["signal-storm"], (std::set<std::string>{"signal-handler"}));
  EXPECT_TRUE(states["tick-fast"].empty());
}

#ifndef NO_DRIVER
// A process of the test's own, in a process group of its own, killed with it, and two
// counters it shares with the test, which its handlers bump.
class TracedProcess : public testing::Test {
 protected:
  void SetUp() override {
    void* shared = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    counters = new (shared) Counters{};
  }
  void TearDown() override {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, __WALL);
    }
    munmap(counters, sizeof(Counters));
  }
  // Runs `body` in a child, which never returns.
  template <typename Body>
  void start(Body body) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      _exit(0);
    }
    setpgid(pid, pid);
  }
  static bool waitUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      usleep(1000);
    }
    return true;
  }
  struct Counters {
    std::atomic<long> first{0}, second{0};
  };
  static inline Counters* counters = nullptr;
  pid_t pid = -1;
};

// A SIGUSR1 handler that only counts, raised flat out, so that a handler entered and left
// at once shows: held at its handler's start, the process is stopped (and still a while
// later), the signal blocked, the handler not run; continued, it runs the handler.
TEST_F(TracedProcess, IsHeldStoppedAtTheStartOfItsHandler) {
  start([] {
    struct sigaction action {};
    action.sa_handler = [](int) { counters->first.fetch_add(1); };
    sigaction(SIGUSR1, &action, nullptr);
    for (;;) raise(SIGUSR1);
  });
  ASSERT_TRUE(waitUntil([] { return counters->first.load() > 0; })) << "the process never ran its handler";
  for (int round = 0; round < 20; ++round) {
    auto in =
        driver::holdInHandler(pid, driver::Aim::Handler, false, std::chrono::steady_clock::now() + 10s, [] {
          usleep(100);
          return true;
        });
    ASSERT_TRUE(in.error.empty()) << in.error;
    ASSERT_TRUE(in.held) << "round " << round << ": not held in the handler";
    EXPECT_EQ(in.signal, SIGUSR1);
    long count = counters->first.load();
    usleep(20000);
    EXPECT_EQ(proc::state(pid).value_or('?'), 'T') << "round " << round << ": not stopped in the handler";
    auto blocked = proc::signalSet(pid, "SigBlk");
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(proc::contains(*blocked, SIGUSR1))
        << "round " << round << ": stopped, but no longer in the handler";
    EXPECT_EQ(counters->first.load(), count) << "round " << round << ": the handler ran on while held";
    kill(pid, SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return counters->first.load() > count; }))
        << "round " << round << ": continued, the handler never ran";
  }
}

// Fork handlers that count, on each side: traced before its fork, the process and its
// new child are held stopped at the fork's return, in the call, before either handler
// has run; continued, each runs its own.
TEST_F(TracedProcess, IsHeldWithItsChildBeforeTheForkHandlers) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  start([&] {
    pthread_atfork(
        nullptr, [] { counters->first.fetch_add(1); }, [] { counters->second.fetch_add(1); });
    char byte;
    close(go[1]);
    if (read(go[0], &byte, 1) != 1) _exit(1);
    fork();
    for (;;) pause();
  });
  close(go[0]);
  driver::InHandler in;
  ASSERT_TRUE(driver::traceStart(pid, driver::Aim::Fork, in)) << in.error;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  in = driver::holdInHandler(pid, driver::Aim::Fork, true, std::chrono::steady_clock::now() + 10s, [] {
    usleep(100);
    return true;
  });
  ASSERT_TRUE(in.error.empty()) << in.error;
  ASSERT_TRUE(in.held) << "not held at the fork";
  ASSERT_GT(in.child, 0);
  usleep(20000);
  for (pid_t held : {pid, in.child}) {
    EXPECT_EQ(proc::state(held).value_or('?'), 'T') << held << " is not stopped at the fork";
    EXPECT_TRUE(driver::taskInState(held, held, driver::stateCalls("fork-handler")))
        << held << " is no longer in the call that forked";
  }
  EXPECT_EQ(counters->first.load(), 0) << "the parent's fork handler ran while held";
  EXPECT_EQ(counters->second.load(), 0) << "the child's fork handler ran while held";
  kill(-pid, SIGCONT);
  EXPECT_TRUE(waitUntil([] { return counters->first.load() == 1 && counters->second.load() == 1; }))
      << "continued, the handlers did not run once each: " << counters->first.load() << ", "
      << counters->second.load();
}

// The results page of a run aimed at states: a column per state, each guest's verdict in
// each state it ran in, "n/a" where it did not, and every cell that is not a pass with a
// note of its reason.
TEST(DriverStatesPage, HasAGuestsByStatesMatrix) {
  auto result = [](std::string name, std::string at, bool passed, bool notReached = false) {
    driver::GuestResult r;
    r.name = std::move(name);
    r.at = std::move(at);
    r.verdict = passed       ? driver::VerdictKind::Pass
                : notReached ? driver::VerdictKind::NotReached
                             : driver::VerdictKind::Fail;
    r.reason = passed ? "" : notReached ? "never slept" : "count went back";
    return r;
  };
  std::string page =
      driver::toMarkdown(driver::RunInfo{.checkpointer = "criu", .cycles = 1, .seed = 42},
                         {result("tick-slow", "sleep", true), result("pty-echo", "sleep", false),
                          result("pty-echo", "read", false), result("tick-fast", "read", false, true)},
                         {});
  EXPECT_NE(page.find("| guest | at sleep | at read |\n|---|---|---|\n"
                      "| tick-slow | pass | n/a [1] |\n"
                      "| pty-echo | fail [2] | fail [3] |\n"
                      "| tick-fast | n/a [1] | not reached [4] |\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\n2. pty-echo, at sleep: count went back\n3. pty-echo, at read: count went back\n"
                      "4. tick-fast, at read: never slept\n"),
            std::string::npos)
      << page;
  // Checkpoints at random moments only: one column, of no state.
  EXPECT_NE(driver::toMarkdown(driver::RunInfo{.checkpointer = "criu", .cycles = 1, .seed = 42},
                               {result("tick-slow", "any", true)}, {})
                .find("| guest | verdict |\n|---|---|\n| tick-slow | pass |\n"),
            std::string::npos);
}
#endif

}  // namespace
