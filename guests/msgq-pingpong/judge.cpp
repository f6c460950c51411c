// msgq-pingpong: numbered requests and replies through a System V message queue, the
// numbers growing by 2 (see harness/judges/pingpong.hpp).
#include "judges/entries.hpp"
#include "judges/pingpong.hpp"

namespace suite::judges {

GuestEntry msgqPingpongEntry() {
  using namespace std::chrono_literals;
  return {.name = "msgq-pingpong",
          .description = "a System V message queue carrying numbered requests and replies",
          .program = "msgq-pingpong",
          .privateIpc = true,
          .window = 7s,
          .minProgress = 3,
          .judge = [] { return pingPongJudge(2, 31999, false, false); },
          .states = {"read", "sleep"},
          .ledger = {.queues = {{ledger::Queue::SystemV, {ledger::QueueChange::How::Advances}}}}};
}

}  // namespace suite::judges
