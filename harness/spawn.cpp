#include "spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace suite {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once the program has ended, reading output a daemonised descendant may still hold
// stops after this long without data, and after this long in all.
constexpr milliseconds kQuiet{100};
constexpr milliseconds kDrainLimit{1000};
// How often the interrupt flag is looked at, and the exit when there is no pidfd.
constexpr milliseconds kInterruptSlice{50};
constexpr milliseconds kExitSlice{10};

// What the children write to this side: why the program did not start, or (from the
// child that stays outside a PID namespace) the wait status of the program.
struct Message {
  std::int32_t kind;
  std::int32_t step;
  std::int32_t value;
};
constexpr std::int32_t kLaunchFailed = 0;
constexpr std::int32_t kStatus = 1;

// Everything the forked children use, prepared before the fork so that they only make
// plain system calls.
struct Plan {
  std::string path;
  std::vector<std::string> argStrings;
  std::vector<char*> argv;
  std::vector<std::string> envStrings;
  std::vector<char*> envp;  // empty: this process's environment
  std::string workdir;
  int from[3] = {-1, -1, -1};                              // what becomes standard input, output and error
  std::vector<std::pair<unsigned, unsigned>> closeRanges;  // everything but the kept
  std::vector<int> keep;
  int ipc = -1;
  int pidns = -1;
  std::vector<std::string> devpts;
  int report = -1;
  pid_t parent = -1;  // this process, which the child must not outlive
  struct sigaction defaults {};
  sigset_t noSignals;
};

void writeMessage(int fd, std::int32_t kind, std::int32_t step, std::int32_t value) {
  Message m{kind, step, value};
  while (write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(const Plan& p, LaunchError::Step step) {
  writeMessage(p.report, kLaunchFailed, static_cast<std::int32_t>(step), errno);
  _exit(127);
}

// The program's own process: its directory, standard streams and descriptors, then exec.
[[noreturn]] void becomeProgram(const Plan& p) {
  if (!p.workdir.empty() && chdir(p.workdir.c_str()) != 0) fail(p, LaunchError::Step::Workdir);
  // Move the sources above the standard range first, so that no dup2 overwrites another.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(p.from[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail(p, LaunchError::Step::Prepare);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) fail(p, LaunchError::Step::Prepare);
  }
  for (int fd : p.keep) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail(p, LaunchError::Step::Prepare);
  }
  // Descriptors this process opened without close-on-exec must not leak either.
  for (auto [low, high] : p.closeRanges) syscall(SYS_close_range, low, high, CLOSE_RANGE_CLOEXEC);
  execve(p.path.c_str(), p.argv.data(), p.envp.empty() ? environ : const_cast<char**>(p.envp.data()));
  fail(p, LaunchError::Step::Exec);
}

// Killed when the thread that forked it ends (it waits in spawn() until the program has
// ended, so only when this whole process dies): nothing it runs outlives the caller. The
// flag is not passed to the program's own children (fork clears it); a daemon it leaves
// behind is its own business, or, inside a guest's namespaces, ends with the guest.
void dieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the flag was set.
  if (parent > 0 && getppid() != parent) _exit(127);
}

[[noreturn]] void runChild(const Plan& p) {
  dieWithParent(p.parent);
  setpgid(0, 0);
  // Signals this process ignores or blocks are not the program's business.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &p.defaults, nullptr);
  sigprocmask(SIG_SETMASK, &p.noSignals, nullptr);
  if (p.ipc >= 0 && setns(p.ipc, CLONE_NEWIPC) != 0) fail(p, LaunchError::Step::Namespaces);
  if (!p.devpts.empty()) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail(p, LaunchError::Step::Namespaces);
    for (const auto& dir : p.devpts) {
      if (mount("devpts", dir.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=620") != 0)
        fail(p, LaunchError::Step::Namespaces);
    }
  }
  if (p.pidns < 0) becomeProgram(p);
  if (setns(p.pidns, CLONE_NEWPID) != 0) fail(p, LaunchError::Step::Namespaces);
  // Only the children of a process that entered a PID namespace are inside it.
  pid_t inner = _Fork();
  if (inner == 0) {
    // Its parent, outside the namespace, has no pid here to compare with; should it die
    // first, the program is the namespace's (which ends with its guest).
    dieWithParent(-1);
    becomeProgram(p);
  }
  if (inner < 0) fail(p, LaunchError::Step::Prepare);
  // Hold nothing but the report pipe, so that the program's ends of the output pipes
  // close with it.
  if (p.report > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(p.report - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(p.report + 1), ~0u, 0u);
  int status = 0;
  while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
  }
  writeMessage(p.report, kStatus, 0, status);
  _exit(0);
}

// A descriptor of this side's own, out of the standard range (so the child's dup2 of the
// standard streams cannot overwrite it), close-on-exec.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = aboveStandard(fds[0]);
  p.write = aboveStandard(fds[1]);
  if (p.read >= 0 && p.write >= 0) return true;
  int error = errno;
  closeFd(p.read);
  closeFd(p.write);
  errno = error;
  return false;
}

