// tick-slow and tick-fast: the count, its field width and wrap, and how each one's
// standard output leaves the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The text tick-fast writes for counts first..last.
std::string fastLines(long first, long last, const char* newline = "\n") {
  std::string text;
  char line[32];
  for (long count = first; count <= last; ++count) {
    snprintf(line, sizeof line, "%2ld", count);
    text += line;
    text += newline;
  }
  return text;
}

using TickSlow = GuestTest;

TEST_F(TickSlow, FlushesEachItemAsItIsPrinted) {
  auto& guest = start("tick-slow");
  ASSERT_TRUE(guest.waitForOutput("  1 ", 5s));
  EXPECT_EQ(guest.output(), "  1 ");
  ASSERT_TRUE(guest.waitForOutput("  2 ", 5s));
  EXPECT_EQ(guest.output(), "  1   2 ");
}

TEST_F(TickSlow, WrapsFromTheLargestCountToTheSmallest) {
  auto& guest = start(helperBinary("tick-slow-near-wrap"));
  const std::string expected = " 2147483646  2147483647  -2147483648 ";
  ASSERT_TRUE(guest.waitForOutput(expected, 10s));
  // On a loaded machine the next item may already be there too.
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
}

using TickFast = GuestTest;

TEST_F(TickFast, PadsToTwoCharactersAndGrowsTheField) {
  auto& guest = start("tick-fast");
  const std::string expected = fastLines(1, 1200);
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= expected.size(); }, 10s));
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
  EXPECT_EQ(expected.substr(0, 6), " 1\n 2\n");
}

TEST_F(TickFast, WrapsFromTheLargestCountToTheSmallest) {
  auto& guest = start(helperBinary("tick-fast-near-wrap"));
  const std::string expected = fastLines(2147483640, 2147483647) + fastLines(-2147483648L, -2147483640L);
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= expected.size(); }, 10s));
  EXPECT_EQ(guest.output().substr(0, expected.size()), expected);
}

// On a pipe the stream goes out in full buffers only: every write is one whole buffer.
// The stop may catch one write waiting on a full pipe before it wrote anything: that call
// is counted, and is made again, whole, once the guest goes on.
TEST_F(TickFast, ReachesAPipeOnlyInFullBuffers) {
  auto& guest = start("tick-fast");
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= 64 * 1024; }, 10s));
  guest.signal(SIGSTOP);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(guest.pid()) == 'T'; }, 5s));
  Writes w = writesOf(guest.pid());
  ASSERT_GT(w.calls, 0);
  EXPECT_EQ(w.bytes % 4096, 0) << w.calls << " writes of " << w.bytes << " bytes";
  EXPECT_LE(w.calls - w.bytes / 4096, 1) << w.calls << " writes of " << w.bytes << " bytes";
  guest.readFor(100ms);
  EXPECT_EQ(guest.output().size(), static_cast<size_t>(w.bytes));
  EXPECT_EQ(guest.output(), fastLines(1, 1000000).substr(0, w.bytes));
}

// On a terminal each line is one write.
TEST_F(TickFast, ReachesATerminalLineByLine) {
  auto& guest = start("tick-fast", {.output = Output::Terminal});
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= 4000; }, 10s));
  guest.signal(SIGSTOP);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(guest.pid()) == 'T'; }, 5s));
  Writes w = writesOf(guest.pid());
  ASSERT_GT(w.calls, 0);
  // The stop may cut the last write short (the terminal was full); every other write
  // is exactly one line.
  EXPECT_LE(static_cast<size_t>(w.bytes), fastLines(1, w.calls).size()) << w.calls << " writes";
  EXPECT_GE(static_cast<size_t>(w.bytes), fastLines(1, w.calls - 1).size()) << w.calls << " writes";
  EXPECT_EQ(guest.output().substr(0, 12), " 1\r\n 2\r\n 3\r\n");
}

TEST_F(TickFast, EndsThroughSigpipeWhenTheReaderGoes) {
  auto& guest = start("tick-fast");
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.output().empty(); }, 5s));
  guest.closeOutput();
  auto status = guest.waitForExit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::killedBy(SIGPIPE)) << status->describe();
}

// A file cannot hold the writer up: it is killed as soon as two buffers have arrived.
TEST_F(TickFast, LosesTheLinesStillBufferedWhenKilled) {
  auto& guest = start("tick-fast", {.output = Output::File});
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= 8192; }, 10s));
  guest.signal(SIGKILL);
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(50ms);
  // Only whole buffers reached the file: the last line there is cut where the buffer was.
  EXPECT_EQ(guest.output().size() % 4096, 0u);
}

}  // namespace
