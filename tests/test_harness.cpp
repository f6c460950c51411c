// The harness where it is subtle: everything a guest leaves behind is found and killed,
// deadlines hold, statuses are decoded, and the namespaces are what they claim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "guest.hpp"
#include "procfs.hpp"

namespace {

using namespace suite;

Guest shell(const std::string& script, Options options = {}) {
  options.args = {"-c", script};
  return Guest::start("/bin/sh", std::move(options));
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Harness, KillsReparentedChildren) {
  // The subshell ends at once, so its background sleep is re-parented.
  auto guest = shell("(sleep 1000 &); echo ready; exec sleep 1000");
  ASSERT_TRUE(guest.waitForOutput("ready", 5s)) << guest.transcript();
  std::vector<pid_t> pids;
  ASSERT_TRUE(guest.waitUntil([&] { return (pids = guest.processes()).size() == 2; }, 5s))
      << pids.size() << " processes";
  EXPECT_EQ(pids.front(), guest.pid());
  guest.kill();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid << " outlived kill()";
}

TEST(Harness, ReportsOrphansAsTheyAreReaped) {
  auto guest = shell("(sleep 0.2; exit 3) & exit 0");
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 5s)) << guest.transcript();
  EXPECT_EQ(guest.exitStatus(), ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(3));
}

TEST(Harness, EverythingDiesWithTheStartingProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The starter leaves its temporary directories behind: give it a place of its own.
  char scratch[] = "/tmp/harness-starter-XXXXXX";
  ASSERT_TRUE(mkdtemp(scratch));
  pid_t starter = fork();
  if (starter == 0) {
    setenv("TMPDIR", scratch, 1);
    auto guest = shell("exec sleep 1000");
    pid_t pid = guest.pid();
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);  // no destructor runs
  }
  close(fds[1]);
  pid_t pid = 0;
  ASSERT_EQ(read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  close(fds[0]);
  waitpid(starter, nullptr, 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!gone(pid) && std::chrono::steady_clock::now() < deadline) usleep(10000);
  EXPECT_TRUE(gone(pid)) << "guest " << pid << " outlived the process that started it";
  std::filesystem::remove_all(scratch);
}

TEST(Harness, WaitsGiveUpAtTheirDeadline) {
  auto guest = shell("exec sleep 1000");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(guest.waitForOutput("never", 300ms));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(guest.waitForExit(100ms));
}

struct StatusCase {
  const char* script;
  ExitStatus expected;
  const char* described;
};

class HarnessStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(HarnessStatus, DecodesTheWaitStatus) {
  auto guest = shell(GetParam().script);
  auto status = guest.waitForExit(5s);
  ASSERT_TRUE(status) << guest.transcript();
  EXPECT_EQ(*status, GetParam().expected) << status->describe();
  EXPECT_EQ(status->describe(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HarnessStatus,
    testing::Values(StatusCase{"exit 0", ExitStatus::exitedWith(0), "exited with status 0"},
                    StatusCase{"exit 255", ExitStatus::exitedWith(255), "exited with status 255"},
                    StatusCase{"kill -TERM $$", ExitStatus::killedBy(SIGTERM), "killed by SIGTERM"}));

TEST(Harness, SeparatesOrMergesStandardError) {
  auto apart = shell("echo out; echo err >&2");
  ASSERT_TRUE(apart.waitForExit(5s));
  apart.readFor(20ms);
  EXPECT_EQ(apart.output(), "out\n");
  EXPECT_EQ(apart.errors(), "err\n");

  auto merged = shell("echo out; echo err >&2", {.errors = Errors::SameAsOutput});
  ASSERT_TRUE(merged.waitForOutput("err\n", 5s)) << merged.transcript();
  EXPECT_EQ(merged.output(), "out\nerr\n");
}

struct ChannelCase {
  Output output;
  const char* expected;
};

class HarnessChannel : public testing::TestWithParam<ChannelCase> {};

TEST_P(HarnessChannel, GivesTheGuestTheChannelAsked) {
  auto guest =
      shell("if test -t 1; then echo terminal; elif test -p /dev/stdout; then echo pipe; else echo file; fi",
            {.output = GetParam().output});
  EXPECT_TRUE(guest.waitForOutput(GetParam().expected, 5s)) << guest.transcript();
}

INSTANTIATE_TEST_SUITE_P(Channels, HarnessChannel,
                         testing::Values(ChannelCase{Output::Pipe, "pipe\n"},
                                         ChannelCase{Output::File, "file\n"},
                                         ChannelCase{Output::Terminal, "terminal\r\n"}));

TEST(Harness, OutputFileIsOpenedForAppending) {
  auto guest = shell("exec sleep 1000", {.output = Output::File});
  auto info = proc::readText("/proc/" + std::to_string(guest.pid()) + "/fdinfo/1");
  ASSERT_TRUE(info);
  unsigned flags = 0;
  sscanf(info->c_str() + info->find("flags:"), "flags: %o", &flags);
  EXPECT_TRUE(flags & O_APPEND) << *info;
}

TEST(Harness, PrivateIpcNamespaceIsTheGuestsOwn) {
  auto shared = shell("exec sleep 1000");
  auto own = shell("exec sleep 1000", {.privateIpc = true});
  auto ns = [](pid_t pid) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/ipc");
  };
  EXPECT_EQ(ns(shared.pid()), ns(getpid()));
  EXPECT_NE(ns(own.pid()), ns(getpid()));
}

TEST(Harness, HiddenProcIsEmptyForTheGuestOnly) {
  auto guest = shell("ls /proc | wc -l", {.hideProc = true});
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "0\n");
  EXPECT_TRUE(std::filesystem::exists("/proc/self/maps"));
}

TEST(Harness, StartsInAFreshWorkingDirectoryAndRemovesIt) {
  auto guest = shell("pwd; ls -A | wc -l; exec sleep 1000");
  std::filesystem::path dir = guest.workdir();
  ASSERT_TRUE(guest.waitForOutput("\n0\n", 5s)) << guest.transcript();
  EXPECT_EQ(guest.output(), dir.string() + "\n0\n");
  guest.kill();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// What the guest's environment carries (a preload, loader tracing) must not act on the
// init that starts it: only the guest's own output may reach its channels.
TEST(Harness, GuestEnvironmentReachesTheGuestOnly) {
  auto guest =
      shell("echo $MARK", {.env = {{"MARK", "here"}, {"LD_DEBUG", "files"}, {"LD_PRELOAD", std::nullopt}}});
  ASSERT_TRUE(guest.waitForExit(5s)) << guest.transcript();
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "here\n");
  EXPECT_EQ(guest.errors().find("guest-init"), std::string::npos) << guest.transcript();
  EXPECT_NE(guest.errors().find("/bin/sh"), std::string::npos) << guest.transcript();
}

TEST(Harness, RefusesAProgramThatCannotRun) {
  EXPECT_THROW(Guest::start("/nonexistent/program"), std::runtime_error);
  EXPECT_THROW(Guest::start("/bin/sh", {.workdir = "/nonexistent"}), std::runtime_error);
}

TEST(Harness, RunsAsAnotherUserWithLimits) {
  auto guest = shell("id -u; ulimit -n", {.uid = 65534, .gid = 65534, .limits = {{RLIMIT_NOFILE, 17}}});
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "65534\n17\n");
}

}  // namespace
