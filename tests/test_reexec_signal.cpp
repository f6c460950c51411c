// reexec-signal: the re-executed parent keeps its pid and carries the marker, the child
// stays in the first image without it, both handle their own signals once a second; and
// the paths where /proc/self/exe, fork, setenv or execv let it down.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;
namespace fs = std::filesystem;

constexpr char kLine[] = "signal 10 received.\r\n";
constexpr char kWarning[] = "WARNING:  Couldn't find /proc/self/exe.  Trying to continue anyway.\r\n";

// Write calls the process has made; on a terminal each handler line is one write.
long linesWritten(pid_t pid) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/io");
  long calls = -1;
  if (text && text->find("syscw:") != std::string::npos)
    sscanf(text->c_str() + text->find("syscw:"), "syscw: %ld", &calls);
  return calls;
}

// Whether the environment the process was executed with holds `entry` ("NAME=value"),
// or for a bare name, any value of it.
bool hasEnv(pid_t pid, const std::string& entry) {
  for (const auto& e : proc::environment(pid)) {
    if (e == entry || (entry.find('=') == std::string::npos && e.rfind(entry + "=", 0) == 0)) return true;
  }
  return false;
}

bool catchesBoth(pid_t pid) {
  auto caught = proc::signalSet(pid, "SigCgt").value_or(0);
  return proc::contains(caught, SIGUSR1) && proc::contains(caught, SIGUSR2);
}

// Text made of nothing but `prefix` and then whole copies of `line`.
bool onlyLines(const std::string& text, const std::string& line, const std::string& prefix = "") {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t at = prefix.size(); at < text.size(); at += line.size()) {
    if (text.compare(at, line.size(), line) != 0) return false;
  }
  return true;
}

// Waits until the started process has exactly one child and both have printed `lines`
// lines; returns the child.
std::optional<pid_t> waitForPair(Guest& guest, long lines) {
  pid_t child = 0;
  bool ok = guest.waitUntil(
      [&] {
        auto children = proc::childrenOf(guest.pid());
        if (children.size() != 1) return false;
        child = children.front();
        return linesWritten(guest.pid()) >= lines && linesWritten(child) >= lines;
      },
      15s);
  if (!ok) return std::nullopt;
  return child;
}

// Waits until the lone started process has printed `lines` lines.
bool waitForLone(Guest& guest, long lines) {
  return guest.waitUntil([&] { return linesWritten(guest.pid()) >= lines; }, 15s);
}

using ReexecSignal = GuestTest;

TEST_F(ReexecSignal, ReexecutesTheParentAndLoopsInTwoProcessesOnceASecond) {
  auto begin = std::chrono::steady_clock::now();
  auto& guest = start("reexec-signal", {.output = Output::Terminal});
  auto child = waitForPair(guest, 3);
  ASSERT_TRUE(child);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  // The marker shows in the environment of an executed image only: the started pid
  // re-executed itself, and its child did not.
  EXPECT_TRUE(hasEnv(guest.pid(), "IS_CHILD=true"));
  EXPECT_FALSE(hasEnv(*child, "IS_CHILD"));
  EXPECT_EQ(proc::executable(guest.pid()), guest.program());
  EXPECT_EQ(proc::executable(*child), guest.program());
  EXPECT_EQ(guest.processes().size(), 2u);
  for (pid_t pid : {guest.pid(), *child}) {
    EXPECT_TRUE(catchesBoth(pid)) << "pid " << pid << " lacks a handler";
    EXPECT_EQ(proc::threads(pid).size(), 1u);
    // One line a second at most: the sleep comes before every self-signal.
    EXPECT_LE(linesWritten(pid), static_cast<long>(seconds) + 1)
        << "pid " << pid << " after " << seconds << " s";
  }
  EXPECT_TRUE(onlyLines(guest.output(), kLine));
  EXPECT_FALSE(guest.exitStatus());
}

