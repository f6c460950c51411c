// sigchld-guard prints nothing while all is well: one process whose SIGCHLD handler must
// never run. The handler's report, if it ever runs, is the fault.
#include "entries.hpp"
#include "silent_judge.hpp"

namespace suite::judges {

namespace {

// The two lines the handler prints when it runs.
constexpr std::string_view handlerReport =
    "VELTO is a guest.  It should never generate a SIGCHLD for user.\n"
    "*************************** This is a VELTO bug.\n";

}  // namespace

GuestEntry sigchldGuardEntry() {
  using namespace std::chrono_literals;
  return {.name = "sigchld-guard",
          .description = "a SIGCHLD handler that must never run",
          .program = "sigchld-guard",
          .window = 3s,
          .minProgress = 4,
          .judge = [] {
            return std::make_unique<SilentJudge>("sigchld-guard", 1, 1, handlerReport,
                                                 "SIGCHLD reached the guest");
          }};
}

}  // namespace suite::judges
