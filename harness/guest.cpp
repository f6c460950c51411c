#include "guest.hpp"

#include "procfs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace suite {

namespace {

// What the init writes to the harness for each process it reaps (and once, first, for
// the main process it started).
struct Report {
  std::int32_t kind;  // kStarted or kReaped
  std::int32_t pid;   // inside the guest's namespace
  std::int32_t status;
};
constexpr std::int32_t kStarted = 0;
constexpr std::int32_t kReaped = 1;

std::runtime_error systemError(const std::string& what, int error = errno) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

int checked(int result, const char* what) {
  if (result == -1) throw systemError(what);
  return result;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  checked(pipe2(fds, O_CLOEXEC), "pipe2");
  return {fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Raw fork: the children of a possibly multi-threaded process may only make plain
// system calls, and skipping the C library's fork handlers is what they need.
pid_t rawClone(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string readLink(const std::string& path) {
  char buffer[256];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The child of `init` whose pid inside the namespace is `nspid`, as this process sees
// it, or -1.
pid_t childWithNamespacePid(pid_t init, pid_t nspid) {
  for (pid_t pid : proc::childrenOf(init)) {
    if (proc::namespacePid(pid) == nspid) return pid;
  }
  return -1;
}

std::string printable(const std::string& text, size_t limit) {
  std::string shown;
  size_t from = text.size() > limit ? text.size() - limit : 0;
  if (from > 0) shown = "[... " + std::to_string(from) + " bytes before]\n";
  for (size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 32 && c < 127)) {
      shown += static_cast<char>(c);
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return shown;
}

std::filesystem::path makeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw systemError("mkdtemp");
  return pattern;
}

// Everything the init needs, prepared before cloning so that it allocates nothing.
struct Launch {
  std::string path;
  std::string initPath;
  std::vector<std::string> initArgStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> initArgv;
  int stdinFd = -1;
  int outFd = -1;
  int errFd = -1;
  bool hideProc = false;
  bool ownProc = false;
  // With a mount namespace of its own, files are opened again inside it, so that
  // nothing the guest holds refers to a mount of the namespace outside.
  std::string stdinPath;
  std::string outPath;  // empty unless the output goes to a file
  bool errorsToOutput = false;
  int reportFd = -1;
  int execErrorFd = -1;
  int syncFd = -1;
};

// The cloned child: becomes pid 1 of the new namespaces, sets up the mounts, puts the
// guest's streams and its pipes on the descriptors guest-init expects and runs it.
[[noreturn]] void runInit(const Launch& l) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A session of its own keeps the whole namespace's process tree self-contained, as a
  // checkpointer that saves the tree from its init requires.
  setsid();
  char go;
  if (::read(l.syncFd, &go, 1) != 1) _exit(126);
  if (l.hideProc || l.ownProc) {
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (l.hideProc) mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k");
    if (l.ownProc) mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  int from[5] = {l.stdinFd, l.outFd, l.errFd, l.reportFd, l.execErrorFd};
  if (l.hideProc || l.ownProc) {
    from[0] = ::open(l.stdinPath.c_str(), O_RDONLY);
    if (!l.outPath.empty()) from[1] = ::open(l.outPath.c_str(), O_WRONLY | O_APPEND);
    if (l.errorsToOutput) from[2] = from[1];
  }
  // Move every descriptor above the target range first, so no dup2 overwrites another.
  int moved[5];
  for (int i = 0; i < 5; ++i) moved[i] = fcntl(from[i], F_DUPFD, 10);
  for (int i = 0; i < 5; ++i) dup2(moved[i], i);
  syscall(SYS_close_range, 5u, ~0u, 0u);
  char* noEnvironment[] = {nullptr};
  execve(l.initPath.c_str(), l.initArgv.data(), noEnvironment);
  int error = errno;
  writeAll(4, &error, sizeof error);
  _exit(126);
}

void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw systemError("open " + path);
  bool ok = writeAll(fd, text.data(), text.size());
  int error = errno;
  ::close(fd);
  if (!ok) throw systemError("write " + path, error);
}

}  // namespace

// --- ExitStatus -------------------------------------------------------------------------

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string ExitStatus::describe() const {
  if (exited()) return "exited with status " + std::to_string(code());
  if (signaled()) {
    const char* abbrev = sigabbrev_np(signal());
    std::string text = "killed by " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(signal()));
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(raw);
}

ExitStatus ExitStatus::exitedWith(int code) { return {(code & 0xff) << 8}; }
ExitStatus ExitStatus::killedBy(int signal) { return {signal & 0x7f}; }

// --- Paths ------------------------------------------------------------------------------

std::filesystem::path guestDir() {
  if (const char* dir = std::getenv("SUITE_GUEST_DIR")) return dir;
  return SUITE_GUEST_DIR_DEFAULT;
}

std::filesystem::path helperDir() {
  if (const char* dir = std::getenv("SUITE_HELPER_DIR")) return dir;
  return SUITE_HELPER_DIR_DEFAULT;
}

std::filesystem::path suiteBinary(std::string_view name) { return guestDir() / name; }
std::filesystem::path helperBinary(std::string_view name) { return helperDir() / name; }

// --- Guest ------------------------------------------------------------------------------

Guest Guest::start(const std::string& program, Options options) {
  Guest guest;
  Launch l;
  l.path = program.find('/') == std::string::npos ? suiteBinary(program).string() : program;
  if (access(l.path.c_str(), X_OK) != 0) throw systemError("cannot run " + l.path);
  guest.program_ = l.path;
  guest.outputKind_ = options.output;

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  for (auto& [name, value] : env) l.envStrings.push_back(name + "=" + value);

  guest.scratch_ = makeTempDir("guest-io-");
  if (options.workdir.empty()) {
    guest.workdir_ = makeTempDir("guest-work-");
    guest.ownWorkdir_ = true;
    if (options.uid) checked(chown(guest.workdir_.c_str(), *options.uid, options.gid.value_or(-1)), "chown");
  } else {
    guest.workdir_ = options.workdir;
  }
  l.hideProc = options.hideProc;
  l.ownProc = options.ownProc;
  l.stdinPath = options.stdinPath;
  l.errorsToOutput = options.errors == Errors::SameAsOutput;
  l.initPath = helperBinary("guest-init").string();
  if (access(l.initPath.c_str(), X_OK) != 0) throw systemError("cannot run " + l.initPath);
  auto& a = l.initArgStrings;
  a = {"guest-init", guest.workdir_.string(), options.output == Output::Terminal ? "1" : "0",
       options.uid ? std::to_string(*options.uid) : "-", options.gid ? std::to_string(*options.gid) : "-"};
  a.push_back(std::to_string(options.limits.size()));
  for (auto [resource, value] : options.limits)
    a.push_back(std::to_string(resource) + "=" + std::to_string(value));
  a.push_back(std::to_string(options.args.size() + 1));
  a.push_back(l.path);
  a.push_back(options.argv0.value_or(l.path));
  for (auto& arg : options.args) a.push_back(arg);
  a.push_back("");
  // The guest's environment travels as arguments: guest-init itself runs without one.
  for (auto& entry : l.envStrings) a.push_back(entry);
  for (auto& arg : a) l.initArgv.push_back(arg.data());
  l.initArgv.push_back(nullptr);

  // Descriptors the children use, closed here once the init is started.
  std::vector<int> childSide;
  l.stdinFd = checked(::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC), "open stdin");
  childSide.push_back(l.stdinFd);
  switch (options.output) {
    case Output::Pipe: {
      Pipe p = makePipe();
      guest.outFd_ = p.read;
      l.outFd = p.write;
      break;
    }
    case Output::File: {
      std::string file = (guest.scratch_ / "output").string();
      l.outFd = checked(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), "open output");
      l.outPath = file;
      guest.outFd_ = checked(::open(file.c_str(), O_RDONLY | O_CLOEXEC), "open output");
      break;
    }
    case Output::Terminal: {
      guest.outFd_ = checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
      char name[64];
      if (grantpt(guest.outFd_) != 0 || unlockpt(guest.outFd_) != 0 ||
          ptsname_r(guest.outFd_, name, sizeof name) != 0) {
        throw systemError("pseudo-terminal");
      }
      l.outFd = checked(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "open pts");
      guest.terminal_ = name;
      break;
    }
  }
  childSide.push_back(l.outFd);
  if (options.errors == Errors::SameAsOutput) {
    l.errFd = l.outFd;
    guest.errEof_ = true;
  } else {
    Pipe p = makePipe();
    guest.errFd_ = p.read;
    l.errFd = p.write;
    childSide.push_back(l.errFd);
  }
  Pipe report = makePipe();
  Pipe execError = makePipe();
  Pipe sync = makePipe();
  guest.reportFd_ = report.read;
  l.reportFd = report.write;
  l.execErrorFd = execError.write;
  l.syncFd = sync.read;
  childSide.insert(childSide.end(), {report.write, execError.write, sync.read});

