// suite::spawn, which runs criu and a checkpointer's commands: statuses and output come
// back whole, a program that hangs is killed with everything it started at the deadline,
// a descendant holding the output pipe does not keep it waiting, a program that cannot
// start says why, and it runs where it is told (a guest's namespaces) with only the
// descriptors it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "guest.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"
#include "spawn.hpp"

namespace {

using namespace suite;

// Only argv is overwritten, so a case can set other fields in braces and leave argv out; an argv
// passed in options is lost.
SpawnOptions shell(const std::string& script, SpawnOptions options = {}) {
  options.argv = {"sh", "-c", script};
  return options;
}

// Output for a failure message: its size and its start.
std::string shown(const std::string& text) {
  // The cut matters for the case that prints 1 MiB. substr clamps, so a text shorter than 200
  // bytes is shown whole.
  return std::to_string(text.size()) + " bytes: \"" + text.substr(0, 200) + "\"";
}

std::string readLink(const std::string& path) {
  // readlink writes no terminating zero, so the string is built from the returned count. A target
  // longer than 255 bytes would be cut; a failed call gives an empty string.
  char buffer[256];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// One program to run and what spawn must return for it. Standard error lands in output unless the
// options give it a sink of its own, so errors is empty in most cases.
struct EndCase {
  std::string name;
  SpawnOptions options;
  ExitStatus status;
  std::string output;
  std::string errors;
};

// googletest uses this to print the parameter in its messages; without it the struct would appear
// as raw bytes.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SpawnEnds : public testing::TestWithParam<EndCase> {};

TEST_P(SpawnEnds, WithItsStatusAndOutput) {
  const auto& c = GetParam();
  auto result = spawn(c.options);
  // Stops here if nothing was launched, since the status and output below would then belong to no
  // program.
  ASSERT_FALSE(result.launchError) << result.launchError->text;
  EXPECT_FALSE(result.timedOut) << "timed out";
  EXPECT_EQ(result.status, c.status) << result.status.describe();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full, a megabyte
  // each for LargeOutput.
  EXPECT_TRUE(result.output == c.output) << "output: " << shown(result.output);
  EXPECT_EQ(result.errors, c.errors);
}

// InputIsEmpty would hang in cat if standard input were left open without an end. OwnEnvironment
// prints "unset" for HOME because env replaces the inherited environment instead of adding to it.
// In ExplicitProgram the file run is /bin/sh while argv[0] is "named", which the shell reports as
// $0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnEnds,
    testing::Values(EndCase{"ErrorsWithOutput", shell("echo out; echo err >&2; exit 3"),
                            ExitStatus::exitedWith(3), "out\nerr\n", ""},
                    EndCase{"ErrorsApart", shell("echo out; echo err >&2", {.errors = Sink::capture()}),
                            ExitStatus::exitedWith(0), "out\n", "err\n"},
                    EndCase{"ErrorsDropped", shell("echo out; echo err >&2", {.errors = Sink::null()}),
                            ExitStatus::exitedWith(0), "out\n", ""},
                    EndCase{"Signal", shell("kill -TERM $$"), ExitStatus::killedBy(SIGTERM), "", ""},
                    // More than a pipe holds: read while the program runs, or it never ends.
                    EndCase{"LargeOutput", shell("head -c 1048576 /dev/zero"), ExitStatus::exitedWith(0),
                            std::string(1048576, '\0'), ""},
                    EndCase{"InputIsEmpty", shell("cat; echo end"), ExitStatus::exitedWith(0), "end\n", ""},
                    EndCase{"OwnEnvironment",
                            shell("echo \"$GREETING ${HOME-unset}\"",
                                  {.env = std::vector<std::string>{"GREETING=hi"}}),
                            ExitStatus::exitedWith(0), "hi unset\n", ""},
                    EndCase{"Workdir", shell("pwd", {.workdir = "/"}), ExitStatus::exitedWith(0), "/\n", ""},
                    EndCase{"ExplicitProgram",
                            {.argv = {"named", "-c", "echo $0"}, .program = "/bin/sh"},
                            ExitStatus::exitedWith(0),
                            "named\n",
                            ""}),
    [](const auto& info) { return info.param.name; });

// This process adopts what the spawned programs leave behind, so a test can see how it
// ended, and kills and reaps it when the test is done, pass or fail.
class SpawnOrphans : public testing::Test {
 protected:
  // As a subreaper this process becomes the parent of orphaned descendants in place of init, and
  // only a parent can collect a wait status. The setting belongs to the whole process, so TearDown
  // takes it back for the tests that follow.
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // The kill has to come first: the waitpid below blocks, and would otherwise sit out the rest
    // of a "sleep 600". The loop ends when waitpid returns -1 because no child is left.
    for (pid_t pid : proc::childrenOf(getpid())) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // The wait status of the adopted `pid`, once it has ended (within 10 s).
  static std::optional<ExitStatus> reap(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    do {
      // WNOHANG gives 0 while the child still runs and -1 while pid is not a child of this process
      // yet. Both are simply tried again, so a call made just before the adoption still succeeds.
      if (waitpid(pid, &status, WNOHANG) == pid) return ExitStatus{status};
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
};

TEST_F(SpawnOrphans, KillsTheWholeGroupAtTheDeadline) {
  // The shell prints the pid of its background sleep and then waits, so both are alive when the
  // second is up. Once the shell is killed, the sleep is orphaned and becomes a child of this
  // process, which lets reap see how it ended.
  auto result = spawn(shell("sleep 600 & echo $!; wait", {.timeout = 1s}));
  EXPECT_TRUE(result.timedOut) << "not timed out";
  EXPECT_EQ(result.status, ExitStatus::killedBy(SIGKILL)) << result.status.describe();
  pid_t grandchild = std::atoi(result.output.c_str());
  // atoi gives 0 for text without a number, and waitpid(0) would mean any child in this process's
  // group, not one particular process.
  ASSERT_GT(grandchild, 0) << "no pid printed: " << result.output;
  // An empty optional equals no status, so this fails both when the sleep is still running after
  // 10 s and when it ended in some other way.
  EXPECT_EQ(reap(grandchild), ExitStatus::killedBy(SIGKILL)) << "the background sleep outlived the deadline";
}

// As criu restore -d leaves a restored tree behind, or a restart command its processes.
TEST_F(SpawnOrphans, ReturnsWhileADescendantHoldsTheOutput) {
  // setsid moves the sleep into a session and process group of its own, while it keeps the
  // inherited output open. The shell exits at once, but the pipe reaches no end of file for 600 s,
  // so spawn has to go by the program's exit.
  auto result = spawn(shell("setsid sleep 600 & echo $!", {.timeout = 30s}));
  EXPECT_FALSE(result.timedOut) << "timed out";
  EXPECT_LT(result.took, 30s) << "waited for the descendant until the deadline";
  EXPECT_EQ(result.status, ExitStatus::exitedWith(0)) << result.status.describe();
  pid_t daemon = std::atoi(result.output.c_str());
  ASSERT_GT(daemon, 0) << "no pid printed: " << result.output;
  // A process that is gone yields '?', which fails the check as well. TearDown ends the sleep
  // afterwards.
  EXPECT_EQ(proc::state(daemon).value_or('?'), 'S') << "the descendant was not left running";
}

TEST(Spawn, StopsWhenInterrupted) {
  auto owned = makeOwnedTempDir("spawn-test");
  auto dir = owned.path();
  auto mark = dir / "started";
  std::atomic<bool> stop{false};
  // The flag is raised only after the script has created the mark, so the interruption meets a
  // running program and not one still being launched. If the mark never appears, the flag goes up
  // after 20 s anyway, well before spawn's own 60 s timeout.
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    stop = true;
  });
  auto result = spawn(shell("touch " + mark.string() + "; sleep 600", {.timeout = 60s, .interrupt = &stop}));
  // The thread uses stop and mark by reference, so it must be finished before either goes out of
  // scope, and before the directory is removed.
  stopper.join();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(result.interrupted) << "not interrupted";
  EXPECT_FALSE(result.timedOut) << "ran until the deadline";
  EXPECT_EQ(result.status, ExitStatus::killedBy(SIGKILL)) << result.status.describe();
}

// A caller killed while its program runs takes the program with it: nothing it spawned
// outlives it.
TEST(Spawn, ProgramDiesWithTheCaller) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t caller = fork();
  if (caller == 0) {
    close(fds[0]);
    // The output goes straight into the test's pipe, because a captured result would be lost with
    // the caller. exec keeps the shell's pid, so the number printed by "echo $$" is the pid of the
    // sleep.
    spawn(shell("echo $$; exec sleep 600", {.output = Sink::to(fds[1]), .timeout = 60s}));
    _exit(0);
  }
  // With this copy of the write end closed, the read below returns 0 if the program never starts,
  // instead of blocking for good.
  close(fds[1]);
  char text[32] = {};
  ssize_t n = read(fds[0], text, sizeof text - 1);
  close(fds[0]);
  // SIGKILL leaves the caller no chance to clean up, so the program's end cannot depend on code
  // the caller would still have to run.
  kill(caller, SIGKILL);
  waitpid(caller, nullptr, 0);
  pid_t program = n > 0 ? std::atoi(text) : 0;
  ASSERT_GT(program, 0) << "the program did not start";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A zombie counts as ended, since whoever inherits the program may not have reaped it yet. A pid
  // that has already vanished reads as 'Z' too.
  while (proc::state(program).value_or('Z') != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proc::state(program).value_or('Z'), 'Z') << "the program outlived the caller";
  if (proc::state(program).value_or('Z') != 'Z') kill(program, SIGKILL);
}

