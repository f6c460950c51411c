/*
 * Draws checkpoint moments from a seed, then gives them out in order against a guest clock that
 * stands still during pauses. Each pause has to be reported through paused() before due() is asked
 * again, or the pause counts as guest time.
 */
#include "schedule.hpp"

#include <algorithm>
#include <random>

namespace driver {

std::vector<CheckpointSchedule::Clock::duration> CheckpointSchedule::drawMoments(
    int cycles, std::chrono::milliseconds window, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Clock::duration> moments;
  double part = static_cast<double>(window.count()) / (cycles + 1);
  for (int i = 0; i < cycles; ++i) {
    // The first part skips 200 ms, or half of itself if that is less: a 3000 ms window with 2
    // cycles draws from 200 to 1000, then 1000 to 2000.
    double from = i * part + (i == 0 ? std::min(200.0, part / 2) : 0);
    std::uniform_real_distribution<double> within(from, (i + 1) * part);
    moments.push_back(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(within(random))));
  }
  return moments;
}

CheckpointSchedule::CheckpointSchedule(Clock::time_point start, std::chrono::milliseconds window,
                                       std::vector<Clock::duration> moments)
    : start_(start), moments_(std::move(moments)), deadline_(start + window) {}

bool CheckpointSchedule::due(Clock::time_point now) {
  // One call takes at most one moment, so overdue ones come on successive calls.
  if (next_ >= moments_.size() || now < start_ + paused_ + moments_[next_]) return false;
  ++next_;
  return true;
}

void CheckpointSchedule::paused(Clock::time_point since) {
  auto pause = Clock::now() - since;
  deadline_ += pause;
  paused_ += pause;
}

std::optional<CheckpointSchedule::Clock::duration> CheckpointSchedule::lastDue() const {
  if (next_ == 0) return std::nullopt;
  return moments_[next_ - 1];
}

std::optional<CheckpointSchedule::Clock::duration> CheckpointSchedule::first() const {
  if (moments_.empty()) return std::nullopt;
  return moments_.front();
}

}  // namespace driver
