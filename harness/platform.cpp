#include "platform.hpp"

#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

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

namespace {

constexpr std::string_view criuInRoot = "/usr/sbin/criu";

// `name` as the shell finds it on PATH, or itself where it holds a slash or is not found.
std::string onPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return name;
}

// The root whose criu the script `text` runs: what stands before the first
// ROOT/usr/sbin/criu that is a word of its own (bare or in quotes); nullopt for none.
std::optional<std::string> rootRunBy(const std::string& text) {
  for (auto at = text.find(criuInRoot); at != std::string::npos; at = text.find(criuInRoot, at + 1)) {
    std::size_t end = at + criuInRoot.size();
    if (end < text.size() && std::string_view("\"' \t\n").find(text[end]) == std::string_view::npos) continue;
    std::size_t start = text.find_last_of("\"' \t\n", at);
    start = start == std::string::npos ? 0 : start + 1;
    if (start < at) return text.substr(start, at - start);
  }
  return std::nullopt;
}

// The root of the system the criu program at `path` is installed in: ROOT of
// ROOT/usr/sbin/criu or ROOT/sbin/criu ("" for the machine's own /); nullopt elsewhere.
std::optional<std::string> rootHolding(const std::string& path) {
  std::error_code error;
  std::string real = std::filesystem::canonical(path, error).string();
  if (error) return std::nullopt;
  for (std::string_view place : {criuInRoot, std::string_view("/sbin/criu")}) {
    if (real.ends_with(place)) return real.substr(0, real.size() - place.size());
  }
  return std::nullopt;
}

// The first `size` bytes of the file at `path` at most; empty where it cannot be read.
std::string startOfFile(const std::string& path, std::size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

// The value of `key` in an os-release text, unquoted; empty where it has none.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + "=")) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

// The release the system at `root` names in its os-release (the distribution's own file
// first: /etc/os-release is often a link to it), or empty.
std::string releaseOfRoot(const std::string& root) {
  for (const char* file : {"/usr/lib/os-release", "/etc/os-release"}) {
    auto text = proc::readText(root + file);
    if (!text) continue;
    std::string name = osReleaseValue(*text, "NAME");
    std::string codename = osReleaseValue(*text, "VERSION_CODENAME");
    if (!name.empty() && !codename.empty()) return name + " " + codename;
    return osReleaseValue(*text, "PRETTY_NAME");
  }
  return "";
}

}  // namespace

CriuOrigin criuOrigin(const std::string& criu) {
  CriuOrigin origin{.path = onPath(criu)};
  std::optional<std::string> root;
  // The start of the file: a script's lines, or a program's header.
  std::string head = startOfFile(origin.path, 4096);
  if (head.starts_with("#!"))
    root = rootRunBy(head);
  else if (!head.empty())
    root = rootHolding(origin.path);
  if (root) origin.release = releaseOfRoot(*root);
  return origin;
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
