// atfork-echo, and atfork-thread beside it: the second must print exactly what the first
// prints under the same conditions, so every case here runs against both programs. The
// fork handlers' lines on each kind of output, the child's counter, the parent's report
// when the child ends, a refused fork, and the loader's error without the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "guest.hpp"
#include "helpers/threads-atfork.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;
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

class AtforkChannels : public testing::TestWithParam<ChannelCase> {};

TEST_P(AtforkChannels, HandlerLinesCounterAndTheParentsReport) {
  const ChannelCase& c = GetParam();
  auto guest = Guest::start(c.program, withLibrary({.output = c.output}));
  const std::string parentLine = std::string("After fork in parent") + c.newline;
  ASSERT_TRUE(guest.waitForOutput(item(1), 10s)) << guest.transcript();
  pid_t child = childOf(guest);
  ASSERT_GT(child, 0) << guest.transcript();

  // Stopped, the child writes no more items while its output so far is compared.
  kill(child, SIGSTOP);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(child) == 'T'; }, 10s)) << guest.transcript();
  guest.readFor(100ms);
  const std::string running = guest.output();
  std::string childPart = c.buffered ? running : without(running, parentLine);
  EXPECT_EQ(childPart, childOutput(childPart, c.newline)) << guest.transcript();
  if (c.buffered) {
    EXPECT_EQ(running.find("After fork in parent"), std::string::npos) << guest.transcript();
  } else {
    EXPECT_NE(running.find(parentLine), std::string::npos) << guest.transcript();
  }

  kill(child, SIGKILL);
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status) << guest.transcript();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << guest.transcript();
  guest.readFor(100ms);
  const std::string parentPart = c.buffered ? std::string("Before fork\n") + parentLine + kError : kError;
  EXPECT_EQ(guest.output(), running + parentPart) << guest.transcript();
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

class AtforkPrograms : public testing::TestWithParam<const char*> {};

// The items are four characters wide up to 99 and five from 100 on. sleep() is shortened
// (fast-sleep.so) so that a hundred items come in a moment; what is printed does not
// depend on the pace.
TEST_P(AtforkPrograms, ItemsWidenAtOneHundred) {
  auto guest = Guest::start(GetParam(),
                            withLibrary({.env = {{"LD_PRELOAD", helperBinary("fast-sleep.so").string()}}}));
  ASSERT_TRUE(guest.waitForOutput(item(101), 20s)) << guest.transcript();
  EXPECT_NE(guest.output().find(" 98  99  100  101 "), std::string::npos) << guest.transcript();
  std::string upTo101 = guest.output().substr(0, guest.output().find(item(101)) + item(101).size());
  EXPECT_EQ(upTo101, childOutput(upTo101)) << guest.transcript();
}

// Without the library's directory on the search path the loader refuses to start the
// program: main never runs, so nothing reaches standard output.
TEST_P(AtforkPrograms, WithoutTheLibraryOnTheSearchPathTheLoaderRefuses) {
  auto guest = Guest::start(GetParam(), {.env = {{"LD_LIBRARY_PATH", std::nullopt}}});
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status) << guest.transcript();
  guest.kill();
  EXPECT_EQ(*status, ExitStatus::exitedWith(127)) << guest.transcript();
  const std::string message = std::string(": error while loading shared libraries: lib") + GetParam() +
                              ".so: cannot open shared object file: No such file or directory\n";
  EXPECT_TRUE(guest.errors().ends_with(message)) << guest.transcript();
  EXPECT_EQ(guest.errors().find('\n'), guest.errors().size() - 1) << guest.transcript();
  EXPECT_EQ(guest.output(), "") << guest.transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, AtforkPrograms, testing::Values("atfork-echo", "atfork-thread"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

struct RefusedForkCase {
  const char* program;
  uid_t user;  // one of its own: RLIMIT_NPROC counts every process of the user
};

void PrintTo(const RefusedForkCase& c, std::ostream* out) { *out << c.program; }

class AtforkRefusedFork : public testing::TestWithParam<RefusedForkCase> {};

// RLIMIT_NPROC binds only an unprivileged user; at 1 the fork is refused. The process
// takes the parent's path: the prepare and parent handlers still run, the wait has no
// child and returns at once.
TEST_P(AtforkRefusedFork, TakesTheParentsPathAndReports) {
  const RefusedForkCase& c = GetParam();
  auto guest =
      Guest::start(c.program, withLibrary({.uid = c.user, .gid = c.user, .limits = {{RLIMIT_NPROC, 1}}}));
  auto status = guest.waitForExit(10s);
  ASSERT_TRUE(status) << guest.transcript();
  guest.kill();
  EXPECT_EQ(*status, ExitStatus::exitedWith(1)) << guest.transcript();
  EXPECT_EQ(guest.output(), std::string("Before fork\nAfter fork in parent\n") + kError)
      << guest.transcript();
  EXPECT_EQ(guest.errors(), "") << guest.transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, AtforkRefusedFork,
                         testing::Values(RefusedForkCase{"atfork-echo", 64602},
                                         RefusedForkCase{"atfork-thread", 64603}),
                         [](const auto& info) {
                           std::string name = info.param.program;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
