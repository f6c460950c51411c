#include "guest.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "fd_passing.hpp"
#include "init/protocol.hpp"
#include "owned_dir.hpp"
#include "procfs.hpp"

extern char** environ;

namespace suite {

namespace {

std::runtime_error systemError(const std::string& what, int error = errno) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

int checked(int result, const std::string& what) {
  if (result == -1) throw systemError(what);
  return result;
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  checked(pipe2(fds, O_CLOEXEC), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(const Fd& fd) {
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// Sends descriptor `fd` with one byte on the socket `socket`. Plain system calls only:
// the init sends its terminal's master this way.
bool sendDescriptor(int socket, int fd) {
  const char byte = 't';
  return sendDescriptors(socket, &byte, 1, &fd, 1);
}

// The descriptor sendDescriptor() sent on `socket`, close-on-exec; none when the other
// end closed first or nothing came within `timeout`.
Fd receiveDescriptor(int socket, std::chrono::milliseconds timeout) {
  pollfd ready{socket, POLLIN, 0};
  int polled;
  do polled = poll(&ready, 1, static_cast<int>(timeout.count()));
  while (polled < 0 && errno == EINTR);
  if (polled <= 0) return Fd();
  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n != 1) return Fd();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
  }
  return Fd();
}

// Raw fork: the children of a possibly multi-threaded process may only make plain
// system calls, and skipping the C library's fork handlers is what they need.
pid_t rawClone(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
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

// Everything the init needs, prepared before cloning so that it allocates nothing.
struct Launch {
  std::string initPath;
  std::vector<std::string> initArgs;
  std::vector<char*> initArgv;
  bool hideProc = false;
  bool ownProc = false;
  // A devpts instance of the guest's own on /dev/pts, its ptmx bound over /dev/ptmx; with
  // `terminal`, the guest's terminal is opened there by the init, which uses the slave
  // side for the guest's output and sends the master to this side on the sync socket.
  bool ownTerminals = false;
  bool terminal = false;
  std::string workdirMount;  // the working directory, bound onto itself; empty: not
  // With a mount namespace of its own, files are opened again inside it, so that
  // nothing the guest holds refers to a mount of the namespace outside.
  std::string stdinPath;
  std::string outPath;  // empty unless the output goes to a file
  bool errorsToOutput = false;
  // The init's descriptors, in the order it puts them on 0-5.
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  int syncFd = -1;  // a socket: this side's go, and the terminal's master back
};

constexpr const char* kDescriptorNames[6] = {"standard input",  "standard output",      "standard error",
                                             "the report pipe", "the start-error pipe", "the environment"};

// Tells the harness on the start-error pipe at `fd` which step of the init's set-up
// failed, with errno, and ends the init.
[[noreturn]] void failSetup(int fd, const char* step, const char* subject = nullptr) {
  auto failure = init::StartError::of(init::Kind::SetupFailed, errno, step, subject);
  writeAll(fd, &failure, sizeof failure);
  _exit(126);
}

// The init's own devpts instance on /dev/pts, with its ptmx bound over /dev/ptmx, so that
// whatever opens /dev/ptmx in the guest's mount namespace gets a pair of that instance.
// With a terminal for the guest, its pair is the instance's first: the master goes to
// this side on the sync socket, and the slave is returned for the guest's output (else
// `output` is). A failed step is told on `errorFd` and ends the init.
int ownTerminals(const Launch& l, int errorFd, int output) {
  if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") != 0)
    failSetup(errorFd, "mount a devpts instance of its own on /dev/pts");
  if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
    failSetup(errorFd, "bind /dev/pts/ptmx over /dev/ptmx");
  if (!l.terminal) return output;
  int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (master < 0) failSetup(errorFd, "open", "/dev/ptmx");
  int unlock = 0;
  if (ioctl(master, TIOCSPTLCK, &unlock) != 0) failSetup(errorFd, "unlock the guest's terminal");
  int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
  if (slave < 0) failSetup(errorFd, "open the slave side of the guest's terminal");
  if (!sendDescriptor(l.syncFd, master)) failSetup(errorFd, "hand the guest's terminal over");
  ::close(master);
  return slave;
}

// The cloned child: becomes pid 1 of the new namespaces, sets up the mounts, puts the
// guest's streams and its pipes on the descriptors guest-init expects and runs it. It
// only makes plain system calls: it is a copy of a possibly multi-threaded process.
[[noreturn]] void runInit(const Launch& l) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A session of its own keeps the whole namespace's process tree self-contained, as a
  // checkpointer that saves the tree from its init requires.
  setsid();
  char go;
  if (::read(l.syncFd, &go, 1) != 1) _exit(126);
  int errorFd = l.fds[4];
  int from[6];
  std::copy(std::begin(l.fds), std::end(l.fds), from);
  if (l.hideProc || l.ownProc || l.ownTerminals) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failSetup(errorFd, "make / private");
    if (l.hideProc && mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
      failSetup(errorFd, "mount /proc");
    }
    if (l.ownProc && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      failSetup(errorFd, "mount /proc");
    }
    if (!l.workdirMount.empty() &&
        mount(l.workdirMount.c_str(), l.workdirMount.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failSetup(errorFd, "bind the working directory", l.workdirMount.c_str());
    }
    if ((from[0] = ::open(l.stdinPath.c_str(), O_RDONLY)) < 0)
      failSetup(errorFd, "open", l.stdinPath.c_str());
    if (!l.outPath.empty() && (from[1] = ::open(l.outPath.c_str(), O_WRONLY | O_APPEND)) < 0) {
      failSetup(errorFd, "open", l.outPath.c_str());
    }
    if (l.ownTerminals) from[1] = ownTerminals(l, errorFd, from[1]);
    if (l.errorsToOutput) from[2] = from[1];
  }
  // Move every descriptor above the target range first, so no dup2 overwrites another;
  // the start-error pipe first of all, as what fails from here is told on it.
  int moved[6];
  if ((moved[4] = fcntl(errorFd, F_DUPFD, 10)) < 0) failSetup(errorFd, "dup", kDescriptorNames[4]);
  errorFd = moved[4];
  for (int i : {0, 1, 2, 3, 5}) {
    if ((moved[i] = fcntl(from[i], F_DUPFD, 10)) < 0) failSetup(errorFd, "dup", kDescriptorNames[i]);
  }
  for (int i = 0; i < 6; ++i) {
    if (dup2(moved[i], i) < 0) failSetup(errorFd, "dup2", kDescriptorNames[i]);
  }
  syscall(SYS_close_range, static_cast<unsigned>(init::kFirstFreeFd), ~0u, 0u);
  char* noEnvironment[] = {nullptr};
  execve(l.initPath.c_str(), l.initArgv.data(), noEnvironment);
  failSetup(init::kStartErrorFd, "execve", l.initPath.c_str());
}

// The environment the guest inherits from this process, changed as `changes` say.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

unsigned long namespaceFlags(const Options& options, bool userNamespace) {
  unsigned long flags = CLONE_NEWPID;
  if (options.privateIpc) flags |= CLONE_NEWIPC;
  if (options.hideProc || options.ownProc || options.ownTerminals) flags |= CLONE_NEWNS;
  if (userNamespace) flags |= CLONE_NEWUSER;
  return flags;
}

// An anonymous file holding `block`, read from its start.
Fd environmentFile(const std::string& block) {
  Fd fd(checked(static_cast<int>(memfd_create("guest-environment", MFD_CLOEXEC)), "memfd_create"));
  if (!writeAll(fd.get(), block.data(), block.size())) throw systemError("write the guest's environment");
  checked(static_cast<int>(lseek(fd.get(), 0, SEEK_SET)), "lseek");
  return fd;
}

// What guest-init is asked to start.
init::InitPlan initPlan(const std::string& program, const std::filesystem::path& workdir,
                        const Options& options) {
  init::InitPlan plan{.workdir = workdir.string(),
                      .terminal = options.output == Output::Terminal,
                      .stopBeforeExec = options.stopAtStart,
                      .uid = options.uid,
                      .gid = options.gid,
                      .limits = {},
                      .program = program,
                      .argv = {options.argv0.value_or(program)},
                      // The guest's environment travels on a descriptor: guest-init itself
                      // runs without one.
                      .env = buildEnvironment(options.env)};
  for (auto [resource, value] : options.limits) plan.limits.push_back({resource, value});
  plan.argv.insert(plan.argv.end(), options.args.begin(), options.args.end());
  return plan;
}

// How the init sets itself up, but for its arguments and descriptors.
Launch launchFor(const Options& options) {
  Launch l;
  l.initPath = helperBinary("guest-init").string();
  if (access(l.initPath.c_str(), X_OK) != 0) throw systemError("cannot run " + l.initPath);
  l.hideProc = options.hideProc;
  l.ownProc = options.ownProc;
  l.ownTerminals = options.ownTerminals;
  l.terminal = options.ownTerminals && options.output == Output::Terminal;
  l.stdinPath = options.stdinPath;
  l.errorsToOutput = options.errors == Errors::SameAsOutput;
  return l;
}

pid_t cloneInit(Launch& l, unsigned long flags) {
  l.initArgv.clear();
  for (auto& arg : l.initArgs) l.initArgv.push_back(arg.data());
  l.initArgv.push_back(nullptr);
  pid_t init = rawClone(flags);
  if (init == 0) runInit(l);
  if (init < 0) throw systemError("clone");
  return init;
}

void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw systemError("open " + path);
  bool ok = writeAll(fd, text.data(), text.size());
  int error = errno;
  ::close(fd);
  if (!ok) throw systemError("write " + path, error);
}

// Maps root inside the new user namespace to this process's user and group.
void mapUserNamespace(pid_t init) {
  std::string proc = "/proc/" + std::to_string(init);
  writeFile(proc + "/setgroups", "deny");
  writeFile(proc + "/uid_map", "0 " + std::to_string(geteuid()) + " 1");
  writeFile(proc + "/gid_map", "0 " + std::to_string(getegid()) + " 1");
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

namespace {

// Where an installed program finds the suite's directory `relative` (to its own
// directory: PREFIX/bin/guest-driver finds PREFIX/lib/checkpoint-guests/suite), if it is
// installed so; nothing for a program of the build tree, which has no such directory
// beside it.
std::optional<std::filesystem::path> installedDir(const char* relative) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto dir = (self.parent_path() / relative).lexically_normal();
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return dir;
}

// $variable where it is set; else the installed directory `relative` to the program,
// where it is installed; else the build tree's `built`.
std::filesystem::path suiteDir(const char* variable, const char* relative, const char* built) {
  if (const char* dir = std::getenv(variable)) return dir;
  if (auto installed = installedDir(relative)) return *installed;
  return built;
}

}  // namespace

std::filesystem::path guestDir() {
  return suiteDir("SUITE_GUEST_DIR", SUITE_GUEST_DIR_INSTALLED, SUITE_GUEST_DIR_DEFAULT);
}

std::filesystem::path helperDir() {
  return suiteDir("SUITE_HELPER_DIR", SUITE_HELPER_DIR_INSTALLED, SUITE_HELPER_DIR_DEFAULT);
}

std::filesystem::path suiteBinary(std::string_view name) { return guestDir() / name; }
std::filesystem::path helperBinary(std::string_view name) { return helperDir() / name; }

// --- Guest ------------------------------------------------------------------------------

// The channels of a guest being started. This side's ends of the output, errors and
// reports go to the Guest at once; the init's ends are closed here once it runs.
struct Guest::Channels {
  struct InitEnds {
    Fd stdinFd;
    Fd out;  // pipe write end, output file or terminal slave
    Fd err;  // none when the errors go to the output
    Fd report;
    Fd startError;
    Fd sync;         // read end: the init waits until this side has set up its namespaces
    Fd environment;  // the guest's environment, to be read from its start
  };
  InitEnds init;
  Fd startError;  // read end: a StartError, or the end of the file once the guest runs
  Fd sync;        // write end
  std::string outPath;

