// shm-pingpong: a parent and a child pass the first cell of a System V shared-memory
// segment back and forth, the numbers growing by 1 (see harness/judges/pingpong.hpp).
#include "judges/entries.hpp"
#include "judges/pingpong.hpp"

namespace suite::judges {

GuestEntry shmPingpongEntry() {
  using namespace std::chrono_literals;
  return {.name = "shm-pingpong",
          .description =
              "a System V shared-memory segment whose first cell a parent and child pass back and forth",
          .program = "shm-pingpong",
          .privateIpc = true,
          .window = 9s,
          .minProgress = 3,
          .judge = [] { return pingPongJudge(1, 99999, true, true); },
          .states = {"sleep"}};
}

}  // namespace suite::judges
