#include "guest_launch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>

#include "fd_passing.hpp"
#include "guest_detail.hpp"

extern char** environ;

namespace suite::guest_launch {

using guest_detail::checked;
using guest_detail::systemError;

namespace {

// Sends descriptor `fd` with one byte on the socket `socket`. Plain system calls only:
// the init sends its terminal's master this way.
bool sendDescriptor(int socket, int fd) {
  const char byte = 't';
  return sendDescriptors(socket, &byte, 1, &fd, 1);
}

// Raw fork: the children of a possibly multi-threaded process may only make plain
// system calls, and skipping the C library's fork handlers is what they need.
pid_t rawClone(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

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

void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw systemError("open " + path);
  bool ok = writeAll(fd, text.data(), text.size());
  int error = errno;
  ::close(fd);
  if (!ok) throw systemError("write " + path, error);
}

}  // namespace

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

// Maps root inside the new user namespace to this process's user and group.
void mapUserNamespace(pid_t init) {
  std::string proc = "/proc/" + std::to_string(init);
  writeFile(proc + "/setgroups", "deny");
  writeFile(proc + "/uid_map", "0 " + std::to_string(geteuid()) + " 1");
  writeFile(proc + "/gid_map", "0 " + std::to_string(getegid()) + " 1");
}

}  // namespace suite::guest_launch
