// atfork-echo: fork handlers registered by libatfork-echo's constructor, a counting
// child and a waiting parent (see harness/judges/atfork.hpp).
#include "judges/atfork.hpp"
#include "judges/entries.hpp"

namespace suite::judges {

GuestEntry atforkEchoEntry() {
  using namespace std::chrono_literals;
  return {.name = "atfork-echo",
          .description =
              "fork handlers registered by libatfork-echo's constructor; a counting child, a waiting parent",
          .program = "atfork-echo",
          .needs = {"libatfork-echo.so"},
          .output = Output::Terminal,
          .libraryPath = true,
          .window = 8s,
          .minProgress = 3,
          .judge = [] { return atforkJudge(false); },
          .states = {"wait", "sleep", "fork-handler"}};
}

}  // namespace suite::judges
