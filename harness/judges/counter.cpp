// tick-slow (" %2d " items, flushed each) and tick-fast ("%2d" lines, as the stream's
// buffering sends them): every item is the successor of the one before, across restores
// too, and the one process never ends. A count back at 1 after a restore is the program
// started anew.
#include "counter.hpp"

#include "count_items.hpp"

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
      if (step == CountItems::Step::Wrong) fault(wrongReason(text));
      break;
    }
    if (items_.seen() > before) {
      advance(items_.seen() - before);
      cut_.clear();
    }
    pending_.erase(0, pending_.size() - text.size());
  }

  void observe(const Facts& facts) override { faultOnEnd(facts, "the counter", "a process of the counter"); }

  void restored() override {
    Judge::restored();
    cut_ = pending_;
  }

 private:
  std::string wrongReason(std::string_view text) const {
    if (items_.backToFirst(text)) return items_.wrongText(text) + afterRestore() + startedAfresh(true);
    // A program started anew never ends the item that the checkpoint cut short (tick-fast
    // sends its output in blocks): its first count follows that piece.
    if (!cut_.empty() && text.starts_with(cut_) && items_.backToFirst(text.substr(cut_.size()))) {
      std::int32_t last = static_cast<std::int32_t>(static_cast<std::uint32_t>(items_.next()) - 1u);
      return "count went from " + std::to_string(last) + " to " + std::to_string(items_.first()) +
             afterRestore() + " (count " + std::to_string(items_.next()) + " was cut short as " +
             quote(cut_) + ")" + startedAfresh(true);
    }
    return items_.wrongText(text) + afterRestore();
  }

  CountItems items_;
  std::string pending_;
  std::string cut_;  // the start of an item held at the last restore, until an item follows
};

}  // namespace

std::unique_ptr<Judge> counterJudge(std::string_view lead, char end) {
  return std::make_unique<CounterJudge>(lead, end);
}

}  // namespace suite::judges