// The file execve() runs for `name`: itself when it holds a '/', else the first
// executable regular file of that name on `path`.
std::string lookUp(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t begin = 0;
  for (;;) {
    size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat sb;
    if (stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
}

// The environment the program gets: options.env (or this process's own) with each of
// options.setEnv in place of a variable of the same name.
std::vector<std::string> environmentOf(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  }
  for (const auto& set : options.setEnv) {
    std::string name = set.substr(0, set.find('=') + 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
    env.push_back(set);
  }
  return env;
}

std::string searchPath(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (const auto& entry : *env) {
      if (entry.starts_with("PATH=")) return entry.substr(5);
    }
  } else if (const char* path = std::getenv("PATH")) {
    return path;
  }
  return "/bin:/usr/bin";
}

LaunchError launchError(LaunchError::Step step, int error, const Plan& p) {
  std::string what;
  switch (step) {
    case LaunchError::Step::Prepare:
      what = "cannot start " + p.path;
      break;
    case LaunchError::Step::Namespaces:
      what = "cannot enter the namespaces for " + p.path;
      break;
    case LaunchError::Step::Workdir:
      what = "cannot change to " + p.workdir;
      break;
    case LaunchError::Step::Exec:
      what = "cannot run " + p.path;
      break;
  }
  return {step, error, what + ": " + std::strerror(error)};
}

// Reads what is there; false at the end of the pipe.
bool drain(int fd, std::string& into, bool& gotData) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      gotData = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
  }
}

int pollTimeout(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// A refusal to start the program: launchError()'s words, or `text` in their place.
LaunchError refusal(LaunchError::Step step, int error, const Plan& p, std::string text = {}) {
  LaunchError refused = launchError(step, error, p);
  if (!text.empty()) refused.text = std::move(text);
  return refused;
}

// The program and what it starts with: the file run, its arguments and environment, its
// working directory, the namespaces it enters and its signals (all at their defaults,
// none blocked).
std::optional<LaunchError> planProgram(const SpawnOptions& options, Plan& p) {
  if (options.argv.empty()) return refusal(LaunchError::Step::Prepare, EINVAL, p, "nothing to run");
  std::optional<std::vector<std::string>> env;
  if (options.env || !options.setEnv.empty()) env = environmentOf(options);
  p.path = options.program.empty() ? lookUp(options.argv[0], searchPath(env)) : options.program.string();
  if (p.path.empty()) {
    p.path = options.argv[0];
    return refusal(LaunchError::Step::Exec, ENOENT, p, "cannot run " + p.path + ": not found on the PATH");
  }
  p.argStrings = options.argv;
  for (auto& arg : p.argStrings) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  if (env) {
    p.envStrings = std::move(*env);
    for (auto& entry : p.envStrings) p.envp.push_back(entry.data());
    p.envp.push_back(nullptr);
  }
  p.workdir = options.workdir.string();
  p.ipc = options.ipcNamespace;
  p.pidns = options.pidNamespace;
  for (const auto& dir : options.devpts) p.devpts.push_back(dir.string());
  p.parent = getpid();
  p.defaults.sa_handler = SIG_DFL;
  sigemptyset(&p.noSignals);
  return std::nullopt;
}

// The descriptors the program inherits (each once, each open and above the standard
// streams) and the ranges of all the others, which are closed in it.
std::optional<LaunchError> planKeptDescriptors(const SpawnOptions& options, Plan& p) {
  p.keep = options.keep;
  std::sort(p.keep.begin(), p.keep.end());
  p.keep.erase(std::unique(p.keep.begin(), p.keep.end()), p.keep.end());
  for (int fd : p.keep) {
    if (fd < 3)
      return refusal(LaunchError::Step::Prepare, EBADF, p,
                     "descriptor " + std::to_string(fd) + " cannot be kept: it is a standard stream");
    if (fcntl(fd, F_GETFD) < 0)
      return refusal(LaunchError::Step::Prepare, errno, p,
                     "descriptor " + std::to_string(fd) + " to keep is not open");
  }
  unsigned low = 3;
  for (int fd : p.keep) {
    if (static_cast<unsigned>(fd) > low) p.closeRanges.emplace_back(low, fd - 1);
    low = fd + 1;
  }
  p.closeRanges.emplace_back(low, ~0u);
  return std::nullopt;
}

// This side's descriptors for one run: the children's ends, closed here once they are
// forked, and the read ends of the captured output and of the report pipe. Whatever is
// still open is closed when it goes.
struct Descriptors {
  std::vector<int> childSide;
  Pipe out, err, report;

  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    closeChildSide();
    closeFd(out.read);
    closeFd(err.read);
    closeFd(report.read);
  }

  void closeChildSide() {
    for (int fd : childSide) close(fd);
    childSide.clear();
  }

  // /dev/null, opened with `flags` for the child; -1 when it cannot be.
  int openNull(int flags) {
    int fd = aboveStandard(open("/dev/null", flags | O_CLOEXEC));
    if (fd >= 0) childSide.push_back(fd);
    return fd;
  }
};