  unsigned long flags = CLONE_NEWPID;
  if (options.privateIpc) flags |= CLONE_NEWIPC;
  if (options.hideProc || options.ownProc) flags |= CLONE_NEWNS;
  const bool userNamespace = geteuid() != 0;
  if (userNamespace) flags |= CLONE_NEWUSER;

  pid_t init = rawClone(flags);
  if (init == 0) runInit(l);
  int cloneError = errno;
  if (options.restorable && init > 0) {
    for (int fd :
         {options.output == Output::Pipe ? l.outFd : -1, guest.errFd_ >= 0 ? l.errFd : -1, l.reportFd}) {
      if (fd >= 0) guest.kept_.push_back(checked(fcntl(fd, F_DUPFD_CLOEXEC, 3), "dup"));
    }
  }
  for (int fd : childSide) ::close(fd);
  if (init < 0) {
    closeFd(execError.read);
    closeFd(sync.write);
    throw systemError("clone", cloneError);
  }
  guest.init_ = init;
  if (userNamespace) {
    std::string proc = "/proc/" + std::to_string(init);
    writeFile(proc + "/setgroups", "deny");
    writeFile(proc + "/uid_map", "0 " + std::to_string(geteuid()) + " 1");
    writeFile(proc + "/gid_map", "0 " + std::to_string(getegid()) + " 1");
  }
  writeAll(sync.write, "g", 1);
  closeFd(sync.write);