TEST_F(ReexecSignal, HandlesAnOutsideSigusr2InBothProcesses) {
  auto& guest = start("reexec-signal", {.output = Output::Terminal});
  auto child = waitForPair(guest, 1);
  ASSERT_TRUE(child);
  ::kill(guest.pid(), SIGUSR2);
  ::kill(*child, SIGUSR2);
  EXPECT_TRUE(guest.waitUntil(
      [&] {
        const auto& out = guest.output();
        size_t first = out.find("signal 12 received.\r\n");
        return first != std::string::npos &&
               out.find("signal 12 received.\r\n", first + 1) != std::string::npos;
      },
      10s));
  EXPECT_EQ(guest.processes().size(), 2u);
}

TEST_F(ReexecSignal, LeavesAKilledChildAZombieAndGoesOnPrinting) {
  auto& guest = start("reexec-signal", {.output = Output::Terminal});
  auto child = waitForPair(guest, 1);
  ASSERT_TRUE(child);
  ::kill(*child, SIGKILL);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(*child) == 'Z'; }, 10s));
  long before = linesWritten(guest.pid());
  EXPECT_TRUE(guest.waitUntil([&] { return linesWritten(guest.pid()) >= before + 2; }, 10s));
  EXPECT_EQ(proc::state(*child), 'Z') << "the parent reaped its child";
  EXPECT_FALSE(guest.exitStatus());
}

class ReexecSignalMarked : public GuestTestWithParam<std::string> {};

// Any value of the marker, the empty one included, means the re-executed image: no
// fork, no re-execution, the value left as it was.
TEST_P(ReexecSignalMarked, LoopsAloneWhenStartedWithTheMarker) {
  auto& guest = start("reexec-signal", {.env = {{"IS_CHILD", GetParam()}}, .output = Output::Terminal});
  ASSERT_TRUE(waitForLone(guest, 2));
  EXPECT_EQ(guest.processes().size(), 1u);
  EXPECT_TRUE(hasEnv(guest.pid(), "IS_CHILD=" + GetParam()));
  EXPECT_TRUE(catchesBoth(guest.pid()));
  EXPECT_TRUE(onlyLines(guest.output(), kLine));
}

INSTANTIATE_TEST_SUITE_P(Values, ReexecSignalMarked, testing::Values("true", "", "no"), [](const auto& info) {
  return info.param.empty() ? std::string("Empty") : info.param;
});

// Without /proc/self/exe the process warns and loops alone, and its own SIGUSR1 is
// handled like on every other path instead of ending it.
TEST_F(ReexecSignal, WarnsAndLoopsAloneWithoutProcSelfExe) {
  auto& guest = start("reexec-signal", {.output = Output::Terminal, .hideProc = true});
  ASSERT_TRUE(waitForLone(guest, 3));
  EXPECT_FALSE(guest.exitStatus());
  EXPECT_EQ(guest.processes().size(), 1u);
  EXPECT_TRUE(catchesBoth(guest.pid()));
  EXPECT_TRUE(onlyLines(guest.output(), kLine, kWarning));
}

struct PathCase {
  const char* name;
  size_t length;  // of the program file's full path
  bool pair;      // a re-executed parent and its child; otherwise the warning path
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The program is run from a copy at a path of an exact length. Where the path is longer
// than the read limit, an executable stands at the cut path, so that running the cut
// path would show.
class ReexecSignalPath : public GuestTestWithParam<PathCase> {
 protected:
  void SetUp() override {
    owned_ = makeOwnedTempDir("signals-path");
    base_ = owned_.path();
    ASSERT_LT(base_.size() + 31, GetParam().length) << "the temporary directory's path is too long";
    std::string dir = base_;
    while (dir.size() + 101 + 1 + 30 <= GetParam().length) dir += "/" + std::string(100, 'd');
    program_ = dir + "/" + std::string(GetParam().length - dir.size() - 1, 'r');
    ASSERT_EQ(program_.size(), GetParam().length);
    fs::create_directories(dir);
    fs::copy_file(suiteBinary("reexec-signal"), program_);
    if (program_.size() > 255) {
      std::ofstream(program_.substr(0, 255)) << "#!/bin/sh\necho cut path ran\n";
      fs::permissions(program_.substr(0, 255), fs::perms::owner_all);
    }
  }
  void TearDown() override {
    GuestTest::TearDown();
    owned_.remove();
  }

