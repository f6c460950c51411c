// sigchld-guard: silent for as long as no SIGCHLD arrives, and its two-line report with
// status 1 on whatever channel once one does.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

constexpr char kFirst[] = "VELTO is a guest.  It should never generate a SIGCHLD for user.";
constexpr char kSecond[] = "*************************** This is a VELTO bug.";

std::uint64_t sigField(pid_t pid, const char* name) { return proc::signalSet(pid, name).value_or(0); }

bool waitForGuard(Guest& guest) {
  return guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "SigCgt"), SIGCHLD); }, 10s);
}

using SigchldGuard = GuestTest;

TEST_F(SigchldGuard, StaysSilentAndRunningWithoutASigchld) {
  auto& guest = start("sigchld-guard", {.output = Output::Terminal});
  ASSERT_TRUE(waitForGuard(guest)) << "SIGCHLD is never caught";
  guest.readFor(1s);
  EXPECT_EQ(guest.output(), "");
  EXPECT_EQ(guest.errors(), "");
  EXPECT_FALSE(guest.exitStatus());
  EXPECT_EQ(sigField(guest.pid(), "SigBlk"), 0u) << "the mask changed";
  EXPECT_EQ(sigField(guest.pid(), "SigCgt"), 1u << (SIGCHLD - 1)) << "other signals were touched";
}

struct ReportCase {
  const char* name;
  Output output;
  const char* newline;
  int signals;  // sent back to back
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class SigchldGuardReport : public GuestTestWithParam<ReportCase> {};

// Exit flushes the report, so it reaches a pipe or a file as well as a terminal; while
// the handler runs a second SIGCHLD is held back, so a burst makes one report.
TEST_P(SigchldGuardReport, ReportsOnceAndExitsWithStatusOne) {
  auto& guest = start("sigchld-guard", {.output = GetParam().output});
  ASSERT_TRUE(waitForGuard(guest));
  for (int i = 0; i < GetParam().signals; ++i) guest.signal(SIGCHLD);
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << status->describe();
  const std::string nl = GetParam().newline;
  const std::string report = kFirst + nl + kSecond + nl;
  EXPECT_TRUE(guest.waitForOutput(report, 5s));
  EXPECT_EQ(guest.output(), report);
  EXPECT_EQ(guest.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Channels, SigchldGuardReport,
                         testing::Values(ReportCase{"Pipe", Output::Pipe, "\n", 1},
                                         ReportCase{"File", Output::File, "\n", 1},
                                         ReportCase{"Terminal", Output::Terminal, "\r\n", 1},
                                         ReportCase{"PipeTwoSignals", Output::Pipe, "\n", 2},
                                         ReportCase{"TerminalThreeSignals", Output::Terminal, "\r\n", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard never changes its mask: a SIGCHLD blocked from the start stays pending.
TEST_F(SigchldGuard, LeavesASigchldBlockedAtStartPending) {
  auto& guest = start(helperBinary("signals-launch"),
                      {.args = {"block", std::to_string(SIGCHLD), suiteBinary("sigchld-guard")}});
  ASSERT_TRUE(waitForGuard(guest));
  guest.signal(SIGCHLD);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::contains(sigField(guest.pid(), "ShdPnd"), SIGCHLD); }, 10s));
  guest.readFor(500ms);
  EXPECT_TRUE(proc::contains(sigField(guest.pid(), "ShdPnd"), SIGCHLD));
  EXPECT_EQ(guest.output(), "");
  EXPECT_FALSE(guest.exitStatus());
}

}  // namespace