// A program that must fail to start: step is the stage at which spawn gives up, and text must
// occur somewhere in its message.
struct LaunchCase {
  std::string name;
  SpawnOptions options;
  LaunchError::Step step;
  std::string text;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class SpawnLaunch : public testing::TestWithParam<LaunchCase> {};

TEST_P(SpawnLaunch, FailsWithTheReason) {
  const auto& c = GetParam();
  SpawnOptions options = c.options;
  int notANamespace = -1;
  // The table holds only constant options, so the descriptor for this case is opened here. It is a
  // valid descriptor that is not a namespace, which the kernel refuses with EINVAL, the "Invalid
  // argument" the case expects.
  if (c.step == LaunchError::Step::Namespaces) {
    notANamespace = open("/dev/null", O_RDONLY | O_CLOEXEC);
    options.pidNamespace = notANamespace;
  }
  auto result = spawn(options);
  if (notANamespace >= 0) close(notANamespace);
  ASSERT_TRUE(result.launchError) << "launched: " << result.status.describe();
  EXPECT_EQ(result.launchError->step, c.step) << result.launchError->text;
  EXPECT_NE(result.launchError->text.find(c.text), std::string::npos) << result.launchError->text;
}

// A name without a slash is searched on the PATH and has its own message; a path with a slash
// reports the system's error. /etc/passwd normally has no execute bit, so even root is denied. In
// NotANamespace the message names the program, /bin/sh, not argv[0].
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnLaunch,
    testing::Values(LaunchCase{"NotOnPath",
                               {.argv = {"no-such-program"}},
                               LaunchError::Step::Exec,
                               "cannot run no-such-program: not found on the PATH"},
                    LaunchCase{"NoSuchFile",
                               {.argv = {"/nonexistent/program"}},
                               LaunchError::Step::Exec,
                               "cannot run /nonexistent/program: No such file or directory"},
                    LaunchCase{"NotExecutable",
                               {.argv = {"/etc/passwd"}},
                               LaunchError::Step::Exec,
                               "cannot run /etc/passwd: Permission denied"},
                    LaunchCase{"NoWorkdir", shell("true", {.workdir = "/nonexistent"}),
                               LaunchError::Step::Workdir,
                               "cannot change to /nonexistent: No such file or directory"},
                    LaunchCase{"NotANamespace",
                               {.argv = {"sh", "-c", "true"}, .program = "/bin/sh"},
                               LaunchError::Step::Namespaces,
                               "cannot enter the namespaces for /bin/sh: Invalid argument"},
                    LaunchCase{"KeepsAStandardStream", shell("true", {.keep = {1}}),
                               LaunchError::Step::Prepare, "descriptor 1 cannot be kept"}),
    [](const auto& info) { return info.param.name; });

