// Starting a guest and watching it: its init cloned into new namespaces (guest_launch.cpp
// sets it up), the main process found and held, its output captured with deadlines and
// bounds, signals sent to its processes, and its end.
#include "guest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <utility>

#include "guest_detail.hpp"
#include "guest_launch.hpp"
#include "init/protocol.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"

namespace suite {

using guest_detail::checked;
using guest_detail::childWithNamespacePid;
using guest_detail::readLink;
using guest_detail::setNonBlocking;
using guest_detail::systemError;
using guest_launch::cloneInit;
using guest_launch::environmentFile;
using guest_launch::initPlan;
using guest_launch::Launch;
using guest_launch::launchFor;
using guest_launch::mapUserNamespace;
using guest_launch::namespaceFlags;

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  checked(pipe2(fds, O_CLOEXEC), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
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

// The most one call reads of one channel before it returns to its caller's deadline
// check, however fast the guest writes.
constexpr std::size_t kReadBound = 1 << 20;

// Reads what `fd` has into `into`, at most `bound` bytes. Whether it stopped at the bound
// (more may be waiting) and whether the channel has ended: end of file, or EIO on a
// terminal master once no slave is open. An empty read of a regular file is only its
// end for now.
struct ReadSome {
  bool atBound = false;
  bool ended = false;
};

ReadSome readSome(int fd, std::string& into, std::size_t bound) {
  char buffer[65536];
  while (bound > 0) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, bound));
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      bound -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {.ended = n == 0 || (n < 0 && errno == EIO)};
  }
  return {.atBound = true};
}

// Whether `text` has arrived in `arrived`, which only grows while it is waited for: each
// look starts where the one before could not have missed it, so that waiting for a
// flat-out writer does not search the same bytes again and again.
std::function<bool()> arrivalIn(const std::string& arrived, std::string_view text) {
  return [&arrived, text, from = std::size_t{0}]() mutable {
    if (from > arrived.size()) from = 0;
    if (arrived.find(text, from) != std::string::npos) return true;
    from = arrived.size() >= text.size() ? arrived.size() - text.size() + 1 : 0;
    return false;
  };
}

}  // namespace

// --- Starting ---------------------------------------------------------------------------

void Guest::Channels::handTo(Launch& l) const {
  int fds[6] = {init.stdinFd.get(), init.out.get(),        l.errorsToOutput ? init.out.get() : init.err.get(),
                init.report.get(),  init.startError.get(), init.environment.get()};
  std::copy(std::begin(fds), std::end(fds), l.fds);
  l.syncFd = init.sync.get();
  l.outPath = outPath;
}

Guest Guest::start(const std::string& program, Options options) {
  Guest guest;
  guest.program_ = program.find('/') == std::string::npos ? suiteBinary(program).string() : program;
  if (access(guest.program_.c_str(), X_OK) != 0) throw systemError("cannot run " + guest.program_);
  guest.outputKind_ = options.output;
  guest.outputLimit_ = options.outputLimit;
  Launch launch = launchFor(options);
  // From here on, what is made belongs to `guest` or `channels`: a throw closes and
  // removes it all, the init included.
  guest.makeDirectories(options);
  guest.errorsKind_ = options.errors;
  if (options.workdirMount && (options.hideProc || options.ownProc || options.ownTerminals))
    launch.workdirMount = guest.workdir_.string();
  init::InitPlan plan = initPlan(guest.program_, guest.workdir_, options);
  launch.initArgs = plan.toArgs();
  Channels channels = guest.openChannels(options);
  channels.init.environment = environmentFile(plan.environmentBlock());
  channels.handTo(launch);
  const bool userNamespace = geteuid() != 0;
  if (options.freezer) {
    std::string why;
    guest.freezer_ = Freezer::make(&why);
    if (!guest.freezer_) throw std::runtime_error("cannot hold " + guest.program_ + " still: " + why);
  }
  guest.init_ = cloneInit(launch, namespaceFlags(options, userNamespace));
  // Inside its cgroup before it starts anything (it waits for the go below).
  if (guest.freezer_) guest.freezer_->add(guest.init_);
  if (options.restorable) guest.keepPipes(channels);
  channels.init = {};  // the init has its own copies
  if (userNamespace) mapUserNamespace(guest.init_);
  if (!writeAll(channels.sync.get(), "g", 1)) throw systemError("cannot let the guest's init go on");
  if (launch.terminal) guest.receiveTerminal(channels);
  channels.sync.reset();
  if (options.stopAtStart) {
    guest.heldStart_ = std::move(channels.startError);
    guest.awaitStarted();
    guest.findMain();
    guest.awaitStopBeforeExec();
    return guest;
  }
  guest.awaitExec(std::move(channels.startError));
  guest.awaitStarted();
  guest.findMain();
  return guest;
}

