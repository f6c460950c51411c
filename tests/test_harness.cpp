// The harness where it is subtle: everything a guest leaves behind is found and killed,
// deadlines hold however fast a guest writes, what is kept of its output is bounded,
// statuses are decoded, the namespaces are what they claim, and no temporary directory
// outlives the process that made it for longer than the next sweep.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "guest.hpp"
#include "guest_test.hpp"
#include "init/protocol.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"
#include "still_tree.hpp"

namespace {

using namespace suite;
using namespace suite::test;

Guest shell(const std::string& script, Options options = {}) {
  options.args = {"-c", script};
  return Guest::start("/bin/sh", std::move(options));
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The guests a test starts are handed to the fixture, which shows their transcripts once
// when the test fails; a test that kills one itself may: it is killed again at the end.
using Harness = GuestTest;

TEST_F(Harness, KillsReparentedChildren) {
  // The subshell ends at once, so its background sleep is re-parented.
  auto& guest = watch(shell("(sleep 1000 &); echo ready; exec sleep 1000"));
  ASSERT_TRUE(guest.waitForOutput("ready", 5s));
  std::vector<pid_t> pids;
  ASSERT_TRUE(guest.waitUntil([&] { return (pids = guest.processes()).size() == 2; }, 5s))
      << pids.size() << " processes";
  EXPECT_EQ(pids.front(), guest.pid());
  guest.kill();
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid << " outlived kill()";
}

TEST_F(Harness, ReportsOrphansAsTheyAreReaped) {
  auto& guest = watch(shell("(sleep 0.2; exit 3) & exit 0"));
  ASSERT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 5s)) << "no orphan was reported";
  EXPECT_EQ(guest.exitStatus(), ExitStatus::exitedWith(0));
  EXPECT_EQ(guest.orphans().front().status, ExitStatus::exitedWith(3));
}

