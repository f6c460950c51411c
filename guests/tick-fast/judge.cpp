// tick-fast: "%2d" lines, printed as fast as the output pipe takes them, as the
// stream's buffering sends them (see harness/judges/counter.hpp).
#include "judges/counter.hpp"
#include "judges/entries.hpp"

namespace suite::judges {

GuestEntry tickFastEntry() {
  using namespace std::chrono_literals;
  return {.name = "tick-fast",
          .description = "a count in memory, printed as fast as the output pipe takes it",
          .program = "tick-fast",
          .window = 3s,
          .minProgress = 100000,
          .judge = [] { return counterJudge("", '\n'); }};
}

}  // namespace suite::judges
