// guest-init: pid 1 of a guest's PID namespace. The harness starts it with the guest's
// standard streams on descriptors 0-2, the report pipe on 3, the start-error pipe on 4 and
// the guest's environment on 5, an empty environment of its own and the guest's program
// and arguments as its own arguments (protocol.hpp has the list). It starts the guest in a session of its
// own, then reaps whatever ends in the namespace and reports each status on descriptor 3 for as long as the
// namespace lives: until it is killed, which kills the whole namespace, or until the harness is gone. The
// harness holds the only read end of the report pipe, so once that pipe has no reader (the harness ended,
// however it ended) guest-init exits, and with it the kernel kills every process of the namespace: nothing of
// a guest outlives the program that started it.
//
// It keeps reaping when it has no children left, because processes can enter the
// namespace afterwards: a checkpointer that ends the guest's tree and restores it into
// the same namespace hands the restored processes to this init (they are re-parented to
// it), and each of their deaths must be reaped and reported like any other. Being a
// small program of its own (not a copy of the harness) keeps the namespace's process
// tree small and self-contained for a checkpointer to save and restore.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "protocol.hpp"

namespace {

using namespace suite::init;

[[noreturn]] void failStart(int error, const char* step, const char* subject = nullptr) {
  StartError e = StartError::of(Kind::StartFailed, error, step, subject);
  suite::writeAll(kStartErrorFd, &e, sizeof e);
  _exit(127);
}

// Ends the namespace: pid 1 exiting makes the kernel kill every other process in it.
[[noreturn]] void endNamespace() { _exit(0); }

// A report that cannot be written (EPIPE: nobody reads the pipe any more; a namespace's
// init ignores the SIGPIPE) means the harness is gone.
void report(Kind kind, pid_t pid, int status) {
  Report r{kind, pid, status};
  if (!suite::writeAll(kReportFd, &r, sizeof r)) endNamespace();
}

// The guest's environment, read whole from kEnvironmentFd (which is closed then): a
// null-terminated array of its NUL-ended entries.
char** readEnvironment() {
  size_t size = 0;
  size_t capacity = 4096;
  char* block = static_cast<char*>(malloc(capacity));
  if (block == nullptr) failStart(ENOMEM, "read the guest's environment");
  for (;;) {
    if (size == capacity) {
      capacity *= 2;
      block = static_cast<char*>(realloc(block, capacity));
      if (block == nullptr) failStart(ENOMEM, "read the guest's environment");
    }
    ssize_t n = read(kEnvironmentFd, block + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failStart(errno, "read the guest's environment");
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  close(kEnvironmentFd);
  if (size > 0 && block[size - 1] != '\0') failStart(EINVAL, "read the guest's environment");
  size_t entries = 0;
  for (size_t i = 0; i < size; ++i) entries += block[i] == '\0';
  char** envp = static_cast<char**>(malloc((entries + 1) * sizeof(char*)));
  if (envp == nullptr) failStart(ENOMEM, "read the guest's environment");
  size_t at = 0;
  for (size_t i = 0, from = 0; i < size; ++i) {
    if (block[i] != '\0') continue;
    envp[at++] = block + from;
    from = i + 1;
  }
  envp[at] = nullptr;
  return envp;
}

void holdBeforeExec() {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_SETMASK, &go, nullptr);
  while (sigwaitinfo(&go, nullptr) < 0) {
    if (errno != EINTR) failStart(errno, "sigwaitinfo");
  }
  sigemptyset(&go);
  sigprocmask(SIG_SETMASK, &go, nullptr);
}

[[noreturn]] void startGuest(const InitPlanView& plan, char** envp) {
  setsid();
  if (plan.terminal) ioctl(1, TIOCSCTTY, 0);
  close(kReportFd);
  fcntl(kStartErrorFd, F_SETFD, FD_CLOEXEC);
  syscall(SYS_close_range, static_cast<unsigned>(kFirstFreeFd), ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (chdir(plan.workdir) < 0) failStart(errno, "chdir", plan.workdir);
  for (int i = 0; i < plan.limitCount; ++i) {
    rlimit limit{plan.limits[i].value, plan.limits[i].value};
    if (setrlimit(plan.limits[i].resource, &limit) < 0) failStart(errno, "setrlimit");
  }
  if (plan.setGid) {
    if (setgroups(0, nullptr) < 0) failStart(errno, "setgroups");
    if (setgid(plan.gid) < 0) failStart(errno, "setgid");
  }
  if (plan.setUid && setuid(plan.uid) < 0) failStart(errno, "setuid");
  // Held here, waiting for SIGUSR1 from the harness, for a tracer to attach to before the
  // program's first instruction. Taken by the wait, the signal is never delivered, so a
  // tracer sees no stop for it.
  if (plan.stopBeforeExec) holdBeforeExec();
  execve(plan.program, plan.argv, envp);
  failStart(errno, "execve");
}

// Reaps every process that ends in the namespace, whenever it entered it, and reports
// it, until the report pipe has no reader. SIGCHLD stays blocked and is read from
// `childEnded` (a signalfd), polled together with the report pipe, whose write end
// polls as an error once its read end is closed. One SIGCHLD may stand for several
// deaths, so each wake-up reaps until nothing is left; a death between the last reap and
// the poll leaves SIGCHLD pending, which ends the poll at once.
[[noreturn]] void reapForever(int childEnded) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) {
      report(Kind::Reaped, pid, status);
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    // 0: children that have not ended; ECHILD: none yet, though some may enter.
    pollfd fds[2] = {{childEnded, POLLIN, 0}, {kReportFd, 0, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) endNamespace();
    signalfd_siginfo info;
    while (read(childEnded, &info, sizeof info) == sizeof info) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  InitPlanView plan;
  if (!InitPlanView::parse(argc, argv, plan)) failStart(EINVAL, "read guest-init's arguments");
  char** envp = readEnvironment();
  // Blocked before the fork, so that no death goes unnoticed; the guest unblocks it.
  sigset_t childEnded;
  sigemptyset(&childEnded);
  sigaddset(&childEnded, SIGCHLD);
  signal(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would make the kernel reap on its own
  sigprocmask(SIG_BLOCK, &childEnded, nullptr);

  // Close-on-exec, and above the descriptors the guest is given: it stays the init's.
  int childFd = signalfd(-1, &childEnded, SFD_NONBLOCK | SFD_CLOEXEC);
  if (childFd < 0) failStart(errno, "signalfd");

  pid_t guest = fork();
  if (guest == 0) startGuest(plan, envp);
  if (guest < 0) failStart(errno, "fork");
  // The guest's streams and the start-error pipe belong to the guest alone.
  close(0);
  close(1);
  close(2);
  close(kStartErrorFd);
  report(Kind::Started, guest, 0);
  reapForever(childFd);
}