  // The exec-error pipe closes without a word when the guest's exec succeeded.
  int error = 0;
  ssize_t n;
  do n = ::read(execError.read, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  closeFd(execError.read);
  if (n > 0) {
    guest.kill();
    throw systemError("cannot start " + l.path, error);
  }

  Report started{};
  do n = ::read(guest.reportFd_, &started, sizeof started);
  while (n < 0 && errno == EINTR);
  if (n != sizeof started || started.kind != kStarted) {
    guest.kill();
    throw std::runtime_error("the guest's init did not report " + l.path);
  }
  guest.nspid_ = started.pid;
  guest.pid_ = childWithNamespacePid(init, guest.nspid_);
  if (guest.pid_ < 0) {
    // The guest ended before it could be found; its status arrives as a report.
    guest.pid_ = 0;
  }
  setNonBlocking(guest.reportFd_);
  setNonBlocking(guest.outFd_);
  if (guest.errFd_ >= 0) setNonBlocking(guest.errFd_);
  return guest;
}

Guest::Guest(Guest&& other) noexcept { *this = std::move(other); }

Guest& Guest::operator=(Guest&& other) noexcept {
  if (this != &other) {
    kill();
    program_ = std::move(other.program_);
    init_ = std::exchange(other.init_, -1);
    pid_ = std::exchange(other.pid_, -1);
    nspid_ = std::exchange(other.nspid_, -1);
    outFd_ = std::exchange(other.outFd_, -1);
    errFd_ = std::exchange(other.errFd_, -1);
    reportFd_ = std::exchange(other.reportFd_, -1);
    outputKind_ = other.outputKind_;
    outEof_ = other.outEof_;
    errEof_ = other.errEof_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    exit_ = other.exit_;
    orphans_ = std::move(other.orphans_);
    workdir_ = std::move(other.workdir_);
    scratch_ = std::move(other.scratch_);
    ownWorkdir_ = std::exchange(other.ownWorkdir_, false);
    kept_ = std::exchange(other.kept_, {});
    terminal_ = std::move(other.terminal_);
  }
  return *this;
}

Guest::~Guest() { kill(); }

void Guest::readReports() {
  if (reportFd_ < 0) return;
  Report r;
  while (::read(reportFd_, &r, sizeof r) == sizeof r) {
    if (r.kind != kReaped) continue;
    if (r.pid == nspid_ && !exit_) {
      exit_ = ExitStatus{r.status};
    } else {
      orphans_.push_back({r.pid, ExitStatus{r.status}});
    }
  }
}

void Guest::readAvailable(Duration wait) {
  pollfd fds[3];
  int count = 0;
  bool outPolled = outFd_ >= 0 && !outEof_ && outputKind_ != Output::File;
  if (outPolled) fds[count++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0 && !errEof_) fds[count++] = {errFd_, POLLIN, 0};
  if (reportFd_ >= 0) fds[count++] = {reportFd_, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  // A regular file cannot be polled: look at it again every few milliseconds.
  if (outputKind_ == Output::File && outFd_ >= 0) timeout = std::min(timeout, 5);
  if (poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) return;

  auto drain = [](int fd, std::string& into, bool& eof, bool untilEnd) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of file on a pipe; EIO on a terminal master once no slave is open.
      if (untilEnd && (n == 0 || (n < 0 && errno == EIO))) eof = true;
      return;
    }
  };
  if (outFd_ >= 0 && !outEof_) drain(outFd_, out_, outEof_, outputKind_ != Output::File);
  if (errFd_ >= 0 && !errEof_) drain(errFd_, err_, errEof_, true);
  readReports();
}

