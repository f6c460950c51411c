// maps-scan prints nothing: a parent and a child read one shared descriptor on
// /proc/self/maps without end, so it is judged by both staying alive, silent and busy.
#include "entries.hpp"
#include "silent_judge.hpp"

namespace suite::judges {

GuestEntry mapsScanEntry() {
  using namespace std::chrono_literals;
  return {.name = "maps-scan",
          .description = "one descriptor on /proc/self/maps, its offset shared by a parent and child",
          .program = "maps-scan",
          .window = 3s,
          .minProgress = 4,
          .judge = [] { return std::make_unique<SilentJudge>("maps-scan", 2, 1); }};
}

}  // namespace suite::judges