// A guest's namespaces, held as the command adapter holds them.
class SpawnInGuest : public testing::Test {
 protected:
  void SetUp() override {
    // A private IPC namespace is asked for so that its link differs from this process's own; with
    // a shared one, the test could not tell whether spawn had entered it.
    guest_ = Guest::start("tick-slow", {.privateIpc = true});
    std::string init = "/proc/" + std::to_string(guest_->initPid());
    pidns_ = open((init + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    ipcns_ = open((init + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(pidns_, 0) << "cannot hold the guest's PID namespace";
    ASSERT_GE(ipcns_, 0) << "cannot hold the guest's IPC namespace";
    // The link text carries the namespace's type and inode number, so equal texts mean the same
    // namespace.
    pidLink_ = readLink(init + "/ns/pid");
    ipcLink_ = readLink(init + "/ns/ipc");
  }
  // googletest runs this even after a failed assertion in SetUp, so either descriptor may still be
  // -1.
  void TearDown() override {
    for (int fd : {pidns_, ipcns_}) {
      if (fd >= 0) close(fd);
    }
    guest_.reset();
  }
  SpawnOptions inside(const std::string& script, Duration timeout = 30s) {
    return shell(script, {.ipcNamespace = ipcns_, .pidNamespace = pidns_, .timeout = timeout});
  }
  std::optional<Guest> guest_;
  int pidns_ = -1;
  int ipcns_ = -1;
  std::string pidLink_;
  std::string ipcLink_;
};

TEST_F(SpawnInGuest, RunsInsideItsNamespaces) {
  // Entering a PID namespace affects only children created afterwards, so the shell is not the
  // process that entered. The unusual status 7 shows that the shell's own result comes back
  // through whatever stands between.
  auto result = spawn(inside("echo $$; readlink /proc/self/ns/pid /proc/self/ns/ipc; exit 7"));
  ASSERT_FALSE(result.launchError) << result.launchError->text;
  EXPECT_EQ(result.status, ExitStatus::exitedWith(7)) << "the status was not handed on";
  pid_t inner = std::atoi(result.output.c_str());
  // The guest's namespace numbers its processes from 1 and has few of them, so a small number
  // above 1 points to a pid given out there.
  EXPECT_TRUE(inner > 1 && inner < 100) << "not a pid of the guest's namespace: " << result.output;
  EXPECT_NE(result.output.find("\n" + pidLink_ + "\n" + ipcLink_ + "\n"), std::string::npos)
      << "not in the guest's namespaces (" << pidLink_ << ", " << ipcLink_ << "): " << result.output;
}

TEST_F(SpawnInGuest, HandsOnASignal) {
  // Must come back as a death by signal; the shell convention of exit status 143 (128 + 15) would
  // not compare equal.
  auto result = spawn(inside("kill -TERM $$"));
  EXPECT_EQ(result.status, ExitStatus::killedBy(SIGTERM)) << result.status.describe();
}

TEST_F(SpawnInGuest, KillsWhatItStartedThereAtTheDeadline) {
  auto result = spawn(inside("sleep 600 & wait", 1s));
  EXPECT_TRUE(result.timedOut) << "not timed out";
  std::vector<pid_t> left;
  // The shell and its sleep would make three processes with the guest. Killed ones can take a
  // moment to disappear, hence the wait; left keeps the last listing for the message.
  EXPECT_TRUE(guest_->waitUntil([&] { return (left = guest_->processes()).size() == 1; }, 10s))
      << left.size() << " processes in the guest's namespace, the guest alone expected";
}

TEST(Spawn, KeepsOnlyTheDescriptorsItIsGiven) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec, as a careless library would
  int other = open("/dev/null", O_RDONLY);
  ASSERT_GE(other, 0);
  std::string kept = std::to_string(fds[1]);
  // The script prints the number of each of the two descriptors that exists in the program, so
  // only the kept one may appear. The closing "true" sets the exit status, which would otherwise
  // be that of the failed test for the missing descriptor.
  std::string script = "echo through > /proc/self/fd/" + kept + "; for fd in " + kept + " " +
                       std::to_string(other) + "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; true";
  auto result = spawn(shell(script, {.keep = {fds[1]}}));
  // Closed before the read, so an empty pipe gives end of file instead of blocking; what the
  // program wrote stays in the pipe.
  close(fds[1]);
  close(other);
  char buffer[64] = {};
  ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  EXPECT_TRUE(result.succeeded()) << result.status.describe();
  EXPECT_EQ(result.output, kept + "\n") << "the kept descriptor missing, or another one inherited";
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "through\n")
      << "nothing came through the kept pipe";
}

// Given devpts directories, the program has terminals of its own there, in a mount
// namespace of its own: a new devpts instance at each, which this process never sees.
TEST(Spawn, MountsTerminalsOfItsOwnWhereNobodyElseSeesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  auto owned = makeOwnedTempDir("spawn-devpts");
  std::filesystem::path dir = owned.path();
  // The program counts the devpts entries at dir in its own mount table, so "1" means exactly one
  // instance there. The same table is then read from this process, where dir must not occur at
  // all.
  auto result = spawn(shell("grep -c ' " + dir.string() + " devpts ' /proc/self/mounts", {.devpts = {dir}}));
  auto here = proc::readText("/proc/self/mounts").value_or("");
  std::filesystem::remove(dir);
  ASSERT_FALSE(result.launchError) << result.launchError->text;
  EXPECT_EQ(result.output, "1\n") << "no devpts instance of its own at " << dir;
  EXPECT_EQ(here.find(dir.string()), std::string::npos) << "the mount is seen outside the program";
}

}  // namespace