// Until the main process waits for its signal to go on, just before its exec; a failure
// of a step before it comes on the start-error pipe.
void Guest::awaitStopBeforeExec() {
  auto until = std::chrono::steady_clock::now() + 10s;
  const std::string waiting = std::to_string(SYS_rt_sigtimedwait) + " ";
  for (;;) {
    pollfd failed{heldStart_.get(), POLLIN, 0};
    if (poll(&failed, 1, 2) > 0) {
      awaitExec(std::move(heldStart_));
      throw std::runtime_error("the guest's init let " + program_ + " run before it was resumed");
    }
    if (pid_ > 0) {
      auto call = proc::readText("/proc/" + std::to_string(pid_) + "/syscall");
      if (call && call->starts_with(waiting)) return;
    }
    if (std::chrono::steady_clock::now() >= until)
      throw std::runtime_error(program_ + " was not held before its exec within 10 s");
  }
}

void Guest::resume() {
  if (!heldStart_) return;
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
  awaitExec(std::move(heldStart_));
}

void Guest::makeDirectories(const Options& options) {
  workdir_ = options.workdir;
  if (options.output != Output::File && !workdir_.empty()) return;
  tempDir_ = makeOwnedTempDir("guest");
  if (!workdir_.empty()) return;
  workdir_ = tempDir_.path() / "work";
  checked(mkdir(workdir_.c_str(), 0700), "mkdir " + workdir_.string());
  if (options.uid) {
    // The guest's user passes through the directory to its own working directory.
    checked(chmod(tempDir_.path().c_str(), 0711), "chmod " + tempDir_.path().string());
    checked(chown(workdir_.c_str(), *options.uid, options.gid.value_or(-1)), "chown " + workdir_.string());
  }
}

Guest::Channels Guest::openChannels(const Options& options) {
  Channels c;
  c.init.stdinFd =
      Fd(checked(::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC), "open " + options.stdinPath));
  switch (options.output) {
    case Output::Pipe: {
      Pipe p = makePipe();
      out_.fd = std::move(p.read);
      c.init.out = std::move(p.write);
      break;
    }
    case Output::File: {
      c.outPath = (tempDir_.path() / "output").string();
      c.init.out = Fd(checked(::open(c.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600),
                              "open " + c.outPath));
      out_.fd = Fd(checked(::open(c.outPath.c_str(), O_RDONLY | O_CLOEXEC), "open " + c.outPath));
      break;
    }
    case Output::Terminal: {
      // In a devpts instance of the guest's own, the init opens it (receiveTerminal).
      if (options.ownTerminals) break;
      Fd master(checked(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
      if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) throw systemError("pseudo-terminal");
      takeTerminal(std::move(master));
      c.init.out = openTerminal();
      break;
    }
  }
  if (options.errors == Errors::Pipe) {
    Pipe p = makePipe();
    err_.fd = std::move(p.read);
    c.init.err = std::move(p.write);
  } else {
    err_.ended = true;
  }
  Pipe report = makePipe();
  reportFd_ = std::move(report.read);
  c.init.report = std::move(report.write);
  Pipe startError = makePipe();
  c.startError = std::move(startError.read);
  c.init.startError = std::move(startError.write);
  // A socket, on which the init can send the master of a terminal it opened.
  int sync[2];
  checked(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync), "socketpair");
  c.sync = Fd(sync[0]);
  c.init.sync = Fd(sync[1]);
  // Reading never blocks, not even while a write end is kept here for a restore.
  if (out_.fd) setNonBlocking(out_.fd);
  if (err_.fd) setNonBlocking(err_.fd);
  setNonBlocking(reportFd_);
  return c;
}

