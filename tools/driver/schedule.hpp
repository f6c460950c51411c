// When a guest's checkpoints are taken, in the guest's own time: the pauses of its
// checkpoints (each one from the moment it begins until the restored guest runs again)
// do not count, neither towards the next moment, so that a long restore does not bring
// the next checkpoint on at once, nor towards the end of its window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace driver {

class CheckpointSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The moments of `cycles` checkpoints in a window: one drawn from `seed` in each of
  // `cycles` equal parts of it (the last part is left for the guest to carry on), none in
  // the first 200 ms.
  static std::vector<Clock::duration> drawMoments(int cycles, std::chrono::milliseconds window,
                                                  std::uint64_t seed);

  // A guest started at `start`, watched for `window`, checkpointed at `moments` from its
  // start (in order; none: it is not checkpointed).
  CheckpointSchedule(Clock::time_point start, std::chrono::milliseconds window,
                     std::vector<Clock::duration> moments);

  // Whether the next moment has come by `now`; if so it is taken, and the next is the one
  // after it.
  bool due(Clock::time_point now);
  // The time from `since` until now was a pause of the guest's (a checkpoint, a restart):
  // the moments to come and the end of the window move on by as much.
  void paused(Clock::time_point since);

  // The end of the window, with every pause so far added.
  Clock::time_point deadline() const { return deadline_; }
  // How far into its own time the guest was at `at`: the time from its start without
  // the pauses.
  Clock::duration guestTime(Clock::time_point at) const { return at - start_ - paused_; }
  // The moment of the checkpoint last found due, as drawn; none before the first.
  std::optional<Clock::duration> lastDue() const;
  // The first checkpoint's moment, where there is one.
  std::optional<Clock::duration> first() const;
  bool empty() const { return moments_.empty(); }

 private:
  const Clock::time_point start_;
  const std::vector<Clock::duration> moments_;
  std::size_t next_ = 0;
  Clock::time_point deadline_;
  Clock::duration paused_{};
};

}  // namespace driver
