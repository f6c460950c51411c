// The rule of a restore in-process, on a clock of the test's own: each case is a story of
// restores and looks at a guest's progress (and its processes, where a look read them) at
// given moments, with what the watch must find at each look.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef NO_DRIVER
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "restore_watch.hpp"

namespace {

using namespace std::chrono_literals;
using driver::RestoreWatch;
using Rule = RestoreWatch::Broken::Rule;

// What a look read of the guest's processes: nothing new, some still there, none.
enum class Read { Nothing, Live, NoneLeft };

// One event of a story, `at` milliseconds after its start: a restore returning with the
// guest at `progress`, or a look at it, with the rule it must find broken and the reason
// (none: it must find nothing).
struct Event {
  bool restore = false;
  int at = 0;
  std::int64_t progress = 0;
  int cycle = 1;
  Read read = Read::Nothing;
  std::optional<Rule> rule;
  std::string reason;
};

Event restored(int at, std::int64_t progress, int cycle = 1) {
  return {.restore = true, .at = at, .progress = progress, .cycle = cycle};
}
Event fine(int at, std::int64_t progress, Read read = Read::Nothing) {
  return {.at = at, .progress = progress, .read = read};
}
Event broken(int at, std::int64_t progress, Rule rule, std::string reason, Read read = Read::Nothing) {
  return {.at = at, .progress = progress, .read = read, .rule = rule, .reason = std::move(reason)};
}

struct Story {
  std::string name;
  RestoreWatch::Limits limits;
  std::vector<Event> events;
  std::string after = "restore";
};

std::ostream& operator<<(std::ostream& out, const Story& story) { return out << story.name; }

class RestoreRule : public testing::TestWithParam<Story> {};

TEST_P(RestoreRule, FindsWhatTheStorySays) {
  const Story& story = GetParam();
  RestoreWatch watch(story.limits, story.after);
  const RestoreWatch::Clock::time_point start{};
  suite::judges::Facts live, noneLeft;
  live.processes.push_back({});
  for (const Event& e : story.events) {
    auto now = start + std::chrono::milliseconds(e.at);
    if (e.restore) {
      watch.restored(e.cycle, e.progress, now);
      EXPECT_TRUE(watch.awaiting()) << "at " << e.at << " ms";
      EXPECT_EQ(watch.cycle(), e.cycle);
      EXPECT_EQ(watch.restoredAt(), now);
      continue;
    }
    const suite::judges::Facts* facts = e.read == Read::Live       ? &live
                                        : e.read == Read::NoneLeft ? &noneLeft
                                                                   : nullptr;
    auto found = watch.check(e.progress, facts, now);
    if (!e.rule) {
      EXPECT_FALSE(found) << "at " << e.at << " ms: " << found->reason;
      continue;
    }
    ASSERT_TRUE(found) << "at " << e.at << " ms: nothing found, and " << e.reason << " must be";
    EXPECT_EQ(found->rule, *e.rule) << "at " << e.at << " ms";
    EXPECT_EQ(found->reason, e.reason) << "at " << e.at << " ms";
  }
}

const RestoreWatch::Limits loops{.grace = 15s, .stall = 3s, .loops = true};
const RestoreWatch::Limits ends{.grace = 2s, .stall = 3s, .loops = false};

INSTANTIATE_TEST_SUITE_P(
    Stories, RestoreRule,
    testing::Values(
        // Nothing holds a guest before its first restore: no progress, no processes.
        Story{"NothingBeforeTheFirstRestore", loops, {fine(0, 0), fine(60000, 0, Read::NoneLeft)}},
        // The grace runs to its last millisecond; past it, the progress the restore found.
        Story{"NoProgressWithinTheGrace",
              loops,
              {restored(1000, 7, 2), fine(16000, 7),
               broken(16001, 7, Rule::NoProgressInGrace,
                      "no progress within 15 s after restore 2 "
                      "(progress stayed at 7)")}},
        // Progress that goes back is no progress after the restore.
        Story{"ProgressBelowTheRestoresIsNone",
              loops,
              {restored(0, 7), fine(5000, 3),
               broken(15001, 3, Rule::NoProgressInGrace,
                      "no progress within 15 s after restore 1 "
                      "(progress stayed at 7)")}},
        // The first progress ends the grace; from then on the stall limit holds, counted
        // from the last progress, and the reason says when after the restore it stopped.
        Story{"StalledAfterItsFirstProgress",
              loops,
              {restored(0, 5), fine(1000, 6), fine(4000, 6),
               broken(4100, 6, Rule::Stalled,
                      "no progress for 3.1 s from 1.0 s after "
                      "restore 1 (progress stayed at 6)")}},
        Story{"ProgressAgainAndAgainHoldsNoStall",
              loops,
              {restored(0, 5), fine(2500, 6), fine(5000, 7), fine(7500, 8), fine(10000, 9), fine(12999, 9)}},
        // Within the grace no stall is counted, however long the grace.
        Story{"NoStallWhileTheGraceLasts", loops, {restored(0, 5), fine(14000, 5), fine(15000, 5)}},
        // Its processes gone is found at the look that read them, with when.
        Story{"EveryProcessGone",
              loops,
              {restored(0, 5), fine(500, 6, Read::Live), fine(1000, 7),
               broken(2000, 7, Rule::AllGone, "every process of the guest is gone 2.0 s after restore 1",
                      Read::NoneLeft)}},
        Story{"GoneWhileAwaitingItsFirstProgress",
              loops,
              {restored(0, 5),
               broken(300, 5, Rule::AllGone, "every process of the guest is gone 0.3 s after restore 1",
                      Read::NoneLeft)}},
        // Past the grace, no progress is what is found first.
        Story{"NoProgressBeforeGone",
              loops,
              {restored(0, 5),
               broken(15500, 5, Rule::NoProgressInGrace,
                      "no progress within 15 s after restore 1 (progress stayed at 5)", Read::NoneLeft)}},
        // Each restore starts the rule again, and the reasons name the last one.
        Story{"ANewRestoreStartsAgain",
              loops,
              {restored(0, 5), fine(1000, 6), restored(3500, 6, 2), fine(5000, 6),
               broken(18501, 6, Rule::NoProgressInGrace,
                      "no progress within 15 s after restore 2 (progress stayed at 6)")}},
        Story{"StalledAfterTheSecondRestore",
              loops,
              {restored(0, 5), fine(1000, 6), restored(2000, 6, 2), fine(2500, 8),
               broken(6000, 8, Rule::Stalled,
                      "no progress for 3.5 s from 0.5 s after restore 2 (progress stayed at 8)")}},
        // A guest that ends by itself is held to the grace alone: it may stop, and end.
        Story{"EndsByItselfMayStopAndEnd",
              ends,
              {restored(0, 5), fine(1000, 6), fine(60000, 6, Read::NoneLeft)}},
        Story{"EndsByItselfWithinTheGrace",
              ends,
              {restored(0, 5),
               broken(2001, 5, Rule::NoProgressInGrace,
                      "no progress within 2 s after restore 1 (progress stayed at 5)", Read::NoneLeft)}},
        // A guest a failed checkpoint left running, in the words of that.
        Story{
            "AfterAFailedCheckpoint",
            loops,
            {restored(0, 5, 3), fine(1000, 6),
             broken(4500, 6, Rule::Stalled,
                    "no progress for 3.5 s from 1.0 s after the failed checkpoint 3 (progress stayed at 6)")},
            "the failed checkpoint"},
        Story{
            "GoneAfterAFailedCheckpoint",
            loops,
            {restored(0, 5), broken(1200, 5, Rule::AllGone,
                                    "every process of the guest is gone 1.2 s after the failed checkpoint 1",
                                    Read::NoneLeft)},
            "the failed checkpoint"}),
    [](const testing::TestParamInfo<Story>& info) { return info.param.name; });

// The reason for a tree gone, as the match right after a restore says it and as a look
// later does.
TEST(RestoreWatch, AllGoneSaysWhenWhereFoundLater) {
  EXPECT_EQ(RestoreWatch::allGone("restore", 1), "every process of the guest is gone after restore 1");
  EXPECT_EQ(RestoreWatch::allGone("restore", 2, 2150ms),
            "every process of the guest is gone 2.1 s after restore 2");
}

// The stall limit is twice the pace the window asks for, from 3 s to 15 s; a guest that
// ends by itself is not held to it.
TEST(RestoreWatch, LimitsFollowTheWindowsPace) {
  struct Row {
    std::chrono::milliseconds window;
    std::int64_t minProgress;
    bool endsByItself;
    std::chrono::milliseconds stall;
  };
  for (const Row& row : {Row{10s, 100, false, 3s}, Row{10s, 2, false, 10s}, Row{60s, 2, false, 15s},
                         Row{10s, 0, false, 15s}, Row{10s, 2, true, 10s}}) {
    suite::judges::GuestEntry entry;
    entry.window = row.window;
    entry.minProgress = row.minProgress;
    entry.endsByItself = row.endsByItself;
    auto limits = RestoreWatch::limitsFor(entry, 4s);
    EXPECT_EQ(limits.grace, 4s);
    EXPECT_EQ(limits.stall, row.stall) << row.window.count() << " ms for " << row.minProgress;
    EXPECT_EQ(limits.loops, !row.endsByItself);
  }
}

// The end of a run held open for the first progress after a restore: looked at until the
// watch has seen it, not past the look that says the run is over, not once stopped.
TEST(RestoreWatch, TheEndWaitsForTheFirstProgress) {
  RestoreWatch watch({.grace = 15s, .stall = 3s});
  const RestoreWatch::Clock::time_point start{};
  watch.restored(1, 5, start);
  int looks = 0;
  auto look = [&] {
    ++looks;
    return !watch.check(looks < 3 ? 5 : 6, nullptr, start + looks * 100ms);
  };
  auto awaiting = [&] { return watch.awaiting(); };
  auto windowOver = [] { return false; };
  RestoreWatch::untilCameBack(windowOver, awaiting, look);
  EXPECT_EQ(looks, 3) << "the wait did not end at the first progress";
  EXPECT_FALSE(watch.awaiting());

  // Nothing awaited: the window alone holds it open.
  looks = 0;
  RestoreWatch::untilCameBack([&] { return looks < 2; }, awaiting, look);
  EXPECT_EQ(looks, 2);

  // The grace runs out: the look that finds it ends the wait.
  RestoreWatch silent({.grace = 1s, .stall = 3s});
  silent.restored(1, 5, start);
  looks = 0;
  RestoreWatch::untilCameBack(
      windowOver, [&] { return silent.awaiting(); },
      [&] {
        ++looks;
        return !silent.check(5, nullptr, start + looks * 400ms);
      });
  EXPECT_EQ(looks, 3);
  EXPECT_TRUE(silent.awaiting());

  std::atomic<bool> stop{true};
  looks = 0;
  RestoreWatch::untilCameBack(
      windowOver, [&] { return silent.awaiting(); }, look, &stop);
  EXPECT_EQ(looks, 0) << "looked on once stopped";
}

}  // namespace
#else
TEST(RestoreWatch, NeedsTheDriver) { GTEST_SKIP() << "built without the tools"; }
#endif
