// sigchld-guard prints nothing while all is well: one process whose SIGCHLD handler must
// never run. The handler's report, if it ever runs, is the fault; so is a SIGCHLD that
// could no longer reach the handler (blocked, or the handler gone), which the guest
// installs again and again but never blocks.
#include <signal.h>

#include "judges/entries.hpp"
#include "judges/silent_judge.hpp"
#include "procfs.hpp"

namespace suite::judges {

namespace {

// The two lines the handler prints when it runs.
constexpr std::string_view handlerReport =
    "VELTO is a guest.  It should never generate a SIGCHLD for user.\n"
    "*************************** This is a VELTO bug.\n";

class SigchldGuardJudge : public SilentJudge {
 public:
  SigchldGuardJudge() : SilentJudge("sigchld-guard", 1, 1, handlerReport, "SIGCHLD reached the guest") {}

  void observe(const Facts& facts) override {
    SilentJudge::observe(facts);
    if (faulted()) return;
    for (const auto& p : facts.processes) {
      if (!p.main || p.zombie || !p.ownProgram) continue;
      if (proc::contains(p.blocked, SIGCHLD))
        return fault("SIGCHLD is blocked in sigchld-guard" + afterRestore());
      // Caught from its first pass on; a look at its very start may come before it.
      wrongHandler_ = proc::contains(p.caught, SIGCHLD) ? 0 : wrongHandler_ + 1;
      if (wrongHandler_ >= 2) return fault("sigchld-guard no longer catches SIGCHLD" + afterRestore());
    }
  }

 private:
  int wrongHandler_ = 0;  // looks in a row with SIGCHLD not caught
};

}  // namespace

GuestEntry sigchldGuardEntry() {
  using namespace std::chrono_literals;
  return {.name = "sigchld-guard",
          .description = "a SIGCHLD handler that must never run",
          .program = "sigchld-guard",
          .window = 3s,
          .minProgress = 4,
          .judge = [] { return std::make_unique<SigchldGuardJudge>(); }};
}

}  // namespace suite::judges