// The start-error pipe closes without a word when the guest's exec succeeded.
void Guest::awaitExec(Fd startError) {
  init::StartError failure{};
  ssize_t n;
  do n = ::read(startError.get(), &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  if (n == 0) return;
  if (n < 0) throw systemError("cannot hear whether " + program_ + " started");
  if (n != sizeof failure) throw std::runtime_error("the guest's init broke off starting " + program_);
  std::string doing =
      failure.kind == init::Kind::SetupFailed ? "cannot set up the guest's init for " : "cannot start ";
  throw systemError(doing + program_ + ": " + failure.describe(), failure.error);
}

void Guest::awaitStarted() {
  init::Report started{};
  for (;;) {
    ssize_t n = ::read(reportFd_.get(), &started, sizeof started);
    if (n == sizeof started && started.kind == init::Kind::Started) break;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
      throw std::runtime_error("the guest's init did not report " + program_);
    }
    // Nothing yet. The init, once past the exec, writes at once unless it has ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(init_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == init_) {
      throw std::runtime_error("the guest's init ended before it reported " + program_);
    }
    pollfd ready{reportFd_.get(), POLLIN, 0};
    poll(&ready, 1, 100);
  }
  nspid_ = started.pid;
}

void Guest::findMain() {
  // The guest may have ended before it could be found; its status arrives as a report.
  pid_ = std::max<pid_t>(0, childWithNamespacePid(init_, nspid_));
  holdMain();
}

// A process descriptor on the main process just found. The pid may have been reaped and
// taken by another process between finding it and opening the descriptor, so the process
// is taken for the main one only when, with the descriptor open (which keeps its pid
// from going to another), it is still the init's child with the main process's pid
// inside the namespace.
void Guest::holdMain() {
  mainFd_.reset();
  if (pid_ <= 0) return;
  Fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (!fd) return;
  auto parent = proc::statField(pid_, 4);
  if (parent && *parent == std::to_string(init_) && proc::namespacePid(pid_) == nspid_)
    mainFd_ = std::move(fd);
}

// --- Moving -----------------------------------------------------------------------------

Guest::Guest(Guest&& other) noexcept { *this = std::move(other); }

