// Holding a guest in the state its checkpoints are aimed at (run --at; see states.hpp):
// before each checkpoint the run waits, within the guest's window and reading and judging
// it meanwhile, until a process of it is in the state, and holds the guest's whole tree
// stopped there for the checkpoint.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "judged_guest.hpp"
#include "judges/catalog.hpp"
#include "result.hpp"
#include "schedule.hpp"
#include "states.hpp"

namespace driver {

class StateHold {
 public:
  // What holding came to: the process held in the state; or why the state was not
  // reached in the window (a verdict of its own); or what went wrong holding it (the
  // driver's finding). All empty: the guest went wrong meanwhile, or the run was stopped.
  struct Outcome {
    std::optional<InState> held;
    std::string notReached;
    std::string fault;
  };

  // `aim` as run --at gave it (any moment: nothing is held); `program` the guest's program
  // as its main process must run it when held in a handler; `stop` the run's interrupt.
  StateHold(const CheckpointAim& aim, std::filesystem::path program, const std::atomic<bool>* stop)
      : state_(aim.state()), program_(std::move(program)), stop_(stop) {}

  // Whether a checkpoint is aimed at a state at all.
  bool aimed() const { return !state_.empty(); }
  const std::string& state() const { return state_; }
  // A handler state: waited for from the start, and after each restore for the next.
  bool handlerState() const { return state_ == "signal-handler" || state_ == "fork-handler"; }
  // Whether `entry`'s guest is to be started held just before its exec and traced from
  // its first instruction: a handler state it lists, as its handler or fork may come
  // only at its start.
  bool tracesFromStart(const suite::judges::GuestEntry& entry) const;

  // The guest was started held before its exec: its main process traced from there, and
  // let go on. The driver's finding where it could not be traced, else "".
  std::string startTracing(suite::Guest& guest);
  // Waits until the schedule's deadline for the state and holds the guest in it.
  Outcome hold(JudgedGuest& judged, const CheckpointSchedule& schedule);
  // A main process traced from its start and not held yet is let go untraced.
  void untrace(suite::Guest& guest);

 private:
  bool stopped() const { return stop_ && *stop_; }
  Aim aim() const { return state_ == "fork-handler" ? Aim::Fork : Aim::Handler; }
  Outcome holdInCall(JudgedGuest& judged, const CheckpointSchedule& schedule);
  Outcome holdTraced(JudgedGuest& judged, const CheckpointSchedule& schedule);
  Outcome heldTraced(suite::Guest& guest, const InHandler& in);
  Outcome inHandler(pid_t main, int sig);
  Outcome atFork(pid_t main, pid_t child);

  const std::string state_;
  const std::filesystem::path program_;
  const std::atomic<bool>* stop_;
  bool traced_ = false;  // the main process is traced from its start, not held yet
};

}  // namespace driver
