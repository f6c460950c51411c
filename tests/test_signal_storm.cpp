// signal-storm: the blocked mask, the caught signals and the pending ones as the kernel
// shows them, the single line of the alarm, and which signals still end the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "procfs.hpp"
#include "signal_action.hpp"

namespace {

using namespace suite;
using namespace suite::test;

constexpr char kLine[] = "yay signals!!!";

// The flag the C library adds to every action it installs, for its return trampoline; the
// kernel's headers call it SA_RESTORER, the C library's do not name it.
constexpr std::uint64_t kRestorerFlag = 0x04000000;

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// Every signal the C library's sigfillset puts into a set that the kernel lets a process
// block, less the ones spared.
std::uint64_t everyBlockableBut(std::initializer_list<int> spared) {
  sigset_t all;
  sigfillset(&all);
  std::uint64_t bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sigismember(&all, sig) == 1 && sig != SIGKILL && sig != SIGSTOP) bits |= bit(sig);
  }
  for (int sig : spared) bits &= ~bit(sig);
  return bits;
}

std::uint64_t sigField(pid_t pid, const char* name) { return proc::signalSet(pid, name).value_or(0); }

// Whether the process's heap holds `text`: where a line sits in an output buffer that
// was never flushed.
bool heapHolds(pid_t pid, const std::string& text) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    if (line.find("[heap]") == std::string::npos) continue;
    unsigned long begin = 0, end = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2) continue;
    std::string bytes(end - begin, '\0');
    ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(begin));
    found = n > 0 && bytes.substr(0, static_cast<size_t>(n)).find(text) != std::string::npos;
  }
  close(mem);
  return found;
}

// Starts the guest with signals it inherits blocked or ignored (through signals-launch).
Guest startWith(std::vector<std::string> inherited, Options options = {}) {
  if (inherited.empty()) return Guest::start("signal-storm", std::move(options));
  inherited.push_back(suiteBinary("signal-storm"));
  options.args = std::move(inherited);
  return Guest::start(helperBinary("signals-launch"), std::move(options));
}

// Waits until the first pass has blocked what it blocks.
bool waitForFirstPass(Guest& guest) {
  return guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "SigBlk"), SIGUSR1); }, 10s);
}

using SignalStorm = GuestTest;

TEST_F(SignalStorm, BlocksEverySignalButTheOnesItSparesAndCatchesThree) {
  auto& guest = watch(startWith({}));
  const std::uint64_t blocked = everyBlockableBut({SIGALRM, SIGTERM, SIGSEGV, SIGINT});
  ASSERT_TRUE(guest.waitUntil([&] { return sigField(guest.pid(), "SigBlk") == blocked; }, 10s))
      << std::hex << "SigBlk " << sigField(guest.pid(), "SigBlk") << ", expected " << blocked;
  // The alarm's delivery resets SIGALRM for a moment, until the next pass catches it again.
  const std::uint64_t caught = bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGALRM);
  EXPECT_TRUE(guest.waitUntil([&] { return sigField(guest.pid(), "SigCgt") == caught; }, 10s))
      << std::hex << "SigCgt " << sigField(guest.pid(), "SigCgt");
  EXPECT_EQ(sigField(guest.pid(), "SigIgn"), 0u);
  EXPECT_EQ(proc::threads(guest.pid()).size(), 1u);
}

class SignalStormAction : public GuestTestWithParam<int> {};

