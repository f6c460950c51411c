// Whether a restored guest came back to life: progress within the grace after each
// restore, its processes still there, and (for a guest that loops) progress again and
// again to the end of its window. Used by a guest's own run and by every second copy
// alike, so that both are held to the same rule and fail it in the same words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "judges/catalog.hpp"

namespace driver {

class RestoreWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a restored guest may take to show progress again (`grace`), and how long a
  // looping guest may then go without it (`stall`); a guest that ends by itself is held
  // to the grace alone, and may end.
  struct Limits {
    std::chrono::milliseconds grace{15000};
    std::chrono::milliseconds stall{15000};
    bool loops = true;
  };

  // The rule a restored guest broke: the rule, and the reason in words.
  struct Broken {
    enum class Rule { NoProgressInGrace, AllGone, Stalled };
    Rule rule;
    std::string reason;
  };

  // `after` names what the guest must come back from in the reasons: "restore" (a restore
  // returned), or "the failed checkpoint" (a dump failed and left the guest running).
  explicit RestoreWatch(Limits limits, std::string after = "restore")
      : limits_(limits), after_(std::move(after)) {}

  // The limits a run of `entry` is watched with: the grace given, and a stall limit of
  // twice the pace its window asks for, within bounds.
  static Limits limitsFor(const suite::judges::GuestEntry& entry, std::chrono::milliseconds grace);

  // Restore `cycle` has returned (or what `after` names has happened), its judge at
  // `progress`: from now on the guest must show more than that within the grace.
  void restored(int cycle, std::int64_t progress, Clock::time_point now);

  // The guest's progress now, and its processes' facts where new ones were read: the
  // first rule it breaks, or nullopt. Nothing is broken before the first restore.
  std::optional<Broken> check(std::int64_t progress, const suite::judges::Facts* facts,
                              Clock::time_point now);

  // The reason of a guest none of whose processes is left after restore `cycle` (or what
  // `after` names): "every process of the guest is gone after restore 1", as found right
  // after it; found `since` after it, "every process of the guest is gone 2.1 s after
  // restore 1".
  static std::string allGone(std::string_view after, int cycle,
                             std::optional<Clock::duration> since = std::nullopt);

  // The end of a run, held open for the first progress after a restore: `look()` (one look
  // at what is watched, reading with a short deadline and checking its watches; false once
  // the run is over) again and again while `within()` (its window lasts; a pause may move
  // its end) or, past it, while `awaiting()` (a restore not yet followed by progress has
  // the rest of its grace, at whose end its watch breaks the rule), and not once `stop` is
  // set.
  template <typename Within, typename Awaiting, typename Look>
  static void untilCameBack(Within within, Awaiting awaiting, Look look,
                            const std::atomic<bool>* stop = nullptr) {
    while ((within() || awaiting()) && !(stop && *stop) && look()) {
    }
  }

  // Whether a restore has returned, and the guest not shown progress since.
  bool awaiting() const { return awaiting_; }
  // The last restore's cycle (0 before the first) and when it returned.
  int cycle() const { return cycle_; }
  Clock::time_point restoredAt() const { return restoredAt_; }

 private:
  const Limits limits_;
  const std::string after_;
  int cycle_ = 0;
  bool awaiting_ = false;
  std::int64_t atRestore_ = 0;  // the progress when the last restore returned
  std::int64_t seen_ = 0;       // the progress last seen, and when it changed
  Clock::time_point progressedAt_{};
  Clock::time_point restoredAt_{};
};

}  // namespace driver
