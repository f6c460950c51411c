// pair-drain: the 256 bytes drained in order, end of data as the parent's normal end,
// the shipped assertion on a lost byte, the descriptors each role keeps, and the child
// that outlives its parent.
//
// A whole drain takes 256 sleeps of 2 seconds. Runs that go to the end preload
// fast-sleep.so, which shortens each sleep: the outcome does not depend on timing between
// the two processes (the child's one write queues all bytes before it closes its ends,
// and the parent's reads block until they are queued), so it stays the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;

// The element 1 of the pair, as the parent numbers it: the pair is made first, on 3 and 4.
constexpr int kReadingEnd = 4;

std::string lines(const char* me, int first, int last, const char* newline = "\n") {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::string(me) + " " + std::to_string(i) + newline;
  return text;
}

// The parent's lines only, in order, from output on a terminal.
std::string parentLines(const std::string& output) {
  std::string text;
  static const std::regex line("parent [0-9]+\r\n");
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) text += it->str();
  return text;
}

std::vector<pid_t> othersThan(const std::vector<pid_t>& pids, pid_t main) {
  std::vector<pid_t> others;
  for (pid_t pid : pids)
    if (pid != main) others.push_back(pid);
  return others;
}

// Descriptors above the standard streams.
std::map<int, std::string> extraFiles(pid_t pid) {
  auto files = proc::openFiles(pid);
  files.erase(0);
  files.erase(1);
  files.erase(2);
  return files;
}

const std::regex kReadFailed("read failed: [^\n]*\n");
const std::regex kAssertion(
    "pair-drain: [^\n]*pair-drain\\.cpp:[0-9]+: int main\\(int, char\\*\\*\\): Assertion `count == data' "
    "failed\\.\n");

using PairDrain = GuestTest;

TEST_F(PairDrain, DrainsEveryByteInOrderThenEndsAtEndOfData) {
  auto& guest = start("pair-drain", fastSleep());
  auto status = guest.waitForExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  ASSERT_TRUE(guest.waitUntil([&] { return guest.errors().find('\n') != std::string::npos; }, 5s));
  EXPECT_TRUE(std::regex_match(guest.errors(), kReadFailed));
  // Never flushed, the parent's lines leave at its exit in one write, between two blocks of
  // the child's; they hold every value once, in order, up to 255.
  const std::string drained = lines("parent", 0, 255);
  auto at = guest.output().find(drained);
  ASSERT_NE(at, std::string::npos);
  std::string rest = guest.output();
  rest.erase(at, drained.size());
  EXPECT_EQ(rest.find("parent"), std::string::npos);
}

TEST_F(PairDrain, ChildOutlivesTheParentAndIsKilledWithTheGuest) {
  auto& guest = start("pair-drain", fastSleep());
  ASSERT_TRUE(guest.waitForExit(30s));
  auto children = othersThan(guest.processes(), guest.pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children.front();
  // The re-parented child goes on counting, its lines leaving in full buffers.
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() > 3 * 4096; }, 20s));
  std::string childText = guest.output();
  const auto drained = childText.find(lines("parent", 0, 255));
  ASSERT_NE(drained, std::string::npos);
  childText.erase(drained, lines("parent", 0, 255).size());
  const std::string expected = lines("child", 1, 5000);
  ASSERT_LT(childText.size(), expected.size());
  EXPECT_EQ(childText, expected.substr(0, childText.size()));
  EXPECT_TRUE(proc::state(child)) << "the child ended with its parent";
  guest.kill();
  EXPECT_FALSE(proc::state(child)) << "child " << child << " outlived the guest";
}

