/*
 * Judges from progress counts and process facts whether a guest lives on after a restore. A call
 * to restored() sets the baseline and starts both clocks; each later check() measures against them
 * and returns the first broken rule, trying the grace, then vanished processes, then the stall.
 */
#include "restore_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace driver {

namespace {

using namespace std::chrono_literals;

double seconds(RestoreWatch::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RestoreWatch::Limits RestoreWatch::limitsFor(const suite::judges::GuestEntry& entry,
                                             std::chrono::milliseconds grace) {
  // The divisor is at least 1, so a minProgress of 0 is harmless. A 60 s window asking for 100
  // gives 0.6 s, doubled to 1.2 s and raised to 3 s.
  auto pace = std::chrono::duration_cast<std::chrono::milliseconds>(entry.window) /
              std::max<std::int64_t>(1, entry.minProgress);
  return {.grace = grace,
          .stall = std::clamp<std::chrono::milliseconds>(2 * pace, 3s, 15s),
          .loops = !entry.endsByItself};
}

std::string RestoreWatch::allGone(std::string_view after, int cycle, std::optional<Clock::duration> since) {
  std::string when = since ? fmt::format(" {:.1f} s", seconds(*since)) : "";
  return fmt::format("every process of the guest is gone{} after {} {}", when, after, cycle);
}

void RestoreWatch::restored(int cycle, std::int64_t progress, Clock::time_point now) {
  cycle_ = cycle;
  awaiting_ = true;
  atRestore_ = seen_ = progress;
  restoredAt_ = progressedAt_ = now;
}

std::optional<RestoreWatch::Broken> RestoreWatch::check(std::int64_t progress,
                                                        const suite::judges::Facts* facts,
                                                        Clock::time_point now) {
  if (cycle_ == 0) return std::nullopt;
  // Any change restarts the stall clock, but only a count above the restore's ends the wait.
  if (progress != seen_) {
    seen_ = progress;
    progressedAt_ = now;
  }
  if (awaiting_ && progress > atRestore_) awaiting_ = false;
  if (awaiting_ && now - restoredAt_ > limits_.grace) {
    return Broken{Broken::Rule::NoProgressInGrace,
                  fmt::format("no progress within {} s after {} {} (progress stayed at {})",
                              limits_.grace.count() / 1000, after_, cycle_, atRestore_)};
  }
  if (!limits_.loops) return std::nullopt;
  // Null facts skip this test. It precedes the awaiting return so that a vanished looping guest is
  // reported before its grace runs out.
  if (facts && facts->processes.empty())
    return Broken{Broken::Rule::AllGone, allGone(after_, cycle_, now - restoredAt_)};
  // Until progress returns the grace alone applies, even where the stall limit is shorter.
  if (awaiting_) return std::nullopt;
  if (now - progressedAt_ <= limits_.stall) return std::nullopt;
  return Broken{Broken::Rule::Stalled,
                fmt::format("no progress for {:.1f} s from {:.1f} s after {} {} (progress stayed at {})",
                            seconds(now - progressedAt_), seconds(progressedAt_ - restoredAt_), after_,
                            cycle_, progress)};
}

}  // namespace driver
