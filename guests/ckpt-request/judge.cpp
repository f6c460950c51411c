// ckpt-request: a process asking the checkpointer for a checkpoint through its weakly
// bound interface, once (see harness/judges/request_flow.hpp).
#include "judges/entries.hpp"
#include "judges/request_flow.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view programBanner = "\n\n\n\n\n\n CHECKPOINT PROGRAM CALLED \n\n\n\n\n\n\n\n";

}  // namespace

GuestEntry ckptRequestEntry() {
  using namespace std::chrono_literals;
  return {
      .name = "ckpt-request",
      .description = "a process asking the checkpointer for a checkpoint through its weakly bound interface",
      .program = "ckpt-request",
      .output = Output::Terminal,
      .window = 10s,
      .minProgress = 1,
      .endsByItself = true,
      .judge = [] { return requestFlowJudge(programBanner, 1); }};
}

}  // namespace suite::judges