const std::string& Guest::output() {
  readAvailable(0ms);
  return out_;
}

const std::string& Guest::errors() {
  readAvailable(0ms);
  return err_;
}

std::string Guest::takeOutput() {
  readAvailable(0ms);
  return std::exchange(out_, {});
}

std::string Guest::takeErrors() {
  readAvailable(0ms);
  return std::exchange(err_, {});
}

bool Guest::waitUntil(const std::function<bool()>& done, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  readAvailable(0ms);
  for (;;) {
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<Duration>(deadline - now);
    readAvailable(std::min<Duration>(left + 1ms, 50ms));
  }
}

bool Guest::waitForOutput(std::string_view text, Duration timeout) {
  return waitUntil([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool Guest::waitForErrors(std::string_view text, Duration timeout) {
  return waitUntil([&] { return err_.find(text) != std::string::npos; }, timeout);
}

bool Guest::waitForOutputMatching(const std::regex& pattern, Duration timeout) {
  return waitUntil([&] { return std::regex_search(out_, pattern); }, timeout);
}

void Guest::readFor(Duration duration) {
  waitUntil([] { return false; }, duration);
}

std::optional<ExitStatus> Guest::waitForExit(Duration timeout) {
  waitUntil([&] { return exit_.has_value(); }, timeout);
  return exit_;
}

std::vector<pid_t> Guest::processes() const {
  std::vector<pid_t> found;
  if (init_ <= 0) return found;
  std::string ns = readLink("/proc/" + std::to_string(init_) + "/ns/pid");
  if (ns.empty()) return found;
  for (pid_t pid : allPids()) {
    if (pid == init_) continue;
    if (readLink("/proc/" + std::to_string(pid) + "/ns/pid") == ns) found.push_back(pid);
  }
  auto main = std::find(found.begin(), found.end(), pid_);
  if (main != found.end()) std::rotate(found.begin(), main, main + 1);
  return found;
}

void Guest::signal(int sig) const {
  if (pid_ > 0 && init_ > 0) ::kill(pid_, sig);
}

void Guest::signalGroup(int sig) const {
  if (pid_ > 0 && init_ > 0) ::kill(-pid_, sig);
}

void Guest::signalAll(int sig) const {
  for (pid_t pid : processes()) ::kill(pid, sig);
}

void Guest::closeOutput() {
  readAvailable(0ms);
  closeFd(outFd_);
  outEof_ = true;
}

void Guest::kill() {
  if (init_ > 0) {
    ::kill(init_, SIGKILL);
    int status;
    while (waitpid(init_, &status, __WALL) < 0 && errno == EINTR) {
    }
    init_ = -1;
  }
  if (outFd_ >= 0 || errFd_ >= 0 || reportFd_ >= 0) readAvailable(0ms);
  release();
}

std::vector<std::pair<int, std::string>> Guest::keptPipes() const {
  std::vector<std::pair<int, std::string>> pipes;
  for (int fd : kept_) pipes.emplace_back(fd, readLink("/proc/self/fd/" + std::to_string(fd)));
  return pipes;
}

void Guest::dumped() {
  if (init_ > 0) {
    int status;
    while (waitpid(init_, &status, __WALL) < 0 && errno == EINTR) {
    }
    init_ = -1;
  }
  readAvailable(0ms);
}

void Guest::restored(pid_t init) {
  init_ = init;
  pid_ = 0;
  // A terminal master reads as ended while no slave is open, as during the dump.
  if (outputKind_ == Output::Terminal && outFd_ >= 0) outEof_ = false;
  pid_ = std::max<pid_t>(0, childWithNamespacePid(init, nspid_));
}

void Guest::release() {
  for (int& fd : kept_) closeFd(fd);
  kept_.clear();
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(reportFd_);
  std::error_code ignored;
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  if (ownWorkdir_ && !workdir_.empty()) std::filesystem::remove_all(workdir_, ignored);
  ownWorkdir_ = false;
}

std::string Guest::transcript() const {
  std::string text = "guest " + program_ + " (pid " + std::to_string(pid_) + ")\n";
  text += "--- standard output ---\n" + printable(out_, 4000) + "\n";
  if (errFd_ >= 0 || !err_.empty()) text += "--- standard error ---\n" + printable(err_, 2000) + "\n";
  text += "--- main process: " + (exit_ ? exit_->describe() : std::string("running")) + "\n";
  for (auto& r : orphans_) {
    text += "--- orphan " + std::to_string(r.nspid) + ": " + r.status.describe() + "\n";
  }
  return text;
}

}  // namespace suite
