// atfork-echo, and atfork-thread beside it: the second must print exactly what the first
// prints under the same conditions, so every case here runs against both programs. The
// fork handlers' lines on each kind of output, the child's counter, the parent's report
// when the child ends, a refused fork, and the loader's error without the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "guest.hpp"
#include "guest_test.hpp"
#include "helpers/threads-atfork.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
using namespace suite::test;
using namespace threads_atfork;

constexpr char kError[] = "*** ERROR: child finished early.";

struct ChannelCase {
  const char* program;
  Output output;
  const char* newline;
  // The handlers print without flushing: on a pipe or a file "Before fork" is still
  // buffered when the process is copied and each process writes its copy, the parent's
  // lines only as it exits. On a terminal each line is written as its handler runs.
  bool buffered;
};

void PrintTo(const ChannelCase& c, std::ostream* out) {
  *out << c.program
       << (c.output == Output::Pipe   ? " on a pipe"
           : c.output == Output::File ? " on a file"
                                      : " on a terminal");
}

class AtforkChannels : public GuestTestWithParam<ChannelCase> {};

TEST_P(AtforkChannels, HandlerLinesCounterAndTheParentsReport) {
  const ChannelCase& c = GetParam();
  auto& guest = start(c.program, withLibrary({.output = c.output}));
  const std::string parentLine = std::string("After fork in parent") + c.newline;
  ASSERT_TRUE(guest.waitForOutput(item(1), 10s));
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0);

  // Stopped, the child writes no more items while its output so far is compared.
  kill(child, SIGSTOP);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'T'; }, 10s));
  guest.readFor(100ms);
  const std::string running = guest.output();
  std::string childPart = c.buffered ? running : without(running, parentLine);
  EXPECT_EQ(childPart, childOutput(childPart, c.newline));
  if (c.buffered) {
    EXPECT_EQ(running.find("After fork in parent"), std::string::npos);
  } else {
    EXPECT_NE(running.find(parentLine), std::string::npos);
  }

  kill(child, SIGKILL);
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitedWith(1));
  guest.readFor(100ms);
  const std::string parentPart = c.buffered ? std::string("Before fork\n") + parentLine + kError : kError;
  EXPECT_EQ(guest.output(), running + parentPart);
}

INSTANTIATE_TEST_SUITE_P(Outputs, AtforkChannels,
                         testing::Values(ChannelCase{"atfork-echo", Output::Pipe, "\n", true},
                                         ChannelCase{"atfork-echo", Output::File, "\n", true},
                                         ChannelCase{"atfork-echo", Output::Terminal, "\r\n", false},
                                         ChannelCase{"atfork-thread", Output::Pipe, "\n", true},
                                         ChannelCase{"atfork-thread", Output::File, "\n", true},
                                         ChannelCase{"atfork-thread", Output::Terminal, "\r\n", false}),
                         [](const auto& info) {
                           std::string name = info.param.program;
                           name += info.param.output == Output::Pipe   ? "_pipe"
                                   : info.param.output == Output::File ? "_file"
                                                                       : "_terminal";
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

class AtforkPrograms : public GuestTestWithParam<const char*> {};

// The items are four characters wide up to 99 and five from 100 on. sleep() is shortened
// (fast-sleep.so) so that a hundred items come in a moment; what is printed does not
// depend on the pace.
TEST_P(AtforkPrograms, ItemsWidenAtOneHundred) {
  auto& guest = start(GetParam(), withLibrary(fastSleep()));
  ASSERT_TRUE(guest.waitForOutput(item(101), 20s));
  EXPECT_NE(guest.output().find(" 98  99  100  101 "), std::string::npos);
  std::string upTo101 = guest.output().substr(0, guest.output().find(item(101)) + item(101).size());
  EXPECT_EQ(upTo101, childOutput(upTo101));
}

// Without the library's directory on the search path the loader refuses to start the
// program: main never runs, so nothing reaches standard output.
TEST_P(AtforkPrograms, WithoutTheLibraryOnTheSearchPathTheLoaderRefuses) {
  auto& guest = start(GetParam(), {.env = {{"LD_LIBRARY_PATH", std::nullopt}}});
  const std::string message = std::string(": error while loading shared libraries: lib") + GetParam() +
                              ".so: cannot open shared object file: No such file or directory\n";
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(127), testing::EndsWith(message)));
  EXPECT_EQ(guest.errors().find('\n'), guest.errors().size() - 1) << "more than one line";
  EXPECT_EQ(guest.output(), "");
}

// The program's name as a test name: "atfork-echo" gives "atfork_echo".
std::string programName(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, AtforkPrograms, testing::Values("atfork-echo", "atfork-thread"),
                         programName);

class AtforkRefusedFork : public GuestTestWithParam<const char*> {};

// RLIMIT_NPROC binds only an unprivileged user (one of its own: the limit counts every
// process of the user); at 1 the fork is refused. The process takes the parent's path:
// the prepare and parent handlers still run, the wait has no child and returns at once.
TEST_P(AtforkRefusedFork, TakesTheParentsPathAndReports) {
  const SpareUser user;
  auto& guest = start(
      user.guest(GetParam()),
      withLibrary({.uid = user.id(), .gid = user.id(), .limits = {{RLIMIT_NPROC, 1}}}, user.guestDir()));
  EXPECT_TRUE(endsAtOnce(guest, ExitStatus::exitedWith(1), ""));
  EXPECT_EQ(guest.output(), std::string("Before fork\nAfter fork in parent\n") + kError);
}

INSTANTIATE_TEST_SUITE_P(Programs, AtforkRefusedFork, testing::Values("atfork-echo", "atfork-thread"),
                         programName);

}  // namespace