// What becomes the program's standard input, output and error (the descriptors given,
// /dev/null, or pipes read here), and the report pipe the children write to.
std::optional<LaunchError> connectStreams(const SpawnOptions& options, Plan& p, Descriptors& d) {
  auto failed = [&] { return refusal(LaunchError::Step::Prepare, errno, p); };
  for (int fd : {options.input, options.output.kind == Sink::Kind::Descriptor ? options.output.fd : -1,
                 options.errors.kind == Sink::Kind::Descriptor ? options.errors.fd : -1}) {
    if (fd >= 0 && fcntl(fd, F_GETFD) < 0) return failed();
  }
  if (options.output.kind == Sink::Kind::Descriptor && options.output.fd < 0)
    return refusal(LaunchError::Step::Prepare, EBADF, p, "no descriptor for the standard output");
  if (options.errors.kind == Sink::Kind::Descriptor && options.errors.fd < 0)
    return refusal(LaunchError::Step::Prepare, EBADF, p, "no descriptor for the standard error");
  p.from[0] = options.input >= 0 ? options.input : d.openNull(O_RDONLY);
  if (p.from[0] < 0) return failed();
  for (int stream : {1, 2}) {
    const Sink& sink = stream == 1 ? options.output : options.errors;
    Pipe& pipe = stream == 1 ? d.out : d.err;
    switch (sink.kind) {
      case Sink::Kind::Capture:
        if (!makePipe(pipe)) return failed();
        d.childSide.push_back(pipe.write);
        p.from[stream] = pipe.write;
        break;
      case Sink::Kind::Descriptor:
        p.from[stream] = sink.fd;
        break;
      case Sink::Kind::Null:
        p.from[stream] = d.openNull(O_WRONLY);
        if (p.from[stream] < 0) return failed();
        break;
      case Sink::Kind::SameAsOutput:
        if (stream == 1)
          return refusal(LaunchError::Step::Prepare, EINVAL, p, "standard output cannot go to itself");
        p.from[2] = p.from[1];
        break;
    }
  }
  if (!makePipe(d.report)) return failed();
  d.childSide.push_back(d.report.write);
  p.report = d.report.write;
  return std::nullopt;
}

// The forked child as this side holds it.
struct Child {
  pid_t pid = -1;  // -1: it could not be forked (errno says why)
  Fd pidfd;        // none where the kernel gives no process descriptors
};