// Between a pass's signal() and sigaction() the signal carries signal()'s action for a
// moment; the action that holds from sigaction() on is the one a restore must keep.
TEST_P(SignalStormAction, InstallsTheHandlerOneShotOnTheAlternateStackWithAFullMask) {
  const int sig = GetParam();
  auto& guest = watch(startWith({}));
  std::optional<proc::SignalAction> action;
  ASSERT_TRUE(guest.waitUntil(
      [&] {
        action = proc::signalAction(guest.pid(), sig);
        return action && (action->flags & SA_RESETHAND);
      },
      10s))
      << "no one-shot action for signal " << sig << std::hex
      << (action ? " (flags " + std::to_string(action->flags) + ")" : std::string(" (unreadable)"));
  EXPECT_EQ(action->flags & ~kRestorerFlag, std::uint64_t{SA_RESETHAND | SA_ONSTACK})
      << std::hex << action->flags;
  EXPECT_EQ(action->mask, everyBlockableBut({})) << std::hex << action->mask;
  EXPECT_GT(action->handler, 1u) << "not a handler";
  EXPECT_FALSE(guest.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(CaughtSignals, SignalStormAction, testing::Values(SIGUSR1, SIGUSR2, SIGALRM),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

TEST_F(SignalStorm, WritesItsLineOnceToATerminalWhenTheAlarmFires) {
  auto& guest = watch(startWith({}, {.output = Output::Terminal}));
  ASSERT_TRUE(guest.waitForOutput(kLine, 10s));
  // Nothing sets the alarm again: no second line follows.
  guest.readFor(1500ms);
  EXPECT_EQ(guest.output(), std::string(kLine) + "\r\n");
  EXPECT_FALSE(guest.exitStatus());
}

struct ChannelCase {
  const char* name;
  Output output;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class SignalStormUnflushed : public GuestTestWithParam<ChannelCase> {};

// On a pipe or a file the line stays in the stream's buffer: the process never flushes
// and never ends normally.
TEST_P(SignalStormUnflushed, KeepsTheLineInItsBuffer) {
  auto& guest = watch(startWith({}, {.output = GetParam().output}));
  ASSERT_TRUE(guest.waitUntil([&] { return heapHolds(guest.pid(), std::string(kLine) + "\n"); }, 10s))
      << "the handler's line never reached the output buffer";
  guest.readFor(300ms);
  EXPECT_EQ(guest.output(), "");
  EXPECT_FALSE(guest.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(Channels, SignalStormUnflushed,
                         testing::Values(ChannelCase{"Pipe", Output::Pipe},
                                         ChannelCase{"File", Output::File}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalStorm, RunsTheHandlerOnceMoreForAnOutsideAlarm) {
  auto& guest = watch(startWith({}, {.output = Output::Terminal}));
  ASSERT_TRUE(guest.waitForOutput(kLine, 10s));
  // Once the loop has caught SIGALRM again, nothing can reset it before ours arrives.
  ASSERT_TRUE(guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "SigCgt"), SIGALRM); }, 10s));
  guest.signal(SIGALRM);
  const std::string twice = std::string(kLine) + "\r\n" + kLine + "\r\n";
  EXPECT_TRUE(guest.waitForOutput(twice, 10s));
  EXPECT_FALSE(guest.exitStatus());
}

class SignalStormHeld : public GuestTestWithParam<int> {};

// A user signal sent after the first pass is held pending for good and never handled.
TEST_P(SignalStormHeld, HoldsAnOutsideUserSignalPending) {
  const int sig = GetParam();
  auto& guest = watch(startWith({}, {.output = Output::Terminal}));
  ASSERT_TRUE(waitForFirstPass(guest));
  ASSERT_TRUE(guest.waitForOutput(kLine, 10s));
  for (int i = 0; i < 3; ++i) guest.signal(sig);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "ShdPnd"), sig); }, 10s))
      << "signal " << sig << " is not pending";
  guest.readFor(500ms);
  EXPECT_TRUE(proc::contains(sigField(guest.pid(), "ShdPnd"), sig));
  EXPECT_TRUE(proc::contains(sigField(guest.pid(), "SigCgt"), sig));
  EXPECT_EQ(guest.output(), std::string(kLine) + "\r\n");
  EXPECT_FALSE(guest.exitStatus());
}

INSTANTIATE_TEST_SUITE_P(UserSignals, SignalStormHeld, testing::Values(SIGUSR1, SIGUSR2),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

struct EndCase {
  const char* name;
  std::vector<std::string> inherited;  // signals-launch actions
  std::vector<int> sent;               // in this order, after the first pass
  int killer;                          // the signal the process must die of
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SignalStormEnd : public GuestTestWithParam<EndCase> {};

// The spared signals end the process with their default action, unless the process
// inherited them ignored; then the next one sent does.
TEST_P(SignalStormEnd, EndsOnlyThroughASignalWhoseActionEndsIt) {
  auto& guest = watch(startWith(GetParam().inherited, {.limits = {{RLIMIT_CORE, 0}}}));
  ASSERT_TRUE(waitForFirstPass(guest));
  for (int sig : GetParam().sent) guest.signal(sig);
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->signaled()) << status->describe();
  EXPECT_EQ(status->signal(), GetParam().killer) << status->describe();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalStormEnd,
    testing::Values(
        EndCase{"Interrupt", {}, {SIGINT}, SIGINT}, EndCase{"Terminate", {}, {SIGTERM}, SIGTERM},
        EndCase{"Segfault", {}, {SIGSEGV}, SIGSEGV},
        EndCase{"InterruptIgnored", {"ignore", std::to_string(SIGINT)}, {SIGINT, SIGTERM}, SIGTERM},
        EndCase{"TerminateIgnored", {"ignore", std::to_string(SIGTERM)}, {SIGTERM, SIGINT}, SIGINT},
        EndCase{"UserSignalBlocked", {}, {SIGUSR1, SIGUSR2, SIGTERM}, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// SIG_BLOCK never unblocks: an alarm blocked from the start stays pending, and no line
// is ever written.
TEST_F(SignalStorm, NeverWritesWhenTheAlarmWasBlockedAtStart) {
  auto& guest = watch(startWith({"block", std::to_string(SIGALRM)}, {.output = Output::Terminal}));
  ASSERT_TRUE(guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "ShdPnd"), SIGALRM); }, 10s))
      << "the alarm never became pending";
  guest.readFor(500ms);
  EXPECT_TRUE(proc::contains(sigField(guest.pid(), "SigBlk"), SIGALRM));
  EXPECT_EQ(guest.output(), "");
  EXPECT_FALSE(guest.exitStatus());
}

}  // namespace