// Real time on a terminal, where each line shows as it is printed.
TEST_F(PairDrain, OnlyTheParentsReadingEndRemainsOnThePair) {
  auto& guest = start("pair-drain", {.output = Output::Terminal});
  ASSERT_TRUE(guest.waitForOutput("child 1\r\n", 10s));
  ASSERT_TRUE(guest.waitForOutput("parent 0\r\n", 10s));
  auto children = othersThan(guest.processes(), guest.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(extraFiles(children.front()).empty()) << "the child kept a descriptor on the pair";
  auto parentFiles = extraFiles(guest.pid());
  ASSERT_EQ(parentFiles.size(), 1u) << "the parent should hold element 1 only";
  EXPECT_EQ(parentFiles.begin()->second.rfind("socket:", 0), 0u) << parentFiles.begin()->second;
  // Both go on at their pace: the next byte, and the child's next line.
  EXPECT_TRUE(guest.waitForOutput("parent 1\r\n", 10s));
  EXPECT_TRUE(guest.waitForOutput("child 2\r\n", 10s));
  EXPECT_EQ(guest.errors(), "");
}

// Bytes taken from the queue while the parent sleeps after its first line, as a restore
// that loses queued data would leave it. (On the terminal the child is hung up when the
// parent, the session leader, ends; that it outlives the parent shows on a pipe above.)
struct LossCase {
  const char* name;
  size_t taken;
  std::string parentLines;  // everything the parent prints
  bool aborted;             // the assertion ends it; otherwise end of data does
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class PairDrainLoss : public GuestTestWithParam<LossCase> {};

TEST_P(PairDrainLoss, EndsAsTheStreamShows) {
  auto& guest = start("pair-drain", {.output = Output::Terminal});
  ASSERT_TRUE(guest.waitForOutput("parent 0\r\n", 10s));
  {
    peek::Borrowed readingEnd(guest.pid(), kReadingEnd);
    ASSERT_TRUE(readingEnd) << "cannot reach the parent's reading end";
    char taken[256];
    ASSERT_EQ(recv(readingEnd.fd(), taken, GetParam().taken, MSG_DONTWAIT),
              static_cast<ssize_t>(GetParam().taken));
  }
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  guest.readFor(50ms);
  EXPECT_EQ(parentLines(guest.output()), GetParam().parentLines);
  if (GetParam().aborted) {
    EXPECT_TRUE(status->signaled() && status->signal() == SIGABRT) << status->describe();
    EXPECT_TRUE(std::regex_match(guest.errors(), kAssertion));
  } else {
    EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << status->describe();
    EXPECT_TRUE(std::regex_match(guest.errors(), kReadFailed));
  }
}

INSTANTIATE_TEST_SUITE_P(Queue, PairDrainLoss,
                         testing::Values(LossCase{"OneByteLost", 1, "parent 0\r\nparent 2\r\n", true},
                                         LossCase{"RestLost", 255, "parent 0\r\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairDrain, ReturnsMinusOneWhenThePairCannotBeMade) {
  auto& guest = start("pair-drain", {.limits = {{RLIMIT_NOFILE, 4}}});
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(255), "socketpair(): Too many open files\n"));
  EXPECT_EQ(guest.output(), "");
  EXPECT_TRUE(guest.orphans().empty()) << "something was forked";
}

// RLIMIT_NPROC binds only an unprivileged user; one of its own, limited to 1 process,
// cannot fork.
TEST_F(PairDrain, LoneProcessTakesTheChildsRoleWhenForkFails) {
  const SpareUser user;
  auto& guest =
      start(user.guest("pair-drain"),
            {.output = Output::Terminal, .uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}});
  ASSERT_TRUE(guest.waitForOutput("child 1\r\n", 10s));
  EXPECT_EQ(guest.processes().size(), 1u);
  EXPECT_TRUE(extraFiles(guest.pid()).empty()) << "the lone process kept a descriptor on the pair";
  EXPECT_TRUE(guest.waitForOutput("child 2\r\n", 10s));
  EXPECT_EQ(guest.output(), "child 1\r\nchild 2\r\n");
  EXPECT_EQ(guest.errors(), "");
}

}  // namespace
