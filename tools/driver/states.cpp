#include "states.hpp"

#include <signal.h>
#include <sys/syscall.h>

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

}  // namespace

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

void continueStopped(const std::vector<pid_t>& processes) {
  for (pid_t pid : processes) {
    auto state = suite::proc::state(pid);
    if (state && (*state == 'T' || *state == 't')) kill(pid, SIGCONT);
  }
}

}  // namespace driver