  OwnedDir owned_;  // removed after the test, or by the next sweep should it die
  std::string base_;
  std::string program_;
};

TEST_P(ReexecSignalPath, NeverRunsAPathCutAtTheReadLimit) {
  auto& guest = start(program_, {.output = Output::Terminal});
  if (GetParam().pair) {
    ASSERT_TRUE(waitForPair(guest, 2));
    EXPECT_TRUE(hasEnv(guest.pid(), "IS_CHILD=true"));
    EXPECT_EQ(proc::executable(guest.pid()), program_);
    EXPECT_TRUE(onlyLines(guest.output(), kLine));
  } else {
    ASSERT_TRUE(waitForLone(guest, 2));
    EXPECT_EQ(guest.processes().size(), 1u);
    EXPECT_FALSE(hasEnv(guest.pid(), "IS_CHILD"));
    EXPECT_TRUE(onlyLines(guest.output(), kLine, kWarning));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReexecSignalPath,
                         testing::Values(PathCase{"JustUnderTheLimit", 254, true},
                                         PathCase{"FillingTheLimit", 255, false},
                                         PathCase{"BeyondTheLimit", 300, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed fork leaves one process, which still takes the parent's role: it sets the
// marker and re-executes. Fork fails for an unprivileged user at its process limit; the
// user is this test's own (SpareUser), so no other process counts against the limit.
TEST_F(ReexecSignal, ReexecutesAloneWhenForkFails) {
  const SpareUser user;
  auto& guest =
      start(user.guest("reexec-signal"),
            {.output = Output::Terminal, .uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}});
  ASSERT_TRUE(waitForLone(guest, 2));
  EXPECT_EQ(guest.processes().size(), 1u);
  EXPECT_TRUE(hasEnv(guest.pid(), "IS_CHILD=true")) << "no re-execution";
  EXPECT_TRUE(catchesBoth(guest.pid()));
  EXPECT_TRUE(onlyLines(guest.output(), kLine));
}

struct FailedCallCase {
  const char* name;
  const char* interposer;
};

void PrintTo(const FailedCallCase& c, std::ostream* os) { *os << c.name; }

class ReexecSignalFailedCall : public GuestTestWithParam<FailedCallCase> {};

// When setenv or execv fails the parent stays in its first image and loops next to its
// child: two processes for good. (Re-executing without the marker would fork again and
// again.)
TEST_P(ReexecSignalFailedCall, LoopsInTheFirstImageBesideItsChild) {
  auto& guest = start("reexec-signal", {.env = {{"LD_PRELOAD", helperBinary(GetParam().interposer)}},
                                        .output = Output::Terminal});
  auto child = waitForPair(guest, 3);
  ASSERT_TRUE(child);
  EXPECT_EQ(guest.processes().size(), 2u);
  EXPECT_FALSE(hasEnv(guest.pid(), "IS_CHILD")) << "the parent was re-executed";
  EXPECT_TRUE(catchesBoth(guest.pid()));
  EXPECT_TRUE(catchesBoth(*child));
  EXPECT_TRUE(onlyLines(guest.output(), kLine));
}

INSTANTIATE_TEST_SUITE_P(Calls, ReexecSignalFailedCall,
                         testing::Values(FailedCallCase{"Setenv", "signals-fail-setenv.so"},
                                         FailedCallCase{"Execv", "signals-fail-execv.so"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a pipe each process's lines leave only in full buffers. fast-sleep shortens each
// second of sleep so that buffers fill in moments; the buffering does not depend on pace.
TEST_F(ReexecSignal, ReachesAPipeOnlyInFullBuffers) {
  auto& guest = start("reexec-signal", fastSleep());
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= 3 * 4096; }, 15s));
  guest.signalAll(SIGSTOP);
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        auto pids = guest.processes();
        return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return proc::state(pid) == 'T'; });
      },
      10s));
  guest.readFor(100ms);
  EXPECT_EQ(guest.output().size() % 4096, 0u) << guest.output().size() << " bytes";
  EXPECT_EQ(guest.processes().size(), 2u);
}

}  // namespace
