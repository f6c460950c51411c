// The states a checkpoint can be aimed at (`guest-driver run --at STATE`): the moment
// the driver checkpoints a guest is one where a process of it is held in that state.
//
//  any             a moment drawn at random within the window (no state asked for)
//  sleep           blocked in nanosleep or clock_nanosleep
//  read            blocked in a read or a receive: read, readv, pread64, recvfrom,
//                  recvmsg, msgrcv
//  wait            blocked in a wait for a child: wait4, waitid
//  signal-handler  the main process inside a handler of a signal it catches
//  fork-handler    the main process's fork of a child, both held at the fork's return
//                  before their fork handlers have run
//
// For the system-call states the driver stops every process of the guest (SIGSTOP) once
// one of them is seen blocked in a call of the state, and checks again, stopped, that
// it still is: a stopped task's /proc/PID/task/TID/syscall names the call it was taken
// out of. The checkpoint is then of a stopped tree, which comes back stopped and is
// continued after the restore.
//
// For the handler states the driver traces the main process and holds it there. Where
// the guest lists the state, it is started held before its exec and traced from its first
// instruction, so that a handler or fork that comes only at the start is not missed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"
#include "still_tree.hpp"

namespace driver {

// Every state but `any` and `all`, in the order `--at all` runs them (the catalog's
// suite::judges::checkpointStates(), which the guests' entries name).
const std::vector<std::string>& stateNames();
// Whether `name` is a state a run can be aimed at (`any` included, `all` not).
bool knownState(std::string_view name);
// The system calls of a system-call state, and those a fork is made with for
// fork-handler (where both processes are held); empty for `any` and signal-handler.
std::vector<long> stateCalls(std::string_view state);
// The name of a system call of some state ("nanosleep"), or its number in words.
std::string callName(long nr);

// A task of the guest found in a state: its process and thread, the process's role
// ("main process", "child", "process") and what it is in (the system call's name).
struct InState {
  pid_t pid = 0;
  pid_t tid = 0;
  std::string role;
  std::string detail;
};

// The first task of `processes` (host pids, the main process `main` first) blocked in
// one of `calls`, if any.
std::optional<InState> findInState(const std::vector<pid_t>& processes, pid_t main,
                                   const std::vector<long>& calls);
// Whether thread `tid` of `pid` is in one of `calls` now.
bool taskInState(pid_t pid, pid_t tid, const std::vector<long>& calls);

// What a process is traced for: the start of a handler of a signal it catches, or its
// fork of a child (both held before either goes on, so before the fork handlers).
enum class Aim { Handler, Fork };

// What the tracing of a process came to.
struct InHandler {
  bool held = false;   // stopped, untraced: at the start of a handler of `signal`, or
                       // (Aim::Fork) at the fork's return with `child` stopped too
  bool ended = false;  // the process ended meanwhile
  int signal = 0;
  pid_t child = 0;
  std::string error;  // why it could not be traced
};

// Traces `pid` until `until`, calling `meanwhile` between looks (it returns false to give
// up), and holds it at the first point it comes to of `aim`. A process already traced by
// traceStart (`seized`) is not attached again. Must be called from one thread, which is
// the tracer throughout (the one that called traceStart too).
template <typename Meanwhile>
InHandler holdInHandler(pid_t pid, Aim aim, bool seized, std::chrono::steady_clock::time_point until,
                        Meanwhile meanwhile);

// The name of a signal ("SIGUSR1").
std::string signalName(int sig);

// Stops every process of `processes` and waits (up to `within`) until each one's threads
// are stopped; false when one did not stop in time.
bool stopAll(const std::vector<pid_t>& processes, std::chrono::milliseconds within);
// Whether every thread of every process of `processes` is stopped (or has ended).
bool allStopped(const std::vector<pid_t>& processes);
// Whether a tree just restored came back stopped: every thread stopped, waited for up to
// `within` where one still runs ('R') on its way into the stop. A restorer that stops the
// tree and lets go of it (criu's --leave-stopped) wakes each thread to go back into its
// stop, and until it has had a processor (long, on a loaded machine) it reads as
// running. A thread asleep with no stop pending is a tree that runs: false at once.
bool cameBackStopped(const std::vector<pid_t>& processes, std::chrono::milliseconds within);
// Continues every process of `processes`: one stopped, and one with a stop still pending
// (a restored tree may be stopped again by its restorer just after it returns, and
// SIGCONT discards a pending stop).
void continueAll(const std::vector<pid_t>& processes);
// Continues a restored guest: every process of it, and its init (a restore may bring its
// whole namespace back stopped, the init too), whether or not they are stopped.
void continueRestored(const suite::Guest& guest);

// The tree of a guest held still for a reading, for as long as it lives. Where the guest
// has a freezer cgroup: frozen, every process of it moved in first (a restore may have
// put some elsewhere), and every thread held under this thread's trace for the readings
// that need one (suite::StillTree); let go, frozen again, then thawed unless `keep` (a
// tree frozen for the reading just before its checkpoint stays frozen for the
// checkpointer, which saves the very state read; the caller thaws it once the checkpoint
// is over). Without a freezer: every process stopped (unless `held`: stopped already),
// and continued after. False where the tree was not held within 2 s: what is read of a
// tree still running is no reading of it.
class StillHold {
 public:
  StillHold(const suite::Guest& guest, bool held, bool keep);
  ~StillHold();
  StillHold(const StillHold&) = delete;
  StillHold& operator=(const StillHold&) = delete;
  explicit operator bool() const { return holding_; }

 private:
  const suite::Guest& guest_;
  bool held_, keep_;
  bool holding_ = false;
  std::optional<suite::StillTree> traced_;
};

// Runs `inspect` with the tree of `guest` held still (StillHold); what it returns, or
// empty where the tree could not be held.
template <typename Inspect>
std::string whileStill(const suite::Guest& guest, bool held, Inspect inspect, bool keep = false) {
  StillHold hold(guest, held, keep);
  if (!hold) return "";
  return inspect();
}

// One look of holdInHandler: the tracing is started by traceStart, each look by
// traceLook (true once the process is held or ended, or on an error, all in `into`),
// and given up by traceEnd, which leaves the process running untraced.
bool traceStart(pid_t pid, Aim aim, InHandler& into);
bool traceLook(pid_t pid, Aim aim, InHandler& into);
void traceEnd(pid_t pid);

template <typename Meanwhile>
InHandler holdInHandler(pid_t pid, Aim aim, bool seized, std::chrono::steady_clock::time_point until,
                        Meanwhile meanwhile) {
  InHandler result;
  if (!seized && !traceStart(pid, aim, result)) return result;
  while (std::chrono::steady_clock::now() < until) {
    if (traceLook(pid, aim, result)) return result;
    if (!meanwhile()) break;
  }
  traceEnd(pid);
  return result;
}

}  // namespace driver
