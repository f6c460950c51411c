#include "state_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "procfs.hpp"
#include "runs_program.hpp"

namespace driver {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool StateHold::tracesFromStart(const suite::judges::GuestEntry& entry) const {
  return handlerState() && std::count(entry.states.begin(), entry.states.end(), state_) > 0;
}

std::string StateHold::startTracing(suite::Guest& guest) {
  InHandler start;
  traced_ = traceStart(guest.pid(), aim(), start);
  guest.resume();
  if (traced_) return "";
  return start.error.empty() ? "the main process ended before it could be traced" : start.error;
}

void StateHold::untrace(suite::Guest& guest) {
  if (traced_) traceEnd(guest.pid());
  traced_ = false;
}

StateHold::Outcome StateHold::hold(JudgedGuest& judged, const CheckpointSchedule& schedule) {
  if (handlerState()) return holdTraced(judged, schedule);
  return holdInCall(judged, schedule);
}

// Waits until a process of the guest is blocked in a system call of the state, then
// stops them all and checks again, stopped, that it still is (else continues them and
// waits on).
StateHold::Outcome StateHold::holdInCall(JudgedGuest& judged, const CheckpointSchedule& schedule) {
  const std::vector<long> calls = stateCalls(state_);
  if (calls.empty())
    return {.notReached = fmt::format("not reached: the driver cannot bring a guest into a {} yet", state_)};
  suite::Guest& guest = judged.guest();
  auto from = Clock::now();
  while (Clock::now() < schedule.deadline()) {
    if (stopped()) return {};
    if (auto found = findInState(guest.processes(), guest.pid(), calls)) {
      auto processes = guest.processes();
      if (stopAll(processes, 2s) && taskInState(found->pid, found->tid, calls)) return {.held = found};
      continueAll(processes);
    }
    guest.readFor(2ms);
    judged.pump();
    if (!judged.judge().verdict().ok) return {};
  }
  std::string names;
  for (long nr : calls) names += (names.empty() ? "" : ", ") + callName(nr);
  return {
      .notReached = fmt::format(
          "not reached: no process was in a {} ({}) in the {:.1f} s from {:.1f} s to the end of its window",
          state_, names, secondsSince(from), seconds(schedule.guestTime(from)))};
}

// Traces the main process until it comes to the handler or the fork and holds it stopped
// there, with the rest of the guest stopped too: at the start of a handler of a signal it
// catches, or at the return of its fork of a child, the child held too, before either has
// run its fork handlers. Checked once stopped (see inHandler, atFork).
StateHold::Outcome StateHold::holdTraced(JudgedGuest& judged, const CheckpointSchedule& schedule) {
  suite::Guest& guest = judged.guest();
  auto from = Clock::now();
  // Between looks at the traced process, the output read and judged; false to give up.
  auto meanwhile = [&] {
    guest.readFor(2ms);
    judged.pump();
    return judged.judge().verdict().ok && !stopped();
  };
  InHandler in =
      holdInHandler(guest.pid(), aim(), std::exchange(traced_, false), schedule.deadline(), meanwhile);
  if (!in.error.empty()) return {.fault = in.error};
  if (in.held) return heldTraced(guest, in);
  if (!judged.judge().verdict().ok || stopped()) return {};
  return {.notReached = fmt::format(
              "not reached: the main process {}{} in the {:.1f} s from {:.1f} s to the end of its window",
              in.ended ? "ended and " : "", aim() == Aim::Fork ? "forked no child" : "entered no handler",
              secondsSince(from), seconds(schedule.guestTime(from)))};
}

// The main process is held where it was traced to: the rest of the guest is stopped, and
// the main process checked to run the guest's own program (a launch that starts the
// guest without exec'ing it leaves another program there, whose handler or fork is not
// the guest's).
StateHold::Outcome StateHold::heldTraced(suite::Guest& guest, const InHandler& in) {
  pid_t main = guest.pid();
  if (!stopAll(guest.processes(), 2s)) {
    return {.fault = fmt::format("the guest's processes did not stop {}",
                                 aim() == Aim::Fork ? "at the fork" : "in the signal handler")};
  }
  if (!runsProgram(main, program_))
    return {.fault = fmt::format("the main process held is {}, not the guest's program {}",
                                 suite::proc::executable(main), program_.string())};
  return aim() == Aim::Fork ? atFork(main, in.child) : inHandler(main, in.signal);
}

// Held for `sig`: the signal is blocked, as it is in its own handler (unless SA_NODEFER).
StateHold::Outcome StateHold::inHandler(pid_t main, int sig) {
  auto blocked = suite::proc::signalSet(main, "SigBlk");
  if (!blocked || !suite::proc::contains(*blocked, sig)) {
    return {.fault =
                fmt::format("the main process stopped for {}, but not in its handler ({} is not blocked)",
                            signalName(sig), signalName(sig))};
  }
  return {.held = InState{main, main, "main process", signalName(sig)}};
}

// Held at the fork of `child`: both are still in the call that forked.
StateHold::Outcome StateHold::atFork(pid_t main, pid_t child) {
  const std::vector<long> calls = stateCalls("fork-handler");
  auto held = findInState({child}, main, calls);
  if (!findInState({main}, main, calls) || !held)
    return {.fault = fmt::format("the {} stopped at the fork, but not at its return",
                                 held ? "main process" : "child")};
  return {.held = held};
}

}  // namespace driver
