#include "run_root.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace driver {

namespace {

// A run root is an owned directory guest-driver-PID-XXXXXX. Guest names start with a
// letter, so no guest's own run directory (guest-driver-NAME-XXXXXX, kept ones included)
// looks like one.
constexpr std::string_view rootStem = "guest-driver";

pid_t runProcess = -1;  // in the outer process: the run, which signals are passed on to
pid_t driverPid = 0;    // the driver as the world outside the run's namespace sees it

void passOn(int sig) {
  if (runProcess > 0) kill(runProcess, sig);
}

// The exit status a shell would give for the wait status `status`.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Pid 1 of the run's namespace, with the driver as its one child: it passes signals on
// to the driver, reaps every process re-parented to it (one whose parent died before it
// could reap it, such as a command a killed helper left), so that no zombie keeps a
// guest's namespace from ending, and ends with the driver's status. Its end ends the
// namespace.
[[noreturn]] void runInit(pid_t run, const sigset_t& mask) {
  runProcess = run;
  struct sigaction pass {};
  pass.sa_handler = passOn;
  pass.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &pass, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(-1, &status, __WALL);
    if (done == run) _exit(exitCodeOf(status));
    if (done < 0 && errno != EINTR) _exit(1);
  }
}

}  // namespace

std::optional<int> enterRunNamespace() {
  // The run learns that the outer process is gone from this pipe, should it die before
  // the run's init has set its parent-death signal.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) return std::nullopt;
  driverPid = getpid();
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    close(alive[0]);
    close(alive[1]);
    return std::nullopt;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Blocked until each process has its handlers, so that no signal to be passed on is
  // lost.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  pid_t init = fork();
  if (init == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(alive[1]);
    pollfd outer{alive[0], POLLIN, 0};
    if (poll(&outer, 1, 0) != 0) _exit(128 + SIGKILL);  // already gone
    close(alive[0]);
    // The driver reads its guests' processes in /proc by the pids it sees: /proc of
    // this namespace, in a mount namespace of the run's own.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::fprintf(stderr, "guest-driver: cannot mount /proc for the run: %s\n", strerror(errno));
      _exit(1);
    }
    pid_t run = fork();
    if (run == 0) {
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return std::nullopt;
    }
    if (run < 0) {
      std::fprintf(stderr, "guest-driver: cannot start the run: %s\n", strerror(errno));
      _exit(1);
    }
    runInit(run, before);
  }
  close(alive[0]);
  if (init < 0) {
    // No process can be made in the namespace now: the run cannot go on either way.
    std::fprintf(stderr, "guest-driver: cannot start the run: %s\n", strerror(errno));
    return 1;
  }
  runProcess = init;
  struct sigaction pass {};
  pass.sa_handler = passOn;
  pass.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &pass, nullptr);
  signal(SIGPIPE, SIG_IGN);  // the run writes the output; it hears of a reader gone
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  close(alive[1]);
  // This process's children are made in the namespace, whose pid 1 has now ended: no
  // process can be made there any more, so nothing may fork from here on (a leak check
  // at exit does). The run itself ran everything of the driver's, and has ended.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(exitCodeOf(status));
}

std::optional<RunRoot> RunRoot::claimOrSay() {
  try {
    return claim();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "guest-driver: %s\n", e.what());
    return std::nullopt;
  }
}

RunRoot RunRoot::claim() {
  RunRoot root;
  root.parent_ = std::filesystem::temp_directory_path();
  root.swept_ = suite::sweepOwnedDirs(root.parent_, rootStem);
  root.dir_ = suite::OwnedDir::make(root.parent_, rootStem, driverPid > 0 ? driverPid : getpid());
  setenv("TMPDIR", root.path().c_str(), 1);
  return root;
}

RunRoot::RunRoot(RunRoot&& other) noexcept
    : dir_(std::move(other.dir_)), parent_(std::move(other.parent_)), swept_(std::move(other.swept_)) {}

RunRoot::~RunRoot() {
  if (!dir_) return;
  dir_.remove();
  setenv("TMPDIR", parent_.c_str(), 1);
}

}  // namespace driver