// Forks the child, which runs the program (runChild), and takes hold of it: the
// children's ends closed here, its process group made, and the pipes read without
// blocking.
Child startChild(const Plan& p, Descriptors& d) {
  Child child;
  child.pid = fork();
  if (child.pid == 0) runChild(p);
  if (child.pid < 0) return child;
  d.closeChildSide();
  // Also here, so that the group exists before the deadline can come.
  setpgid(child.pid, child.pid);
  child.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  for (int fd : {d.out.read, d.err.read, d.report.read}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

// The wait for the program's end, reading its captured output meanwhile. It is over once
// the program has ended by itself and its output has drained (a descendant may hold the
// pipes), or when the interrupt or the deadline comes: then the process group is killed
// and the program reaped.
class Watch {
 public:
  Watch(const SpawnOptions& options, const Child& child, Descriptors& d, SpawnResult& result,
        Clock::time_point begin)
      : interrupt_(options.interrupt),
        child_(child.pid),
        pidfd_(child.pidfd.get()),
        d_(d),
        result_(result),
        deadline_(begin + options.timeout) {}

  // Waits; the program's wait status as this side reaped it.
  int run() {
    for (;;) {
      auto now = Clock::now();
      std::optional<Clock::duration> wait = exited_ ? waitWhileDraining(now) : waitWhileRunning(now);
      if (!wait || !pollOnce(*wait)) break;
      readOutput();
      if (!exited_) reapIfEnded();
    }
    return status_;
  }

 private:
  // How long the next poll may wait for the running program; nothing once the interrupt
  // or the deadline has come, and the program is killed.
  std::optional<Clock::duration> waitWhileRunning(Clock::time_point now) {
    if (interrupt_ && interrupt_->load()) {
      result_.interrupted = true;
      killGroup();
      return std::nullopt;
    }
    if (now >= deadline_) {
      result_.timedOut = true;
      killGroup();
      return std::nullopt;
    }
    Clock::duration wait = deadline_ - now;
    if (interrupt_) wait = std::min<Clock::duration>(wait, kInterruptSlice);
    if (pidfd_ < 0) wait = std::min<Clock::duration>(wait, kExitSlice);
    return wait;
  }

  // How long the next poll may wait for output after the program's end; nothing once
  // the pipes are closed, quiet for long enough, or read for long enough.
  std::optional<Clock::duration> waitWhileDraining(Clock::time_point now) const {
    if (d_.out.read < 0 && d_.err.read < 0) return std::nullopt;
    auto quietLeft = lastData_ + kQuiet - now;
    auto drainLeft = exitedAt_ + kDrainLimit - now;
    if (now >= deadline_ || quietLeft <= Clock::duration::zero() || drainLeft <= Clock::duration::zero())
      return std::nullopt;
    return std::min({deadline_ - now, quietLeft, drainLeft});
  }

  // Waits for output, or the program's end, at most `wait`; false when polling fails.
  bool pollOnce(Clock::duration wait) const {
    pollfd fds[3];
    nfds_t count = 0;
    if (d_.out.read >= 0) fds[count++] = {d_.out.read, POLLIN, 0};
    if (d_.err.read >= 0) fds[count++] = {d_.err.read, POLLIN, 0};
    if (!exited_ && pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    return !(poll(fds, count, pollTimeout(wait)) < 0 && errno != EINTR);
  }

  void readOutput() {
    bool gotData = false;
    if (d_.out.read >= 0 && !drain(d_.out.read, result_.output, gotData)) closeFd(d_.out.read);
    if (d_.err.read >= 0 && !drain(d_.err.read, result_.errors, gotData)) closeFd(d_.err.read);
    if (gotData) lastData_ = Clock::now();
  }

  void reapIfEnded() {
    pid_t done = waitpid(child_, &status_, WNOHANG);
    if (done == child_ || (done < 0 && errno == ECHILD)) {
      // ECHILD: reaped by someone else (SIGCHLD ignored, a wait for any child), its
      // status lost; a status that is neither an exit nor a signal says so.
      if (done < 0) status_ = 0x7f;
      exited_ = true;
      exitedAt_ = lastData_ = Clock::now();
    }
  }

  void killGroup() {
    kill(-child_, SIGKILL);
    kill(child_, SIGKILL);
    while (waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
  }

  const std::atomic<bool>* interrupt_;
  pid_t child_;
  int pidfd_;
  Descriptors& d_;
  SpawnResult& result_;
  Clock::time_point deadline_;
  int status_ = 0;
  bool exited_ = false;
  Clock::time_point exitedAt_, lastData_;
};

// What the run leaves in `result`: how long it took, the output still in the pipes (after
// a kill), the wait status, and what the children reported: why the program did not
// start, or its status from inside a PID namespace.
void collect(SpawnResult& result, int status, Clock::time_point begin, const Plan& p, Descriptors& d) {
  result.took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  bool ignored = false;
  if (d.out.read >= 0) drain(d.out.read, result.output, ignored);
  if (d.err.read >= 0) drain(d.err.read, result.errors, ignored);
  result.status = ExitStatus{status};
  Message m;
  while (read(d.report.read, &m, sizeof m) == sizeof m) {
    if (m.kind == kLaunchFailed && !result.launchError) {
      result.launchError = launchError(static_cast<LaunchError::Step>(m.step), m.value, p);
    } else if (m.kind == kStatus && !result.timedOut && !result.interrupted) {
      result.status = ExitStatus{m.value};
    }
  }
}

}  // namespace

std::string seconds(milliseconds duration) {
  char text[32];
  snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

SpawnResult spawn(const SpawnOptions& options) {
  SpawnResult result;
  Plan plan;
  Descriptors fds;
  result.launchError = planProgram(options, plan);
  if (!result.launchError) result.launchError = planKeptDescriptors(options, plan);
  if (!result.launchError) result.launchError = connectStreams(options, plan, fds);
  if (result.launchError) return result;
  auto begin = Clock::now();
  Child child = startChild(plan, fds);
  if (child.pid < 0) {
    result.launchError = refusal(LaunchError::Step::Prepare, errno, plan);
    return result;
  }
  int status = Watch(options, child, fds, result, begin).run();
  collect(result, status, begin, plan, fds);
  return result;
}

}  // namespace suite
