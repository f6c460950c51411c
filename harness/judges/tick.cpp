// tick-slow (" %2d " items, flushed each) and tick-fast ("%2d" lines, as the stream's
// buffering sends them): every item is the successor of the one before, across restores
// too, and the one process never ends.
#include "count_items.hpp"
#include "entries.hpp"

namespace suite::judges {

namespace {

class CounterJudge : public Judge {
 public:
  CounterJudge(std::string_view lead, char end) : items_(lead, 2, end, 1) {}

  void feed(std::string_view bytes) override {
    if (faulted()) return;
    pending_.append(bytes);
    std::string_view text = pending_;
    std::int64_t before = items_.seen();
    for (;;) {
      auto step = items_.take(text);
      if (step == CountItems::Step::Item) continue;
      if (step == CountItems::Step::Wrong) fault(items_.wrongText(text) + afterRestore());
      break;
    }
    if (items_.seen() > before) advance(items_.seen() - before);
    pending_.erase(0, pending_.size() - text.size());
  }

  void observe(const Facts& facts) override { faultOnEnd(facts, "the counter", "a process of the counter"); }

 private:
  CountItems items_;
  std::string pending_;
};

}  // namespace

GuestEntry tickSlowEntry() {
  using namespace std::chrono_literals;
  return {.name = "tick-slow",
          .description = "a count in memory, printed and flushed every 2 seconds",
          .program = "tick-slow",
          .window = 7s,
          .minProgress = 3,
          .judge = [] { return std::make_unique<CounterJudge>(" ", ' '); }};
}

GuestEntry tickFastEntry() {
  using namespace std::chrono_literals;
  return {.name = "tick-fast",
          .description = "a count in memory, printed as fast as the output pipe takes it",
          .program = "tick-fast",
          .window = 3s,
          .minProgress = 100000,
          .judge = [] { return std::make_unique<CounterJudge>("", '\n'); }};
}

}  // namespace suite::judges
