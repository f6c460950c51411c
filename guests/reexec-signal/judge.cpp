// reexec-signal: two processes, the started one re-executed with IS_CHILD=true and its
// child without it, each printing "signal 10 received." once a second. The lines do not
// say which process printed them, so each process is held to its own: its handler of
// SIGUSR1 and SIGUSR2 installed and neither signal blocked, and its write calls going on.
#include <signal.h>

#include <algorithm>
#include <map>

#include "judges/entries.hpp"
#include "procfs.hpp"

namespace suite::judges {

namespace {

class ReexecSignalJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) {
      if (faulted()) return;
      if (line == "signal 10 received.") return advance();
      if (line.starts_with("WARNING:  Couldn't find /proc/self/exe.")) {
        // The program looks for its file only at its start, before any signal line.
        bool again = progress() > 0;
        return fault("readlink of /proc/self/exe failed" + afterRestore() +
                     (again && restores() > 0 ? "; it is read only at the start" + startedAfresh(true) : ""));
      }
      if (line == "signal 12 received.") return fault("SIGUSR2 reached the guest" + afterRestore());
      fault("unexpected output " + quote(line) + afterRestore());
    });
  }

  void observe(const Facts& facts) override {
    faultOnEnd(facts, "the re-executed parent", "the child");
    if (faulted() || progress() == 0) return;
    auto parents = std::count_if(facts.processes.begin(), facts.processes.end(), marked);
    auto children = static_cast<long>(facts.processes.size()) - parents;
    if (parents != 1 || children != 1) {
      return fault("expected the re-executed parent (IS_CHILD=true) and its child (no IS_CHILD), found " +
                   std::to_string(parents) + " and " + std::to_string(children) + afterRestore());
    }
    for (const auto& p : facts.processes) {
      if (!p.zombie && p.ownProgram) lookAt(p);
    }
  }

  void restored() override {
    Judge::restored();
    // The restored processes count their write calls afresh.
    roles_.clear();
  }

 private:
  // What the judge keeps of one process, by its role.
  struct Role {
    long writes = -1;      // its write calls at the last look
    int quiet = 0;         // looks in a row, while it ran, with no write call since
    int signalsWrong = 0;  // looks in a row with its signal state wrong
  };

  // The looks (a quarter of a second apart) a process may go without a write call: it
  // prints a line a second.
  static constexpr int quietLooks = 12;

  // The roles by their environment: the re-executed image carries the marker.
  static bool marked(const ProcessFacts& p) {
    return std::find(p.environment.begin(), p.environment.end(), "IS_CHILD=true") != p.environment.end();
  }

  void lookAt(const ProcessFacts& p) {
    const std::string who = marked(p) ? "the re-executed parent" : "the child";
    Role& role = roles_[who];
    checkSignals(p, who, role);
    if (faulted() || p.state == 'T' || p.state == 't') return;
    role.quiet = p.writes > role.writes || role.writes < 0 ? 0 : role.quiet + 1;
    role.writes = p.writes;
    if (role.quiet >= quietLooks)
      fault(who + " has made no write call in " + std::to_string(quietLooks) +
            " looks a quarter of a second apart: its \"signal 10 received.\" lines stopped" + afterRestore());
  }

  // Inside its handler a signal is blocked for as long as the handler runs, which on a
  // loaded machine may be long: a process seen running or stopped may be in it. Only a
  // signal seen blocked twice in a row while the process sleeps (in its loop's sleep: the
  // handler does not sleep), or one no longer caught twice in a row, is a fault.
  void checkSignals(const ProcessFacts& p, const std::string& who, Role& role) {
    std::string wrong;
    bool mayBeInHandler = false;
    for (int sig : {SIGUSR1, SIGUSR2}) {
      const std::string name = sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
      if (proc::contains(p.blocked, sig)) {
        wrong = name + " is blocked in " + who;
        mayBeInHandler = p.state != 'S';
      }
      if (!proc::contains(p.caught, sig)) {
        wrong = who + " no longer catches " + name;
        mayBeInHandler = false;
      }
    }
    if (mayBeInHandler) return;
    role.signalsWrong = wrong.empty() ? 0 : role.signalsWrong + 1;
    if (role.signalsWrong >= 2) fault(wrong + afterRestore());
  }

  LineSplitter lines_;
  std::map<std::string, Role> roles_;
};

}  // namespace

GuestEntry reexecSignalEntry() {
  using namespace std::chrono_literals;
  return {
      .name = "reexec-signal",
      .description = "a parent re-executed through /proc/self/exe and its child, both signalling themselves",
      .program = "reexec-signal",
      .output = Output::Terminal,
      .window = 7s,
      .minProgress = 6,
      .judge = [] { return std::make_unique<ReexecSignalJudge>(); },
      .states = {"sleep", "signal-handler"}};
}

}  // namespace suite::judges
