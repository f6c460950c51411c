// guest-init: pid 1 of a guest's PID namespace. The harness starts it with the guest's
// standard streams on descriptors 0-2, the report pipe on 3 and the start-error pipe on 4:
//
//   guest-init WORKDIR TERMINAL UID GID NLIMITS LIMITS... NARGS PROGRAM ARGV0 ARGS... "" ENV...
//
// (TERMINAL 1 makes standard output the guest's controlling terminal; UID and GID are
// numbers or "-"; each limit is RESOURCE=VALUE; NARGS counts ARGV0 and ARGS; the empty
// word after them becomes the end of the guest's argument vector; ENV is the
// guest's environment, "NAME=value" each. guest-init itself runs with an empty
// environment, so that nothing meant for the guest, such as LD_PRELOAD or LD_DEBUG,
// acts on it.) It starts the guest in a session of its
// own, then reaps whatever ends in the namespace and reports each status on descriptor 3,
// until it is killed, which kills the whole namespace. Being a small program of its own
// (not a copy of the harness) keeps the namespace's process tree small and self-contained
// for a checkpointer to save and restore.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReportFd = 3;
constexpr int kStartErrorFd = 4;

struct Report {
  std::int32_t kind;  // 0: started, 1: reaped
  std::int32_t pid;
  std::int32_t status;
};

void writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void failStart(int error) {
  writeAll(kStartErrorFd, &error, sizeof error);
  _exit(127);
}

struct Plan {
  const char* workdir;
  bool terminal;
  const char* uid;
  const char* gid;
  char** limits;  // RESOURCE=VALUE each
  int limitCount;
  char* program;
  char** argv;  // NARGS entries, then a null in place of the environment's first entry
  char** envp;
};

[[noreturn]] void startGuest(const Plan& plan) {
  setsid();
  if (plan.terminal) ioctl(1, TIOCSCTTY, 0);
  close(kReportFd);
  fcntl(kStartErrorFd, F_SETFD, FD_CLOEXEC);
  syscall(SYS_close_range, 5u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (chdir(plan.workdir) < 0) failStart(errno);
  for (int i = 0; i < plan.limitCount; ++i) {
    char* eq = strchr(plan.limits[i], '=');
    if (!eq) failStart(EINVAL);
    rlim_t value = strtoull(eq + 1, nullptr, 10);
    rlimit limit{value, value};
    if (setrlimit(atoi(plan.limits[i]), &limit) < 0) failStart(errno);
  }
  if (strcmp(plan.gid, "-") != 0 &&
      (setgroups(0, nullptr) < 0 || setgid(static_cast<gid_t>(atol(plan.gid))) < 0)) {
    failStart(errno);
  }
  if (strcmp(plan.uid, "-") != 0 && setuid(static_cast<uid_t>(atol(plan.uid))) < 0) failStart(errno);
  execve(plan.program, plan.argv, plan.envp);
  failStart(errno);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) failStart(EINVAL);
  Plan plan{argv[1], strcmp(argv[2], "1") == 0, argv[3], argv[4], argv + 6, atoi(argv[5]), nullptr, nullptr,
            nullptr};
  int at = 6 + plan.limitCount;
  if (plan.limitCount < 0 || at + 1 >= argc) failStart(EINVAL);
  int nargs = atoi(argv[at]);
  if (nargs < 1 || at + 3 + nargs > argc) failStart(EINVAL);
  plan.program = argv[at + 1];
  plan.argv = argv + at + 2;
  plan.argv[nargs] = nullptr;         // the empty word: the arguments end here
  plan.envp = argv + at + 3 + nargs;  // up to argv's own terminating null

  pid_t guest = fork();
  if (guest == 0) startGuest(plan);
  if (guest < 0) failStart(errno);
  // The guest's streams and the start-error pipe belong to the guest alone.
  close(0);
  close(1);
  close(2);
  close(kStartErrorFd);
  Report started{0, guest, 0};
  writeAll(kReportFd, &started, sizeof started);
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, __WALL);
    if (pid > 0) {
      Report reaped{1, pid, status};
      writeAll(kReportFd, &reaped, sizeof reaped);
    } else if (errno == ECHILD) {
      pause();  // nothing left that could end; wait to be killed
    }
  }
}