// The guest dies with the process that started it, and the directory the starter leaves
// behind is removed by the next sweep.
TEST_F(Harness, EverythingDiesWithTheStartingProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The starter leaves its temporary directories behind: give it a place of its own.
  OwnedDir scratch = makeOwnedTempDir("harness-starter");
  pid_t starter = fork();
  if (starter == 0) {
    setenv("TMPDIR", scratch.path().c_str(), 1);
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
  EXPECT_FALSE(std::filesystem::is_empty(scratch.path())) << "the starter left no directory to sweep";
  sweepOwnedDirs(scratch.path(), "guest");
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "the dead starter's directory was not swept";
}

// A process that makes an owned directory of stem "guest" in `parent` and tells its path;
// it then ends at once, or (`stays`) when end() is called, without removing it either way,
// as a process that is killed does.
class Owner {
 public:
  Owner(const std::filesystem::path& parent, bool stays) {
    int told[2];
    if (pipe(told) != 0 || pipe(hold_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(told[0]);
      close(hold_[1]);
      OwnedDir dir = OwnedDir::make(parent, "guest");
      (void)!write(told[1], dir.path().c_str(), dir.path().string().size());
      close(told[1]);
      char byte;
      if (stays) (void)!read(hold_[0], &byte, 1);
      _exit(0);  // no destructor runs: the directory stays
    }
    close(told[1]);
    close(hold_[0]);
    char path[4096];
    ssize_t n = read(told[0], path, sizeof path);
    close(told[0]);
    if (n > 0) dir = std::string(path, static_cast<size_t>(n));
  }
  ~Owner() { end(); }
  // Lets the owner end, and waits for it.
  void end() {
    if (pid_ <= 0) return;
    close(hold_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::filesystem::path dir;

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
};

TEST(OwnedDirs, TheSweepRemovesThoseWhoseOwnersAreGoneOnly) {
  OwnedDir parent = makeOwnedTempDir("harness-sweep");
  Owner dead(parent.path(), false);
  Owner live(parent.path(), true);
  dead.end();
  ASSERT_FALSE(dead.dir.empty());
  ASSERT_FALSE(live.dir.empty());
  EXPECT_THAT(dead.dir.filename().string(), testing::StartsWith("guest-"));
  // Not of the stem, or not as an owned directory is named: never swept.
  const std::vector<std::filesystem::path> others = {parent.path() / "guest-notes",
                                                     parent.path() / "guest-driver-12-abcdef"};
  for (const auto& other : others) std::filesystem::create_directory(other);

  EXPECT_EQ(sweepOwnedDirs(parent.path(), "guest"), std::vector{dead.dir});
  EXPECT_FALSE(std::filesystem::exists(dead.dir)) << "the directory of an owner gone is left";
  EXPECT_TRUE(std::filesystem::exists(live.dir)) << "the directory of a live owner was removed";
  for (const auto& other : others) EXPECT_TRUE(std::filesystem::exists(other)) << other << " was removed";

  live.end();
  EXPECT_EQ(sweepOwnedDirs(parent.path(), "guest"), std::vector{live.dir}) << "once its owner has ended";
}

// guest-init, pid 1 of a namespace of the test's own, its reports on a pipe: once the
// pipe's read end is closed (the harness is gone, however it ended), the init ends, and
// with it every process of its namespace.
TEST_F(Harness, InitEndsItsNamespaceWhenNobodyReadsItsReports) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  int report[2];
  int startError[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(startError, O_CLOEXEC), 0);
  init::InitPlan plan{.workdir = "/", .program = "/bin/sleep", .argv = {"sleep", "600"}};
  std::vector<std::string> args = plan.toArgs();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string initPath = helperBinary("guest-init").string();
  char* noEnvironment[] = {nullptr};
  pid_t init = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (init == 0) {
    int null = open("/dev/null", O_RDWR);
    int reportEnd = fcntl(report[1], F_DUPFD, 10);
    int errorEnd = fcntl(startError[1], F_DUPFD, 10);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    dup2(reportEnd, init::kReportFd);
    dup2(errorEnd, init::kStartErrorFd);
    dup2(null, init::kEnvironmentFd);  // an empty environment
    execve(initPath.c_str(), argv.data(), noEnvironment);
    _exit(127);
  }
  ASSERT_GT(init, 0) << strerror(errno);
  close(report[1]);
  close(startError[1]);
  init::Report started{};
  ASSERT_EQ(read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  close(startError[0]);
  std::vector<pid_t> guest = proc::childrenOf(init);
  ASSERT_EQ(guest.size(), 1u) << "the guest is not the init's child";
  close(report[0]);

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t ended = 0;
  while ((ended = waitpid(init, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  if (ended == 0) {
    kill(init, SIGKILL);
    waitpid(init, &status, 0);
  }
  EXPECT_EQ(ended, init) << "the init went on without a reader";
  EXPECT_EQ(ExitStatus{status}, ExitStatus::exitedWith(0)) << ExitStatus{status}.describe();
  EXPECT_TRUE(gone(guest[0])) << "the guest outlived its namespace's init";
}

// Once the main process has ended and the init has reaped it, its pid may go to another
// process: signal() must not reach that one. Run in a PID namespace of the test's own,
// where the pid can be handed to a process of the test's on purpose.
TEST_F(Harness, SignalReachesNoProcessThatTookTheMainPid) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  pid_t outer = static_cast<pid_t>(
      syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (outer == 0) {
    // Pid 1 here, with a /proc of this namespace: 0 the victim lived, 1 it was killed,
    // 2 the set-up failed, 3 the pid could not be handed on.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      _exit(2);
    int code = 2;
    try {
      auto guest = shell("exit 0");
      if (!guest.waitForExit(10s)) _exit(2);
      pid_t taken = guest.pid();
      std::ofstream("/proc/sys/kernel/ns_last_pid") << taken - 1;
      pid_t victim = fork();
      if (victim == 0) {
        pause();
        _exit(0);
      }
      if (victim != taken) {
        code = 3;
      } else {
        guest.signal(SIGKILL);
        usleep(200000);
        code = waitpid(victim, nullptr, WNOHANG) == 0 ? 0 : 1;
      }
      kill(victim, SIGKILL);
      waitpid(victim, nullptr, 0);
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  ASSERT_GT(outer, 0) << strerror(errno);
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (ExitStatus{status} == ExitStatus::exitedWith(3)) GTEST_SKIP() << "the pid went to another process";
  EXPECT_EQ(ExitStatus{status}, ExitStatus::exitedWith(0))
      << (ExitStatus{status} == ExitStatus::exitedWith(1) ? "the process that took the pid was killed"
                                                          : ExitStatus{status}.describe());
}

TEST_F(Harness, WaitsGiveUpAtTheirDeadline) {
  auto& guest = watch(shell("exec sleep 1000"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(guest.waitForOutput("never", 300ms));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(guest.waitForExit(100ms));
}

// A guest that writes faster than this side reads: a wait still ends at its deadline,
// what is kept stays within the limit, and at the limit the guest is held up by its full
// channel (pipe, terminal) or, on a file, which cannot hold it up, killed.
struct FastWriterCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  Output output;
};

void PrintTo(const FastWriterCase& c, std::ostream* os) { *os << c.name; }

using HarnessFastWriter = GuestTestWithParam<FastWriterCase>;

constexpr std::size_t kSmallLimit = 256 * 1024;

TEST_P(HarnessFastWriter, KeepsTheDeadlineAndTheLimit) {
  const FastWriterCase& c = GetParam();
  auto& guest = start(c.program, {.args = c.args, .output = c.output, .outputLimit = kSmallLimit});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(guest.waitForOutput("never written", 300ms));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_LT(took, 1500ms) << "a wait of 300 ms took " << took.count() << " ms";
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= kSmallLimit; }, 10s))
      << "the limit was not reached";
  guest.readFor(100ms);
  EXPECT_EQ(guest.output().size(), kSmallLimit) << "more is kept than the limit";
  EXPECT_THAT(guest.transcript(),
              testing::HasSubstr("standard output reached the limit of 262144 bytes kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, HarnessFastWriter,
    testing::Values(FastWriterCase{"TickFastOnAPipe", suiteBinary("tick-fast"), {}, Output::Pipe},
                    FastWriterCase{"TickFastOnATerminal", suiteBinary("tick-fast"), {}, Output::Terminal},
                    FastWriterCase{"TickFastOnAFile", suiteBinary("tick-fast"), {}, Output::File},
                    // A gigabyte more at each step, all of it a hole: no read keeps up.
                    FastWriterCase{"AFileGrowingFasterThanAnyRead",
                                   "/bin/sh",
                                   {"-c", "while :; do truncate -s +1G /dev/stdout; done"},
                                   Output::File}),
    [](const auto& info) { return std::string(info.param.name); });

// At the limit a pipe or terminal is no longer read, so the writer stops, until output
// is taken; then it goes on.
class HarnessHeldWriter : public GuestTestWithParam<Output> {};

TEST_P(HarnessHeldWriter, StopsAtTheLimitUntilOutputIsTaken) {
  auto& guest = start("tick-fast", {.output = GetParam(), .outputLimit = kSmallLimit});
  ASSERT_TRUE(guest.waitUntil([&] { return guest.output().size() >= kSmallLimit; }, 10s))
      << "the limit was not reached";
  guest.readFor(200ms);  // its channel fills
  const long held = writesOf(guest.pid()).bytes;
  guest.readFor(300ms);
  EXPECT_EQ(writesOf(guest.pid()).bytes, held) << "the guest went on writing past the limit";
  EXPECT_THAT(guest.transcript(),
              testing::HasSubstr(GetParam() == Output::Terminal ? "held up once its terminal is full"
                                                                : "held up once its pipe is full"));
  guest.takeOutput();
  EXPECT_TRUE(guest.waitUntil([&] { return writesOf(guest.pid()).bytes > held; }, 5s))
      << "the guest did not go on once its output was taken";
  EXPECT_LE(guest.output().size(), kSmallLimit);
}

INSTANTIATE_TEST_SUITE_P(Channels, HarnessHeldWriter, testing::Values(Output::Pipe, Output::Terminal),
                         [](const auto& info) { return info.param == Output::Pipe ? "Pipe" : "Terminal"; });

// A file cannot hold its writer up: at the limit every process of the guest is killed,
// those it forked included, and the transcript says so.
using HarnessFileWriter = GuestTest;

TEST_F(HarnessFileWriter, IsKilledAtTheLimitWithWhatItForked) {
  auto& guest = start("/bin/sh", {.args = {"-c", "(exec tick-fast) & exec tick-fast"},
                                  .env = {{"PATH", guestDir().string()}},
                                  .output = Output::File,
                                  .outputLimit = kSmallLimit});
  EXPECT_EQ(guest.waitForExit(10s), ExitStatus::killedBy(SIGKILL));
  EXPECT_TRUE(guest.waitUntil([&] { return guest.processes().empty(); }, 5s))
      << guest.processes().size() << " processes left";
  EXPECT_THAT(
      guest.transcript(),
      testing::HasSubstr("a file cannot hold its writer up, so every process of the guest was killed"));
}

struct StatusCase {
  const char* script;
  ExitStatus expected;
  const char* described;
};

using HarnessStatus = GuestTestWithParam<StatusCase>;

TEST_P(HarnessStatus, DecodesTheWaitStatus) {
  auto& guest = watch(shell(GetParam().script));
  auto status = guest.waitForExit(5s);
  ASSERT_TRUE(status) << "still running after 5 s";
  EXPECT_EQ(*status, GetParam().expected) << status->describe();
  EXPECT_EQ(status->describe(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HarnessStatus,
    testing::Values(StatusCase{"exit 0", ExitStatus::exitedWith(0), "exited with status 0"},
                    StatusCase{"exit 255", ExitStatus::exitedWith(255), "exited with status 255"},
                    StatusCase{"kill -TERM $$", ExitStatus::killedBy(SIGTERM), "killed by SIGTERM"}));

TEST_F(Harness, SeparatesOrMergesStandardError) {
  auto& apart = watch(shell("echo out; echo err >&2"));
  ASSERT_TRUE(apart.waitForExit(5s));
  apart.readFor(20ms);
  EXPECT_EQ(apart.output(), "out\n");
  EXPECT_EQ(apart.errors(), "err\n");

  auto& merged = watch(shell("echo out; echo err >&2", {.errors = Errors::SameAsOutput}));
  ASSERT_TRUE(merged.waitForOutput("err\n", 5s));
  EXPECT_EQ(merged.output(), "out\nerr\n");
}

struct ChannelCase {
  Output output;
  const char* expected;
};

using HarnessChannel = GuestTestWithParam<ChannelCase>;

TEST_P(HarnessChannel, GivesTheGuestTheChannelAsked) {
  auto& guest = watch(
      shell("if test -t 1; then echo terminal; elif test -p /dev/stdout; then echo pipe; else echo file; fi",
            {.output = GetParam().output}));
  EXPECT_TRUE(guest.waitForOutput(GetParam().expected, 5s));
}

INSTANTIATE_TEST_SUITE_P(Channels, HarnessChannel,
                         testing::Values(ChannelCase{Output::Pipe, "pipe\n"},
                                         ChannelCase{Output::File, "file\n"},
                                         ChannelCase{Output::Terminal, "terminal\r\n"}));

TEST_F(Harness, OutputFileIsOpenedForAppending) {
  auto& guest = watch(shell("exec sleep 1000", {.output = Output::File}));
  auto info = proc::readText("/proc/" + std::to_string(guest.pid()) + "/fdinfo/1");
  ASSERT_TRUE(info);
  unsigned flags = 0;
  sscanf(info->c_str() + info->find("flags:"), "flags: %o", &flags);
  EXPECT_TRUE(flags & O_APPEND) << *info;
}

TEST_F(Harness, PrivateIpcNamespaceIsTheGuestsOwn) {
  auto& shared = watch(shell("exec sleep 1000"));
  auto& own = watch(shell("exec sleep 1000", {.privateIpc = true}));
  auto ns = [](pid_t pid) {
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/ipc");
  };
  EXPECT_EQ(ns(shared.pid()), ns(getpid()));
  EXPECT_NE(ns(own.pid()), ns(getpid()));
}

TEST_F(Harness, HiddenProcIsEmptyForTheGuestOnly) {
  auto& guest = watch(shell("ls /proc | wc -l", {.hideProc = true}));
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "0\n");
  EXPECT_TRUE(std::filesystem::exists("/proc/self/maps"));
}

TEST_F(Harness, StartsInAFreshWorkingDirectoryAndRemovesIt) {
  auto& guest = watch(shell("pwd; ls -A | wc -l; exec sleep 1000"));
  std::filesystem::path dir = guest.workdir();
  ASSERT_TRUE(guest.waitForOutput("\n0\n", 5s));
  EXPECT_EQ(guest.output(), dir.string() + "\n0\n");
  guest.kill();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// What the guest's environment carries (a preload, loader tracing) must not act on the
// init that starts it: only the guest's own output may reach its channels.
TEST_F(Harness, GuestEnvironmentReachesTheGuestOnly) {
  auto& guest = watch(
      shell("echo $MARK", {.env = {{"MARK", "here"}, {"LD_DEBUG", "files"}, {"LD_PRELOAD", std::nullopt}}}));
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "here\n");
  EXPECT_EQ(guest.errors().find("guest-init"), std::string::npos) << "the init's own loading was traced";
  EXPECT_NE(guest.errors().find("/bin/sh"), std::string::npos) << "the guest's loading was not traced";
}

// The guest's environment is readable by its owner only, as any process's is: it is not
// on the init's command line, which every user can read.
TEST_F(Harness, GuestEnvironmentIsNotOnTheInitsCommandLine) {
  auto& guest = watch(shell("echo $MARK; sleep 5", {.env = {{"MARK", "not-for-every-eye"}}}));
  ASSERT_TRUE(guest.waitForOutput("not-for-every-eye\n", 5s));
  auto cmdline = proc::readText("/proc/" + std::to_string(guest.initPid()) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->find("not-for-every-eye"), std::string::npos) << *cmdline;
}

TEST_F(Harness, RefusesAProgramThatCannotRun) {
  EXPECT_THROW(Guest::start("/nonexistent/program"), std::runtime_error);
  EXPECT_THROW(Guest::start("/bin/sh", {.workdir = "/nonexistent"}), std::runtime_error);
}

TEST_F(Harness, RunsAsAnotherUserWithLimits) {
  auto& guest =
      watch(shell("id -u; ulimit -n", {.uid = 65534, .gid = 65534, .limits = {{RLIMIT_NOFILE, 17}}}));
  ASSERT_TRUE(guest.waitForExit(5s));
  guest.readFor(20ms);
  EXPECT_EQ(guest.output(), "65534\n17\n");
}

// Started held before its exec, the guest runs nothing of its program until resumed, then
// it runs as any guest does.
TEST_F(Harness, StopsAtStartUntilResumed) {
  auto& guest = start("/bin/sh", {.args = {"-c", "echo started"}, .stopAtStart = true});
  EXPECT_FALSE(guest.waitForOutput("started", 200ms)) << "it ran before it was resumed";
  guest.resume();
  EXPECT_TRUE(guest.waitForOutput("started", 10s));
  EXPECT_EQ(guest.waitForExit(10s), ExitStatus::exitedWith(0));
}

// A stopped process seized for a reading goes back into its stop when let go, which takes
// it a turn on a processor: let go, it is read stopped, as it was, however long that turn
// is in coming. (Here it comes only once the releaser waits: the process runs on the
// test's processor alone, and only when nothing else would.)
TEST_F(Harness, AStoppedProcessHeldStillIsLetGoStopped) {
  if (auto why = Freezer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto& guest = watch(shell("echo ready; exec sleep 1000", {.freezer = true}));
  ASSERT_TRUE(guest.waitForOutput("ready", 5s));
  const pid_t pid = guest.pid();
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{mine};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ASSERT_EQ(sched_setaffinity(pid, sizeof one, &one), 0);
  sched_param idle{};
  ASSERT_EQ(sched_setscheduler(pid, SCHED_IDLE, &idle), 0);
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(guest.waitUntil([&] { return proc::state(pid).value_or('T') == 'T'; }, 10s));
  {
    auto still = StillTree::hold(*guest.freezer(), {pid}, 5s);
    ASSERT_TRUE(still) << "the stopped process was not held";
  }
  EXPECT_EQ(proc::state(pid).value_or('?'), 'T') << "let go, it was not stopped";
  guest.freezer()->thaw();
}

// What the harness writes, guest-init reads back: empty words and words with spaces stay
// where they were, and a list cut short or run on is refused rather than read as
// something else. The environment is not among the arguments, which every user can read.
TEST_F(Harness, InitReadsTheArgumentsTheHarnessWrites) {
  init::InitPlan plan{.workdir = "/work dir",
                      .terminal = true,
                      .stopBeforeExec = true,
                      .uid = 65534,
                      .gid = std::nullopt,
                      .limits = {{RLIMIT_NOFILE, 17}, {RLIMIT_CORE, RLIM_INFINITY}},
                      .program = "/bin/program",
                      .argv = {"name", "", "two words"},
                      .env = {"A=1", "EMPTY="}};
  const std::vector<std::string> args = plan.toArgs();
  std::vector<std::string> copy;  // what the view points into
  std::vector<char*> pointers;
  auto parse = [&](std::size_t words, init::InitPlanView& view) {
    copy.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(words));
    pointers.clear();
    for (auto& word : copy) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return init::InitPlanView::parse(static_cast<int>(words), pointers.data(), view);
  };
  init::InitPlanView view;
  ASSERT_TRUE(parse(args.size(), view));
  EXPECT_STREQ(view.workdir, "/work dir");
  EXPECT_TRUE(view.terminal);
  EXPECT_TRUE(view.stopBeforeExec);
  EXPECT_TRUE(view.setUid && view.uid == 65534) << view.setUid << " " << view.uid;
  EXPECT_FALSE(view.setGid);
  ASSERT_EQ(view.limitCount, 2);
  EXPECT_TRUE(view.limits[0].resource == RLIMIT_NOFILE && view.limits[0].value == 17);
  EXPECT_TRUE(view.limits[1].resource == RLIMIT_CORE && view.limits[1].value == RLIM_INFINITY);
  EXPECT_STREQ(view.program, "/bin/program");
  std::vector<std::string> argv;
  for (char** a = view.argv; *a; ++a) argv.push_back(*a);
  EXPECT_EQ(argv, plan.argv);
  for (const auto& word : args)
    EXPECT_EQ(word.find("A=1"), std::string::npos) << "the environment in the arguments";
  EXPECT_EQ(plan.environmentBlock(), std::string("A=1\0EMPTY=\0", 11));

  for (std::size_t words = 1; words < args.size(); ++words) {
    EXPECT_FALSE(parse(words, view)) << "read a list cut to " << words << " words";
  }
  auto runOn = args;
  runOn.push_back("B=2");
  copy = runOn;
  pointers.clear();
  for (auto& word : copy) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  EXPECT_FALSE(init::InitPlanView::parse(static_cast<int>(copy.size()), pointers.data(), view))
      << "read words after the end of the list";
}

// A start that fails says which step failed and why, and leaves nothing behind: no
// descriptor, no temporary directory, no unreaped init.
struct StartFailureCase {
  const char* name;
  const char* program;
  Options options;
  const char* reason;
  int spareFds = 0;  // > 0: this process may open only so many more descriptors
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class HarnessStartFailure : public testing::TestWithParam<StartFailureCase> {
 protected:
  void SetUp() override {
    if (const char* old = getenv("TMPDIR")) oldTmp_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  static int openFiles() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  }
  // Lets this process open exactly `spare` more descriptors; returns the limit before.
  static rlimit allowMoreFiles(int spare) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> probes;
    for (int i = 0; i < spare; ++i) probes.push_back(dup(0));
    int highest = *std::max_element(probes.begin(), probes.end());
    for (int fd : probes) close(fd);
    rlimit tight{static_cast<rlim_t>(highest + 1), old.rlim_max};
    setrlimit(RLIMIT_NOFILE, &tight);
    return old;
  }

  OwnedDir owned_ = makeOwnedTempDir("harness-start");
  std::filesystem::path tmp_ = owned_.path();
  std::optional<std::string> oldTmp_;
};

TEST_P(HarnessStartFailure, NamesTheFailedStepAndLeavesNothing) {
  const StartFailureCase& c = GetParam();
  const int filesBefore = openFiles();
  std::string message = "(nothing thrown)";
  std::optional<rlimit> restore;
  if (c.spareFds > 0) restore = allowMoreFiles(c.spareFds);
  try {
    auto guest = Guest::start(c.program, c.options);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  if (restore) setrlimit(RLIMIT_NOFILE, &*restore);
  EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  EXPECT_EQ(openFiles(), filesBefore) << "descriptors left open";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "temporary directories left in " << tmp_;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG | __WALL), -1) << "a child of this process is left";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HarnessStartFailure,
    testing::Values(
        // Opened here before the clone, then again inside the new mount namespace, where
        // /proc is empty.
        StartFailureCase{
            "InputGoneInsideTheMountNamespace",
            "/bin/sh",
            {.stdinPath = "/proc/version", .hideProc = true},
            "cannot set up the guest's init for /bin/sh: open /proc/version: No such file or directory"},
        StartFailureCase{"InputMissing",
                         "/bin/sh",
                         {.stdinPath = "/nonexistent/input"},
                         "open /nonexistent/input: No such file or directory"},
        StartFailureCase{"WorkdirMissing",
                         "/bin/sh",
                         {.workdir = "/nonexistent"},
                         "cannot start /bin/sh: chdir /nonexistent: No such file or directory"},
        // No one may raise the number of open files beyond the system's most.
        StartFailureCase{"LimitBeyondTheSystemsMost",
                         "/bin/sh",
                         {.limits = {{RLIMIT_NOFILE, RLIM_INFINITY}}},
                         "cannot start /bin/sh: setrlimit: Operation not permitted"},
        StartFailureCase{"DirectoryForAProgram", "/", {}, "cannot start /: execve: Permission denied"},
        // The lock of the guest's directory, standard input and the output pipe open, the
        // pipe for the errors cannot.
        StartFailureCase{"DescriptorsRunOut", "/bin/sh", {}, "pipe2: Too many open files", 4}),
    [](const testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

// Starts a process in the guest's PID namespace from outside, as a restore into the same
// namespace does, and leaves it to the init: the first process inside forks it and ends.
// With `nspid` it gets that pid inside the namespace. Once the init's, it exits with
// what `body` returns. Returns when the first process inside has ended.
template <typename Body>
void leaveToInit(const Guest& guest, pid_t nspid, Body body) {
  int ns = open(("/proc/" + std::to_string(guest.initPid()) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0) << strerror(errno);
  pid_t outer = fork();
  if (outer == 0) {
    if (setns(ns, CLONE_NEWPID) != 0) _exit(2);
    pid_t inside = fork();
    if (inside == 0) {
      if (nspid > 0) {
        int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
        std::string text = std::to_string(nspid - 1);
        if (last < 0 || write(last, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
        close(last);
      }
      pid_t parent = getpid();
      pid_t left = fork();
      if (left == 0) {
        while (getppid() == parent) usleep(1000);
        _exit(body());
      }
      _exit(left < 0 ? 4 : nspid > 0 && left != nspid ? 5 : 0);
    }
    int status = 0;
    while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(inside < 0 ? 4 : WIFEXITED(status) ? WEXITSTATUS(status) : 6);
  }
  close(ns);
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(status, 0) << "entering the namespace failed: " << ExitStatus{status}.describe();
}

// Once its children are gone, the init still reaps and reports what enters its namespace
// later, as a checkpointer's restore into the same namespace makes it.
TEST_F(Harness, InitReapsWhatEntersAfterItsChildrenAreGone) {
  if (geteuid() != 0) GTEST_SKIP() << "entering a guest's PID namespace needs root";
  auto& guest = watch(shell("exit 0"));
  ASSERT_TRUE(guest.waitForExit(5s));
  leaveToInit(guest, 0, [] { return 7; });
  EXPECT_TRUE(guest.waitUntil(
      [&] {
        return std::any_of(guest.orphans().begin(), guest.orphans().end(),
                           [](const Reaped& r) { return r.status == ExitStatus::exitedWith(7); });
      },
      5s))
      << "the end of the process that entered was not reported";
  EXPECT_TRUE(guest.waitUntil([&] { return guest.processes().empty(); }, 5s))
      << guest.processes().size() << " processes (zombies included) left in the namespace";
}

// A process's children are those of all its threads, zombies included, and its
// descendants reach down to the grandchildren. The children here are this test's own,
// in a process group of their own, killed and reaped at the end.
TEST_F(Harness, ListsChildrenOfEveryThreadAndTheWholeTreeBelow) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // A child that starts a grandchild, tells its pid and waits.
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    setpgid(0, 0);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      pause();
      _exit(0);
    }
    (void)!write(ready[1], &grandchild, sizeof grandchild);
    pause();
    _exit(0);
  }
  setpgid(parent, parent);
  pid_t grandchild = 0;
  EXPECT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(ready[0]);
  close(ready[1]);
  // A child started by another thread, which ends at once and stays a zombie.
  pid_t zombie = -1;
  std::thread([&] {
    zombie = fork();
    if (zombie == 0) _exit(3);
  }).join();
  ASSERT_GT(zombie, 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (proc::state(zombie) != 'Z' && std::chrono::steady_clock::now() < deadline) usleep(1000);

  std::vector<pid_t> children = {parent, zombie};
  std::sort(children.begin(), children.end());
  EXPECT_EQ(proc::childrenOf(getpid()), children) << "the children, the zombie one included";
  EXPECT_EQ(proc::childrenOf(parent), std::vector<pid_t>{grandchild}) << "the child's own child";
  if (auto below = proc::descendantsOf(getpid())) {
    std::vector<pid_t> tree = {parent, zombie, grandchild};
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(*below, tree) << "the children and the grandchild";
  }

  kill(-parent, SIGKILL);
  int status;
  waitpid(parent, &status, 0);
  waitpid(zombie, &status, 0);
  EXPECT_TRUE(proc::childrenOf(getpid()).empty()) << "children left after the test";
}

// A main process restored into the same namespace under its old pid is found again,
// and its end is the main process's, whether it comes after refind() or before it.
using HarnessRefind = GuestTestWithParam<bool>;

TEST_P(HarnessRefind, TakesTheRestoredMainProcessForTheMainOne) {
  if (geteuid() != 0) GTEST_SKIP() << "entering a guest's PID namespace needs root";
  const bool endsBeforeRefind = GetParam();
  auto& guest = watch(shell("exit 0"));
  ASSERT_EQ(guest.waitForExit(5s), ExitStatus::exitedWith(0));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  leaveToInit(guest, guest.nspid(), [&] {
    close(go[1]);
    char byte;
    if (!endsBeforeRefind) (void)!read(go[0], &byte, 1);  // until the harness closes its end
    return 5;
  });
  close(go[0]);
  if (endsBeforeRefind) {
    // Its end is reported while the status of the life before still stands.
    EXPECT_TRUE(guest.waitUntil([&] { return !guest.orphans().empty(); }, 5s))
        << "the restored main process's end was not reported";
  }
  guest.refind();
  if (!endsBeforeRefind) {
    EXPECT_GT(guest.pid(), 0) << "the restored main process was not found";
    EXPECT_EQ(guest.exitStatus(), std::nullopt) << "the status of the life before stayed";
  }
  close(go[1]);
  EXPECT_EQ(guest.waitForExit(5s), ExitStatus::exitedWith(5));
  EXPECT_TRUE(guest.orphans().empty()) << "the restored main process's end was taken for an orphan's";
}

// A restored main process already reaped when refind() looks, whose end the init reports
// only after it: that end is the main process's, not an orphan's, and the status of the
// life before is no longer taken for it.
using HarnessRefindLate = GuestTest;

TEST_F(HarnessRefindLate, TakesAnEndReportedAfterRefindForTheMainOne) {
  if (geteuid() != 0) GTEST_SKIP() << "entering a guest's PID namespace needs root";
  auto& guest = watch(shell("exit 0"));
  ASSERT_EQ(guest.waitForExit(5s), ExitStatus::exitedWith(0));
  guest.refind();
  EXPECT_EQ(guest.pid(), 0) << "a main process was found before any was restored";
  EXPECT_TRUE(guest.exitBeforeRestore()) << "the status of the life before was taken for the restored one";
  leaveToInit(guest, guest.nspid(), [] { return 5; });
  EXPECT_TRUE(guest.waitUntil([&] { return !guest.exitBeforeRestore(); }, 5s))
      << "the restored main process's end was not taken for the main process's";
  EXPECT_EQ(guest.exitStatus(), ExitStatus::exitedWith(5));
  EXPECT_TRUE(guest.orphans().empty()) << "the restored main process's end was taken for an orphan's";
}

INSTANTIATE_TEST_SUITE_P(Timing, HarnessRefind, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "EndsBeforeRefind" : "EndsAfterRefind";
                         });

}  // namespace
