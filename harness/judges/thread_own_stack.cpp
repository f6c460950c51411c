// thread-own-stack prints nothing: one process whose workers, at most one at a time, run
// on a stack it mapped itself, so it has at most two threads while it stays alive and busy.
#include "entries.hpp"
#include "silent_judge.hpp"

namespace suite::judges {

GuestEntry threadOwnStackEntry() {
  using namespace std::chrono_literals;
  return {.name = "thread-own-stack",
          .description = "threads created and joined without end on one stack the program mapped",
          .program = "thread-own-stack",
          .window = 3s,
          .minProgress = 4,
          .judge = [] { return std::make_unique<SilentJudge>("thread-own-stack", 1, 2); }};
}

}  // namespace suite::judges
