#include "states.hpp"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

#include "judges/catalog.hpp"
#include "procfs.hpp"

namespace driver {

namespace {

const std::map<long, std::string>& names() {
  static const std::map<long, std::string> calls = {
      {SYS_nanosleep, "nanosleep"}, {SYS_clock_nanosleep, "clock_nanosleep"},
      {SYS_read, "read"},           {SYS_readv, "readv"},
      {SYS_pread64, "pread64"},     {SYS_recvfrom, "recvfrom"},
      {SYS_recvmsg, "recvmsg"},     {SYS_msgrcv, "msgrcv"},
      {SYS_wait4, "wait4"},         {SYS_waitid, "waitid"},
      {SYS_clone, "clone"},         {SYS_clone3, "clone3"},
  };
  return calls;
}

// The system call thread `tid` of `pid` is in, from its syscall file: nullopt while it
// runs in user space ("running") or outside a call ("-1 ..."), or once it is gone.
std::optional<long> callOf(pid_t pid, pid_t tid) {
  auto text =
      suite::proc::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  if (!text || text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) return std::nullopt;
  return std::strtol(text->c_str(), nullptr, 10);
}

bool stopped(pid_t pid) {
  for (pid_t tid : suite::proc::threads(pid)) {
    auto state = suite::proc::state(tid);
    if (state && *state != 'T' && *state != 't' && *state != 'Z' && *state != 'X') return false;
  }
  return true;
}

// Whether `pid` has a handler for `sig` (its SigCgt).
bool catches(pid_t pid, int sig) {
  auto caught = suite::proc::signalSet(pid, "SigCgt");
  return caught && suite::proc::contains(*caught, sig);
}

}  // namespace

bool allStopped(const std::vector<pid_t>& processes) {
  return std::all_of(processes.begin(), processes.end(), [](pid_t pid) { return stopped(pid); });
}

bool cameBackStopped(const std::vector<pid_t>& processes, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    bool settled = true;
    for (pid_t pid : processes) {
      for (pid_t tid : suite::proc::threads(pid)) {
        auto state = suite::proc::state(tid);
        if (!state || *state == 'T' || *state == 't' || *state == 'Z' || *state == 'X') continue;
        auto pending = suite::proc::signalSet(tid, "SigPnd").value_or(0) |
                       suite::proc::signalSet(pid, "ShdPnd").value_or(0);
        if (*state != 'R' && !suite::proc::contains(pending, SIGSTOP)) return false;
        settled = false;
      }
    }
    if (settled) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    poll(nullptr, 0, 2);
  }
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

bool traceStart(pid_t pid, Aim aim, InHandler& into) {
  // An exec is an event, not the SIGTRAP that would end an untraced process; a fork
  // attaches the child, stopped before it returns to user space.
  long options = PTRACE_O_TRACEEXEC | (aim == Aim::Fork ? PTRACE_O_TRACEFORK : 0);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, options) != 0) {
    into.error = std::string("cannot trace the main process: ") + strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Holds the tracee `pid`, stopped at a trace stop, stopped for good: a signal given with
// the detach is dropped at a stop that is not a signal's delivery, so the stop is sent
// while it is held, and it takes it, untraced, before it returns to user space.
bool detachStopped(pid_t pid, InHandler& into) {
  if (kill(pid, SIGSTOP) != 0) {
    into.error = "cannot stop " + std::to_string(pid) + ": " + strerror(errno);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    return false;
  }
  ptrace(PTRACE_DETACH, pid, nullptr, 0);
  return true;
}

// At the fork event of `pid`: its child, attached by the fork and stopped before it has
// returned to user space, is held together with it, both before their fork handlers.
bool holdFork(pid_t pid, InHandler& into) {
  unsigned long message = 0;
  ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message);
  auto child = static_cast<pid_t>(message);
  int status = 0;
  if (child <= 0 || waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
    into.error = "the child of the fork could not be held";
    ptrace(PTRACE_CONT, pid, nullptr, 0);
    return true;
  }
  if (detachStopped(child, into) && detachStopped(pid, into)) {
    into.held = true;
    into.child = child;
  }
  return true;
}

}  // namespace

bool traceLook(pid_t pid, Aim aim, InHandler& into) {
  int status = 0;
  pid_t got = waitpid(pid, &status, __WALL | WNOHANG);
  if (got == 0) return false;
  if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
    into.ended = true;
    return true;
  }
  if (!WIFSTOPPED(status)) return false;
  int event = status >> 16;
  if (aim == Aim::Fork && event == PTRACE_EVENT_FORK) return holdFork(pid, into);
  int sig = WSTOPSIG(status);
  // A group stop or another event: the process carries on as it was.
  if (event != 0 || aim == Aim::Fork || sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN ||
      sig == SIGTTOU || !catches(pid, sig)) {
    ptrace(PTRACE_CONT, pid, nullptr, event != 0 ? 0 : sig);
    return false;
  }
  // The signal is about to be delivered to its handler: the step sets the handler's
  // frame up (the signal now blocked) and stops with a trap before the handler's first
  // instruction runs.
  if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, sig) != 0 || waitpid(pid, &status, __WALL) != pid ||
      !WIFSTOPPED(status)) {
    into.ended = !WIFSTOPPED(status);
    if (!into.ended) into.error = std::string("cannot step into the handler: ") + strerror(errno);
    return true;
  }
  if (detachStopped(pid, into)) {
    into.held = true;
    into.signal = sig;
  }
  return true;
}

