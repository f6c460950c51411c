#include "states.hpp"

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

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

bool traceStart(pid_t pid, InHandler& into) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) return true;
  into.error = std::string("cannot trace the main process: ") + strerror(errno);
  return false;
}

bool traceLook(pid_t pid, InHandler& into) {
  int status = 0;
  pid_t got = waitpid(pid, &status, __WALL | WNOHANG);
  if (got == 0) return false;
  if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
    into.ended = true;
    return true;
  }
  if (!WIFSTOPPED(status)) return false;
  int sig = WSTOPSIG(status);
  // A group stop or an event: the process carries on as it was.
  if (status >> 16 != 0 || sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU ||
      !catches(pid, sig)) {
    ptrace(PTRACE_CONT, pid, nullptr, status >> 16 != 0 ? 0 : sig);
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
  // A signal given with the detach is dropped at that trap, so the stop is sent while the
  // process is held there: once untraced it takes the stop before it returns to user
  // space, and stays stopped at the handler's start.
  if (kill(pid, SIGSTOP) != 0) {
    into.error = std::string("cannot stop the main process in the handler: ") + strerror(errno);
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    return true;
  }
  ptrace(PTRACE_DETACH, pid, nullptr, 0);
  into.held = true;
  into.signal = sig;
  return true;
}

void traceEnd(pid_t pid) {
  // A seized process is stopped for the detach, and a signal it was stopped for is given back.
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return;
  int status = 0;
  if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return;
  int sig = status >> 16 == 0 ? WSTOPSIG(status) : 0;
  ptrace(PTRACE_DETACH, pid, nullptr, sig == SIGTRAP ? 0 : sig);
}

const std::vector<std::string>& stateNames() {
  static const std::vector<std::string> states = {"sleep", "read", "wait", "signal-handler", "fork-handler"};
  return states;
}

bool knownState(std::string_view name) {
  const auto& states = stateNames();
  return name == "any" || std::find(states.begin(), states.end(), name) != states.end();
}

std::vector<long> stateCalls(std::string_view state) {
  if (state == "sleep") return {SYS_nanosleep, SYS_clock_nanosleep};
  if (state == "read") return {SYS_read, SYS_readv, SYS_pread64, SYS_recvfrom, SYS_recvmsg, SYS_msgrcv};
  if (state == "wait") return {SYS_wait4, SYS_waitid};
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

}  // namespace driver