  // The init's descriptors, in the order it puts them on 0-5.
  void handTo(Launch& l) const {
    int fds[6] = {
        init.stdinFd.get(), init.out.get(),        l.errorsToOutput ? init.out.get() : init.err.get(),
        init.report.get(),  init.startError.get(), init.environment.get()};
    std::copy(std::begin(fds), std::end(fds), l.fds);
    l.syncFd = init.sync.get();
    l.outPath = outPath;
  }
};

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

Guest Guest::copyOf(const Guest& original, const std::filesystem::path& workdir) {
  // The image opens an output file again by its path: the copy would write into the
  // original's.
  if (original.outputKind_ == Output::File)
    throw std::runtime_error("a copy of " + original.program_ + " cannot have an output file of its own");
  Guest copy;
  copy.program_ = original.program_;
  copy.outputKind_ = original.outputKind_;
  copy.outputLimit_ = original.outputLimit_;
  copy.errorsKind_ = original.errorsKind_;
  copy.nspid_ = original.nspid_;
  copy.workdir_ = workdir;
  Options options;
  options.output = original.outputKind_;
  options.errors = original.errorsKind_;
  Channels channels = copy.openChannels(options);
  copy.keepPipes(channels);
  for (const auto& [fd, name] : original.keptPipes()) copy.savedPipes_.push_back(name);
  if (copy.savedPipes_.size() != copy.kept_.size())
    throw std::runtime_error("the copy of " + original.program_ + " has other pipes than the original");
  copy.savedTerminal_ = original.savedTerminalDevice();
  // A cgroup of its own, for a restore to put the copy in, away from the original's.
  if (original.freezer_) {
    std::string why;
    copy.freezer_ = Freezer::make(&why);
    if (!copy.freezer_) throw std::runtime_error("cannot hold the copy still: " + why);
  }
  return copy;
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

// `master` becomes this side of the guest's terminal: what it reads, and what names the
// slave side.
void Guest::takeTerminal(Fd master) {
  unsigned index = 0;
  checked(ioctl(master.get(), TIOCGPTN, &index), "the index of the guest's terminal");
  out_.fd = std::move(master);
  terminal_ = "/dev/pts/" + std::to_string(index);
  Fd slave = openTerminal();
  struct stat sb;
  checked(fstat(slave.get(), &sb), "stat the guest's terminal");
  terminalDevice_ = TerminalDevice{sb.st_rdev, sb.st_dev};
}

// The master of the terminal the init opened in the guest's devpts instance, once it
// sends it; an init that fails first says why on the start-error pipe.
void Guest::receiveTerminal(Channels& c) {
  Fd master = receiveDescriptor(c.sync.get(), 10s);
  if (!master) {
    awaitExec(std::move(c.startError));
    throw std::runtime_error("the guest's init did not hand over the terminal of " + program_);
  }
  terminalNamespace_ =
      Fd(::open(("/proc/" + std::to_string(init_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!terminalNamespace_) throw systemError("cannot hold the mount namespace of " + program_);
  takeTerminal(std::move(master));
  setNonBlocking(out_.fd);
}

Fd Guest::openTerminal() const {
  if (terminal_.empty()) throw std::runtime_error(program_ + " has no terminal");
  if (!out_.fd) throw std::runtime_error("the terminal of " + program_ + " is closed on this side");
  // Close-on-exec is set on the descriptor afterwards: given to the ioctl, it would stay
  // in the open file's flags, which the guest's descriptors share once handed over.
  Fd slave(checked(ioctl(out_.fd.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY),
                   "open the slave side of the guest's terminal " + terminal_));
  checked(fcntl(slave.get(), F_SETFD, FD_CLOEXEC), "fcntl");
  return slave;
}

void Guest::keepPipes(const Channels& c) {
  for (const Fd* end : {outputKind_ == Output::Pipe ? &c.init.out : nullptr, &c.init.err, &c.init.report}) {
    if (end && *end) kept_.emplace_back(checked(fcntl(end->get(), F_DUPFD_CLOEXEC, 3), "dup"));
  }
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

std::vector<std::pair<int, std::string>> Guest::keptPipes() const {
  std::vector<std::pair<int, std::string>> pipes;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    int fd = kept_[i].get();
    pipes.emplace_back(
        fd, i < savedPipes_.size() ? savedPipes_[i] : readLink("/proc/self/fd/" + std::to_string(fd)));
  }
  return pipes;
}

void Guest::dumped() {
  if (init_ > 0) {
    // A checkpointer that says it ended the tree but left it running is not waited for:
    // after a moment the tree is ended here, as the dump should have.
    int status;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    pid_t done;
    while ((done = waitpid(init_, &status, __WALL | WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd none{-1, 0, 0};
      poll(&none, 1, 10);
    }
    if (done == 0) {
      ::kill(init_, SIGKILL);
      while (waitpid(init_, &status, __WALL) < 0 && errno == EINTR) {
      }
    }
    init_ = -1;
  }
  mainFd_.reset();
  readAvailable(0ms);
}

void Guest::restored(pid_t init) {
  init_ = init;
  // A terminal master reads as ended while no slave is open, as during the dump.
  if (outputKind_ == Output::Terminal && out_.fd) out_.ended = false;
  refind();
}

void Guest::refind() {
  // Every report so far first. A restored main process reuses its pid only after the
  // old one was reaped and reported, so while it is found below (alive, or ended but not
  // yet reaped), none of these reports can be its end: a status among them is stale.
  readReports();
  pid_t found = init_ > 0 ? childWithNamespacePid(init_, nspid_) : -1;
  exitStale_ = false;
  if (found > 0) {
    pid_ = found;
    holdMain();
    exit_.reset();
    return;
  }
  pid_ = 0;
  mainFd_.reset();
  // Not there: not restored, or restored and already reaped. Then its end is a second
  // report for its pid after the stale one, taken for an orphan's; or one still to come
  // (the init reaped it and has not written its report yet), which readReports takes.
  readReports();
  if (!exit_) return;
  for (std::size_t i = orphans_.size(); i-- > orphansAtExit_;) {
    if (orphans_[i].nspid != nspid_) continue;
    exit_ = orphans_[i].status;
    orphans_.erase(orphans_.begin() + static_cast<std::ptrdiff_t>(i));
    orphansAtExit_ = i;
    return;
  }
  exitStale_ = true;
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

std::string Guest::transcript() const {
  std::string text = "guest " + program_ + " (pid " + std::to_string(pid_) + ")\n";
  text += "--- standard output ---\n" + printable(out_.text, 4000) + "\n";
  text += limitNote(out_, "standard output", outputKind_);
  if (err_.fd || !err_.text.empty()) {
    text += "--- standard error ---\n" + printable(err_.text, 2000) + "\n";
    text += limitNote(err_, "standard error", Output::Pipe);
  }
  text += "--- main process: " + (exit_ ? exit_->describe() : std::string("running")) + "\n";
  for (auto& r : orphans_) {
    text += "--- orphan " + std::to_string(r.nspid) + ": " + r.status.describe() + "\n";
  }
  return text;
}

// What the limit did to a channel, for the transcript; empty while it is below it.
std::string Guest::limitNote(const Channel& channel, const char* name, Output kind) const {
  const bool file = kind == Output::File;
  if (!(file && killedAtLimit_) && channel.text.size() < outputLimit_) return {};
  std::string note =
      "--- " + std::string(name) + " reached the limit of " + std::to_string(outputLimit_) + " bytes kept: ";
  if (file) return note + "a file cannot hold its writer up, so every process of the guest was killed\n";
  return note + "no more is read until some is taken, and the guest is held up once its " +
         (kind == Output::Terminal ? "terminal" : "pipe") + " is full\n";
}

}  // namespace suite
