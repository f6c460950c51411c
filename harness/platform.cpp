#include "platform.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "procfs.hpp"

namespace suite {

namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Whether a "flags" line of /proc/cpuinfo has the word `flag`.
bool cpuFlag(const std::string& flag) {
  std::istringstream cpuinfo(proc::readText("/proc/cpuinfo").value_or(""));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      if (word == flag) return true;
    }
  }
  return false;
}

// A child process of this one, killed and reaped when the object goes, whatever state
// it is in (a ptrace stop included).
class OwnChild {
 public:
  // Forks; the child runs `body`, which must not return, and dies with this process.
  template <typename Body>
  explicit OwnChild(Body body) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      body();
      _exit(127);
    }
    error_ = pid_ < 0 ? errno : 0;
  }
  ~OwnChild() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, __WALL) < 0 && errno == EINTR) {
    }
  }
  OwnChild(const OwnChild&) = delete;
  OwnChild& operator=(const OwnChild&) = delete;

  pid_t pid() const { return pid_; }
  // errno of a fork that failed, else 0.
  int forkError() const { return error_; }

  // Its next wait status (a stop or its end) within `wait`; nullopt when none came.
  std::optional<int> nextStatus(Duration wait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG | __WALL);
      if (done == pid_) {
        reaped_ = WIFEXITED(status) || WIFSIGNALED(status);
        return status;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (Clock::now() >= deadline) return std::nullopt;
      usleep(2000);
    }
  }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
  bool reaped_ = false;
};

// What the traced child calls over and over: the breakpoint's address. Not inlined, and
// with a body the compiler must keep, so that every pass of the loop calls it.
__attribute__((noinline)) void breakpointTarget() { asm volatile("" ::: "memory"); }

[[noreturn]] void callForever() {
  for (;;) breakpointTarget();
}

long pokeDebugRegister(pid_t pid, int index, std::uintptr_t value) {
  auto offset = offsetof(struct user, u_debugreg) + static_cast<std::size_t>(index) * sizeof(long);
  return ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offset), reinterpret_cast<void*>(value));
}

Breakpoints untested(const std::string& why) { return {Breakpoints::Kind::Untested, "untested: " + why}; }

std::string seizeChild() {
  OwnChild child([] {
    for (;;) pause();
  });
  if (child.forkError() != 0) return std::string("cannot be tried: fork: ") + strerror(child.forkError());
  if (ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) != 0)
    return std::string("seizing a child is refused: ") + strerror(errno);
  return PlatformFacts::kPtraceWorks;
}

std::string makeNamespaces(Duration wait) {
  // The child's exit status is the errno of its unshare, 0 when it worked.
  OwnChild child([] { _exit(unshare(CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNS) == 0 ? 0 : errno & 0xff); });
  if (child.forkError() != 0) return std::string("cannot be tried: fork: ") + strerror(child.forkError());
  auto status = child.nextStatus(wait);
  if (!status || !WIFEXITED(*status)) return "PID, IPC and mount namespaces: the test did not end";
  if (WEXITSTATUS(*status) == 0) return PlatformFacts::kNamespacesWork;
  return std::string("PID, IPC and mount namespaces cannot be made: ") + strerror(WEXITSTATUS(*status));
}

}  // namespace

Breakpoints breakpointsFire(Duration wait) {
  OwnChild child(callForever);
  if (child.forkError() != 0) return untested(std::string("fork: ") + strerror(child.forkError()));
  if (ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) != 0)
    return {Breakpoints::Kind::Refused, std::string("refused: cannot trace a child: ") + strerror(errno)};
  if (ptrace(PTRACE_INTERRUPT, child.pid(), nullptr, nullptr) != 0)
    return untested(std::string("PTRACE_INTERRUPT: ") + strerror(errno));
  auto stopped = child.nextStatus(wait);
  if (!stopped || !WIFSTOPPED(*stopped)) return untested("the child did not stop for the tracer");
  // DR0 holds the address; DR7's bit 0 enables it locally, its other bits left 0 make
  // it a one-byte breakpoint on execution.
  if (pokeDebugRegister(child.pid(), 0, reinterpret_cast<std::uintptr_t>(&breakpointTarget)) != 0 ||
      pokeDebugRegister(child.pid(), 7, 1) != 0)
    return {Breakpoints::Kind::Refused, std::string("refused: ") + strerror(errno)};
  if (ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr) != 0)
    return untested(std::string("PTRACE_CONT: ") + strerror(errno));
  auto trapped = child.nextStatus(wait);
  if (trapped && WIFSTOPPED(*trapped) && WSTOPSIG(*trapped) == SIGTRAP)
    return {Breakpoints::Kind::Fire, "fire"};
  if (trapped && !WIFSTOPPED(*trapped)) return untested("the child ended while traced");
  if (trapped) return untested(std::string("the child stopped with ") + strsignal(WSTOPSIG(*trapped)));
  return {Breakpoints::Kind::NeverFire, "accepted but never fire"};
}

PlatformFacts readPlatform() {
  PlatformFacts facts;
  utsname names{};
  if (uname(&names) == 0) {
    facts.kernelRelease = names.release;
    facts.kernelVersion = names.version;
  }
  facts.processorsOnline = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) facts.processorsUsable = CPU_COUNT(&usable);
  facts.hypervisor = cpuFlag("hypervisor");
  facts.ptraceScope = trimmed(proc::readText("/proc/sys/kernel/yama/ptrace_scope").value_or(""));
  return facts;
}

PlatformFacts examinePlatform(Duration wait) {
  PlatformFacts facts = readPlatform();
  facts.ptrace = seizeChild();
  facts.namespaces = makeNamespaces(wait);
  facts.breakpoints = breakpointsFire(wait);
  return facts;
}

}  // namespace suite