void traceEnd(pid_t pid) {
  // A seized process is stopped for the detach, and a signal it was stopped for is given
  // back. One that has ended is reaped here, which hands it on to its parent.
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
    waitpid(pid, &status, __WALL | WNOHANG);
    return;
  }
  if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return;
  int sig = status >> 16 == 0 ? WSTOPSIG(status) : 0;
  ptrace(PTRACE_DETACH, pid, nullptr, sig == SIGTRAP ? 0 : sig);
}

const std::vector<std::string>& stateNames() { return suite::judges::checkpointStates(); }

bool knownState(std::string_view name) {
  const auto& states = stateNames();
  return name == "any" || std::find(states.begin(), states.end(), name) != states.end();
}

std::vector<long> stateCalls(std::string_view state) {
  if (state == "sleep") return {SYS_nanosleep, SYS_clock_nanosleep};
  if (state == "read") return {SYS_read, SYS_readv, SYS_pread64, SYS_recvfrom, SYS_recvmsg, SYS_msgrcv};
  if (state == "wait") return {SYS_wait4, SYS_waitid};
  if (state == "fork-handler") return {SYS_clone, SYS_clone3};
  return {};
}

std::string callName(long nr) {
  auto found = names().find(nr);
  return found != names().end() ? found->second : "system call " + std::to_string(nr);
}

bool taskInState(pid_t pid, pid_t tid, const std::vector<long>& calls) {
  auto nr = callOf(pid, tid);
  return nr && std::find(calls.begin(), calls.end(), *nr) != calls.end();
}

std::optional<InState> findInState(const std::vector<pid_t>& processes, pid_t main,
                                   const std::vector<long>& calls) {
  for (pid_t pid : processes) {
    for (pid_t tid : suite::proc::threads(pid)) {
      auto nr = callOf(pid, tid);
      if (!nr || std::find(calls.begin(), calls.end(), *nr) == calls.end()) continue;
      std::string role = "process";
      if (pid == main) {
        role = "main process";
      } else if (auto parent = suite::proc::statField(pid, 4); parent && std::atoi(parent->c_str()) == main) {
        role = "child";
      }
      return InState{pid, tid, role, callName(*nr)};
    }
  }
  return std::nullopt;
}

bool stopAll(const std::vector<pid_t>& processes, std::chrono::milliseconds within) {
  for (pid_t pid : processes) kill(pid, SIGSTOP);
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (std::all_of(processes.begin(), processes.end(), stopped)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void continueAll(const std::vector<pid_t>& processes) {
  for (pid_t pid : processes) kill(pid, SIGCONT);
}

StillHold::StillHold(const suite::Guest& guest, bool held, bool keep)
    : guest_(guest), held_(held), keep_(keep) {
  const suite::Freezer* freezer = guest.freezer();
  if (!freezer) {
    holding_ = held || stopAll(guest.processes(), std::chrono::seconds(2));
    return;
  }
  auto processes = guest.processes();
  auto inside = freezer->processes();
  // The init too: a restore leaves the tree wherever the checkpointer put it, and the
  // checkpointer takes the tree from the cgroup, init and all.
  std::vector<pid_t> adopted = processes;
  if (guest.initPid() > 0) adopted.insert(adopted.begin(), guest.initPid());
  for (pid_t pid : adopted) {
    if (std::find(inside.begin(), inside.end(), pid) != inside.end()) continue;
    try {
      freezer->add(pid);
    } catch (const std::runtime_error&) {
      // Gone meanwhile, or beyond reach: the freeze does not hold it.
    }
  }
  if (auto tree = suite::StillTree::hold(*freezer, processes, std::chrono::seconds(2)))
    traced_.emplace(std::move(*tree));
  // Frozen but not traced (a thread traced by another): still, and read without a trace.
  holding_ = traced_.has_value() || freezer->frozen();
}

StillHold::~StillHold() {
  traced_.reset();
  if (const suite::Freezer* freezer = guest_.freezer()) {
    if (!keep_) freezer->thaw();
  } else if (holding_ && !held_) {
    continueAll(guest_.processes());
  }
}

void continueRestored(const suite::Guest& guest) {
  continueAll(guest.processes());
  if (guest.initPid() > 0) kill(guest.initPid(), SIGCONT);
}

}  // namespace driver
