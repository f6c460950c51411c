// signal-storm: one process, flat out, whose blocked mask holds SIGUSR1 and SIGUSR2 but
// not SIGALRM and whose handlers for SIGUSR1 and SIGUSR2 stay installed; the one-shot
// alarm prints "yay signals!!!" exactly once.
#include <signal.h>

#include "judges/entries.hpp"
#include "procfs.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view alarmLine = "yay signals!!!";

class SignalStormJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) {
      if (faulted()) return;
      if (line != alarmLine) return fault("unexpected output " + quote(line) + afterRestore());
      if (++lines_seen_ > 1) {
        // The alarm is set once, at the start: fired before a restore and again after it,
        // it is the program started anew.
        bool again = linesAtRestore_ > 0 && lines_seen_ == linesAtRestore_ + 1;
        fault("\"yay signals!!!\" printed again: the alarm fired twice" + afterRestore() +
              (again ? "; it is set only at the start" + startedAfresh(true) : ""));
      }
    });
  }

  void observe(const Facts& facts) override {
    faultOnEnd(facts, "signal-storm", "a process of signal-storm");
    if (faulted() || facts.processes.empty()) return;
    const auto& p = facts.processes.front();
    // A launch's shell that has not become the guest yet has masks of its own.
    if (p.zombie || !p.ownProgram) return;
    if (running_) {
      // From the end of the first pass on, the state holds at every instant.
      for (int sig : {SIGUSR1, SIGUSR2}) {
        const char* name = sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
        if (!proc::contains(p.blocked, sig))
          return fault(std::string(name) + " is no longer blocked" + afterRestore());
        if (!proc::contains(p.caught, sig))
          return fault(std::string("the handler for ") + name + " is gone" + afterRestore());
      }
      // In the alarm's handler everything is blocked, before its line and after it until
      // the handler returns: SIGALRM must be unblocked from then on. A SIGALRM blocked
      // before the alarm keeps it from firing, which finish() reports.
      alarmBlocked_ = proc::contains(p.blocked, SIGALRM);
      if (alarmBlocked_ && alarmHandled_) return fault("SIGALRM is blocked" + afterRestore());
      if (!alarmBlocked_ && lines_seen_ > 0) alarmHandled_ = true;
      // Its line printed, the handler returns at once: SIGALRM still blocked look after
      // look while it runs on (its line printed just before a checkpoint, say, and
      // SIGALRM blocked in what came back) is no handler of its own.
      const bool ranOn = p.cpuTicks > cpu_ && p.state != 'T';
      blockedLooks_ = alarmBlocked_ && lines_seen_ > 0 && ranOn ? blockedLooks_ + 1 : 0;
      if (blockedLooks_ >= kHandlerLooks)
        return fault("SIGALRM is blocked, though its handler has run" + afterRestore());
      if (p.cpuTicks > cpu_ && p.state != 'T') advance();
    }
    running_ = true;
    cpu_ = p.cpuTicks;
  }

  void restored() override {
    Judge::restored();
    running_ = false;
    linesAtRestore_ = lines_seen_;
  }

  void finish() override {
    if (!faulted() && lines_seen_ == 0)
      fault(std::string("the alarm never fired: no \"yay signals!!!\" line") +
            (alarmBlocked_ ? ", and SIGALRM is blocked" : ""));
  }

 private:
  LineSplitter lines_;
  int lines_seen_ = 0;
  int linesAtRestore_ = 0;  // alarm lines seen before the last restore
  bool running_ = false;
  bool alarmHandled_ = false;  // the alarm line seen, and SIGALRM unblocked since
  bool alarmBlocked_ = false;  // at the last look
  // Looks in a row, the process running on, that found SIGALRM blocked after its line.
  int blockedLooks_ = 0;
  static constexpr int kHandlerLooks = 4;
  long cpu_ = 0;
};

}  // namespace

GuestEntry signalStormEntry() {
  using namespace std::chrono_literals;
  return {
      .name = "signal-storm",
      .description = "handlers, handler flags and a blocked mask re-installed flat out, with a pending alarm",
      .program = "signal-storm",
      .output = Output::Terminal,
      .window = 4s,
      .minProgress = 4,
      .judge = [] { return std::make_unique<SignalStormJudge>(); },
      .states = {"signal-handler"},
      // Its handlers are installed again and again, with other flags; its mask only grows.
      .ledger = {.alarmMayFire = true, .actionsInFlux = {SIGUSR1, SIGUSR2, SIGALRM}}};
}

}  // namespace suite::judges
