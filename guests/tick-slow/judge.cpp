// tick-slow: " %2d " items, printed and flushed one at a time every 2 seconds (see
// harness/judges/counter.hpp).
#include "judges/counter.hpp"
#include "judges/entries.hpp"

namespace suite::judges {

GuestEntry tickSlowEntry() {
  using namespace std::chrono_literals;
  return {.name = "tick-slow",
          .description = "a count in memory, printed and flushed every 2 seconds",
          .program = "tick-slow",
          .window = 7s,
          .minProgress = 3,
          .judge = [] { return counterJudge(" ", ' '); },
          .states = {"sleep"}};
}

}  // namespace suite::judges