Guest& Guest::operator=(Guest&& other) noexcept {
  if (this != &other) {
    kill();
    program_ = std::move(other.program_);
    init_ = std::exchange(other.init_, -1);
    pid_ = std::exchange(other.pid_, -1);
    nspid_ = std::exchange(other.nspid_, -1);
    mainFd_ = std::move(other.mainFd_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    reportFd_ = std::move(other.reportFd_);
    heldStart_ = std::move(other.heldStart_);
    outputKind_ = other.outputKind_;
    outputLimit_ = other.outputLimit_;
    killedAtLimit_ = other.killedAtLimit_;
    limitKillDone_ = other.limitKillDone_;
    exit_ = other.exit_;
    exitStale_ = other.exitStale_;
    orphans_ = std::move(other.orphans_);
    orphansAtExit_ = other.orphansAtExit_;
    workdir_ = std::move(other.workdir_);
    tempDir_ = std::move(other.tempDir_);
    kept_ = std::exchange(other.kept_, {});
    terminal_ = std::move(other.terminal_);
    terminalDevice_ = std::exchange(other.terminalDevice_, std::nullopt);
    terminalNamespace_ = std::move(other.terminalNamespace_);
    errorsKind_ = other.errorsKind_;
    savedPipes_ = std::move(other.savedPipes_);
    savedTerminal_ = std::move(other.savedTerminal_);
    freezer_ = std::move(other.freezer_);
  }
  return *this;
}

Guest::~Guest() { kill(); }

// --- Output and reports -----------------------------------------------------------------

void Guest::readReports() {
  if (!reportFd_) return;
  init::Report r;
  while (::read(reportFd_.get(), &r, sizeof r) == sizeof r) {
    if (r.kind != init::Kind::Reaped) continue;
    if (r.pid == nspid_ && (!exit_ || exitStale_)) {
      exit_ = ExitStatus{r.status};
      exitStale_ = false;
      orphansAtExit_ = orphans_.size();
    } else {
      orphans_.push_back({r.pid, ExitStatus{r.status}});
    }
  }
}

void Guest::readAvailable(Duration wait) {
  const bool outReadable = readable(out_);
  const bool errReadable = readable(err_);
  const bool outFile = outputKind_ == Output::File;
  pollfd fds[3];
  int count = 0;
  if (outReadable && !outFile) fds[count++] = {out_.fd.get(), POLLIN, 0};
  if (errReadable) fds[count++] = {err_.fd.get(), POLLIN, 0};
  if (reportFd_) fds[count++] = {reportFd_.get(), POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  // A regular file cannot be polled: look at it again every few milliseconds, at once
  // when the last read left some.
  if (outReadable && outFile) timeout = std::min(timeout, out_.atBound ? 0 : 5);
  if (poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) return;
  if (outReadable) readChannel(out_, !outFile);
  if (errReadable) readChannel(err_, true);
  readReports();
  endFileWriterAtLimit();
}

// Whether a read of `channel` may take more: it is open, and below the limit.
bool Guest::readable(const Channel& channel) const {
  return channel.fd && !channel.ended && channel.text.size() < outputLimit_;
}

void Guest::readChannel(Channel& channel, bool untilEnd) {
  ReadSome r =
      readSome(channel.fd.get(), channel.text, std::min(kReadBound, outputLimit_ - channel.text.size()));
  channel.atBound = r.atBound;
  if (untilEnd && r.ended) channel.ended = true;
}

// A file cannot hold its writer up: at the limit every process of the guest is killed,
// and again on each later read while any is left (one forked meanwhile).
void Guest::endFileWriterAtLimit() {
  if (outputKind_ == Output::File && out_.fd && out_.text.size() >= outputLimit_) killedAtLimit_ = true;
  if (!killedAtLimit_ || limitKillDone_ || init_ <= 0) return;
  std::vector<pid_t> left = processes();
  for (pid_t pid : left) signalProcess(pid, SIGKILL);
  limitKillDone_ = left.empty();
}

const std::string& Guest::output() {
  readAvailable(0ms);
  return out_.text;
}

const std::string& Guest::errors() {
  readAvailable(0ms);
  return err_.text;
}

std::string Guest::takeOutput() {
  readAvailable(0ms);
  return std::exchange(out_.text, {});
}

std::string Guest::takeErrors() {
  readAvailable(0ms);
  return std::exchange(err_.text, {});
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
  return waitUntil(arrivalIn(out_.text, text), timeout);
}

bool Guest::waitForErrors(std::string_view text, Duration timeout) {
  return waitUntil(arrivalIn(err_.text, text), timeout);
}

bool Guest::waitForOutputMatching(const std::regex& pattern, Duration timeout) {
  return waitUntil([&] { return std::regex_search(out_.text, pattern); }, timeout);
}

void Guest::readFor(Duration duration) {
  waitUntil([] { return false; }, duration);
}

std::optional<ExitStatus> Guest::waitForExit(Duration timeout) {
  waitUntil([&] { return exit_.has_value(); }, timeout);
  return exit_;
}

// --- Processes and signals --------------------------------------------------------------

std::vector<pid_t> Guest::processes() const {
  std::vector<pid_t> found;
  if (init_ <= 0) return found;
  // The guest's session lives below its init, so only that part of the process tree is
  // read where the kernel lists children; else every process is looked at.
  std::vector<pid_t> candidates;
  if (auto below = proc::descendantsOf(init_)) {
    std::string ns = readLink("/proc/" + std::to_string(init_) + "/ns/pid");
    for (pid_t pid : *below) {
      if (!ns.empty() && readLink("/proc/" + std::to_string(pid) + "/ns/pid") == ns)
        candidates.push_back(pid);
    }
  } else {
    candidates = namespaceProcesses();
  }
  for (pid_t pid : candidates) {
    if (proc::namespaceSession(pid) == nspid_) found.push_back(pid);
  }
  auto main = std::find(found.begin(), found.end(), pid_);
  if (main != found.end()) std::rotate(found.begin(), main, main + 1);
  return found;
}

std::vector<pid_t> Guest::namespaceProcesses() const {
  std::vector<pid_t> found;
  if (init_ <= 0) return found;
  std::string ns = readLink("/proc/" + std::to_string(init_) + "/ns/pid");
  if (ns.empty()) return found;
  for (pid_t pid : allPids()) {
    if (pid != init_ && readLink("/proc/" + std::to_string(pid) + "/ns/pid") == ns) found.push_back(pid);
  }
  return found;
}

void Guest::signal(int sig) const {
  if (pid_ > 0 && init_ > 0 && mainFd_) syscall(SYS_pidfd_send_signal, mainFd_.get(), sig, nullptr, 0u);
}

void Guest::signalGroup(int sig) const {
  if (pid_ <= 0 || init_ <= 0) return;
  // While the main process has not been reaped its pid, the group's id, is not free.
  if (mainFd_ && syscall(SYS_pidfd_send_signal, mainFd_.get(), 0, nullptr, 0u) == 0) {
    ::kill(-pid_, sig);
    return;
  }
  // Else the id may have gone to another process and its group: signal the members of
  // the group among the guest's own processes only.
  for (pid_t pid : processes()) {
    auto group = proc::statField(pid, 5);
    if (group && *group == std::to_string(pid_)) signalProcess(pid, sig);
  }
}

void Guest::signalAll(int sig) const {
  for (pid_t pid : processes()) signalProcess(pid, sig);
}

// Signals `pid`, found among the guest's processes a moment ago, through a process
// descriptor taken while it is still in the guest's namespace: should it have ended and
// its pid gone to another process meanwhile, that one is not hit.
void Guest::signalProcess(pid_t pid, int sig) const {
  Fd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return;
  std::string ns = readLink("/proc/" + std::to_string(init_) + "/ns/pid");
  if (ns.empty() || readLink("/proc/" + std::to_string(pid) + "/ns/pid") != ns) return;
  syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0u);
}

// --- The end ----------------------------------------------------------------------------

void Guest::closeOutput() {
  readAvailable(0ms);
  out_.fd.reset();
  out_.ended = true;
}

void Guest::kill() {
  if (init_ > 0) {
    ::kill(init_, SIGKILL);
    // A frozen tree dies only once thawed, and its init's end waits for all of it.
    if (freezer_) freezer_->thaw();
    int status;
    while (waitpid(init_, &status, __WALL) < 0 && errno == EINTR) {
    }
    init_ = -1;
  }
  if (out_.fd || err_.fd || reportFd_) readAvailable(0ms);
  release();
}

void Guest::release() {
  freezer_.reset();
  kept_.clear();
  mainFd_.reset();
  out_.fd.reset();
  terminalNamespace_.reset();
  err_.fd.reset();
  reportFd_.reset();
  tempDir_.remove();
}

}  // namespace suite
