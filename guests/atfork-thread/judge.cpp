// atfork-thread: as atfork-echo, with a thread started in the child by
// libatfork-thread's fork handler (see harness/judges/atfork.hpp).
#include "judges/atfork.hpp"
#include "judges/entries.hpp"

namespace suite::judges {

GuestEntry atforkThreadEntry() {
  using namespace std::chrono_literals;
  return {
      .name = "atfork-thread",
      .description = "as atfork-echo, with a thread started in the child by libatfork-thread's fork handler",
      .program = "atfork-thread",
      .needs = {"libatfork-thread.so"},
      .output = Output::Terminal,
      .libraryPath = true,
      .window = 8s,
      .minProgress = 3,
      .judge = [] { return atforkJudge(true); },
      .states = {"wait", "sleep", "fork-handler"}};
}

}  // namespace suite::judges
