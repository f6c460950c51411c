// signal-storm: one process, flat out, whose blocked mask holds SIGUSR1 and SIGUSR2 but
// not SIGALRM and whose handlers for SIGUSR1 and SIGUSR2 stay installed; the one-shot
// alarm prints "yay signals!!!" exactly once. reexec-signal: two processes, the started
// one re-executed with IS_CHILD=true and its child without it, each printing "signal 10
// received." once a second.
#include <signal.h>

#include <algorithm>

#include "judges.hpp"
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
      if (++lines_seen_ > 1)
        fault("\"yay signals!!!\" printed again: the alarm fired twice" + afterRestore());
    });
  }

  void observe(const Facts& facts) override {
    faultOnEnd(facts, "signal-storm", "a process of signal-storm");
    if (faulted() || facts.processes.empty()) return;
    const auto& p = facts.processes.front();
    if (p.zombie) return;
    if (running_) {
      // From the end of the first pass on, the state holds at every instant.
      for (int sig : {SIGUSR1, SIGUSR2}) {
        const char* name = sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
        if (!proc::contains(p.blocked, sig))
          return fault(std::string(name) + " is no longer blocked" + afterRestore());
        if (!proc::contains(p.caught, sig))
          return fault(std::string("the handler for ") + name + " is gone" + afterRestore());
      }
      if (proc::contains(p.blocked, SIGALRM)) return fault("SIGALRM is blocked" + afterRestore());
      if (p.cpuTicks > cpu_ && p.state != 'T') advance();
    }
    running_ = true;
    cpu_ = p.cpuTicks;
  }

  void restored() override {
    Judge::restored();
    running_ = false;
  }

  void finish() override {
    if (!faulted() && lines_seen_ == 0) fault("the alarm never fired: no \"yay signals!!!\" line");
  }

 private:
  LineSplitter lines_;
  int lines_seen_ = 0;
  bool running_ = false;
  long cpu_ = 0;
};

class ReexecSignalJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) {
      if (faulted()) return;
      if (line == "signal 10 received.") return advance();
      if (line.starts_with("WARNING:  Couldn't find /proc/self/exe.")) {
        return fault("readlink of /proc/self/exe failed" + afterRestore());
      }
      if (line == "signal 12 received.") return fault("SIGUSR2 reached the guest" + afterRestore());
      fault("unexpected output " + quote(line) + afterRestore());
    });
  }

  void observe(const Facts& facts) override {
    faultOnEnd(facts, "the re-executed parent", "the child");
    if (faulted() || progress() == 0) return;
    // The roles by their environment: the re-executed image carries the marker.
    auto marked = [](const ProcessFacts& p) {
      return std::find(p.environment.begin(), p.environment.end(), "IS_CHILD=true") != p.environment.end();
    };
    auto parents = std::count_if(facts.processes.begin(), facts.processes.end(), marked);
    auto children = static_cast<long>(facts.processes.size()) - parents;
    if (parents != 1 || children != 1) {
      return fault("expected the re-executed parent (IS_CHILD=true) and its child (no IS_CHILD), found " +
                   std::to_string(parents) + " and " + std::to_string(children) + afterRestore());
    }
  }

 private:
  LineSplitter lines_;
};

}  // namespace

std::unique_ptr<Judge> signalStormJudge() { return std::make_unique<SignalStormJudge>(); }
std::unique_ptr<Judge> reexecSignalJudge() { return std::make_unique<ReexecSignalJudge>(); }

}  // namespace suite::judges
