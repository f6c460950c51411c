// reexec-signal: two processes, the started one re-executed with IS_CHILD=true and its
// child without it, each printing "signal 10 received." once a second.
#include <algorithm>

#include "entries.hpp"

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
