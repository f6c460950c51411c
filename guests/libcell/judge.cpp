// libcell: the twin libraries libcell-a and libcell-b, each bumping its own cell, called
// by twin-host (see harness/judges/twin_host.hpp).
#include "judges/entries.hpp"
#include "judges/twin_host.hpp"

namespace suite::judges {

GuestEntry libcellEntry() {
  using namespace std::chrono_literals;
  return {
      .name = "libcell",
      .description = "twin libraries libcell-a and libcell-b, each bumping its own cell, called by twin-host",
      .program = "twin-host",
      .helper = true,
      .args = {"cell"},
      .needs = {"libcell-a.so", "libcell-b.so"},
      .libraryPath = true,
      .window = 6s,
      .minProgress = 3,
      .judge = [] { return twinHostJudge(false); },
      .states = {"sleep"}};
}

}  // namespace suite::judges
