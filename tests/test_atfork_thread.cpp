// atfork-thread: the thread that the child handler starts, and the loader binding that
// makes it run the program's busy_loop. What the program prints is tested with
// atfork-echo's cases, which run against both programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "helpers/threads-atfork.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;
using namespace threads_atfork;

struct ThreadsCase {
  const char* program;
  size_t childThreads;
};

void PrintTo(const ThreadsCase& c, std::ostream* out) { *out << c.program; }

class AtforkThreads : public GuestTestWithParam<ThreadsCase> {};

// atfork-thread's child counts in one thread and sleeps in the other for its whole life;
// atfork-echo's child, and both parents, have one thread.
TEST_P(AtforkThreads, ChildKeepsItsThreads) {
  const ThreadsCase& c = GetParam();
  auto& guest = start(c.program, withLibrary());
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  for (int count : {0, 1, 2}) {
    ASSERT_TRUE(guest.waitForOutput(item(count), 10s));
    EXPECT_EQ(proc::threads(child).size(), c.childThreads) << "after item " << count;
    EXPECT_EQ(proc::threads(guest.pid()).size(), 1u) << "after item " << count;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, AtforkThreads,
                         testing::Values(ThreadsCase{"atfork-echo", 1}, ThreadsCase{"atfork-thread", 2}),
                         [](const auto& info) {
                           return info.param.childThreads == 1 ? "atfork_echo" : "atfork_thread";
                         });

using AtforkThread = GuestTest;

// The library takes busy_loop's address through the dynamic symbol lookup, and the
// program's own exported busy_loop comes first: the loader's binding trace shows the
// library's reference bound to the program, never to the library itself.
TEST_F(AtforkThread, LibrarysBusyLoopBindsToTheProgram) {
  auto& guest = start("atfork-thread", withLibrary({.env = {{"LD_DEBUG", "bindings"}}}));
  const std::regex toProgram(
      "binding file [^\n]*/libatfork-thread\\.so \\[0\\] to [^\n]*/atfork-thread \\[0\\]: normal symbol "
      "`busy_loop'");
  ASSERT_TRUE(guest.waitUntil([&] { return std::regex_search(guest.errors(), toProgram); }, 10s));
  const std::regex toLibrary("to [^\n]*/libatfork-thread\\.so \\[0\\]: normal symbol `busy_loop'");
  EXPECT_FALSE(std::regex_search(guest.errors(), toLibrary));
  EXPECT_TRUE(guest.waitForOutput(item(0), 10s));
}

// RLIMIT_NPROC binds only an unprivileged user; at 2 the parent and the child fit and the
// sleeping thread does not. The refusal is not reported: the child counts alone.
TEST_F(AtforkThread, RefusedThreadLeavesTheOutputUnchanged) {
  const SpareUser user;
  auto& guest = start(
      user.guest("atfork-thread"),
      withLibrary({.uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 2}}}, user.guestDir()));
  ASSERT_TRUE(guest.waitForOutput(item(1), 10s));
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);
  EXPECT_EQ(proc::threads(child).size(), 1u);
  std::string output = guest.output();
  EXPECT_EQ(output, childOutput(output));
  EXPECT_EQ(guest.errors(), "");
}

}  // namespace
