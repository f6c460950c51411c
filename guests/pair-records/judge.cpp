// pair-records: the child prints "child read: parent(%d)" for records 1, 2, 3... and
// neither side may print "%s done" while both live. Record 1 again after a restore is the
// program started anew. The child's reading end is held by the parent too (it keeps both
// of its ends), as the ledger of their processes shows it.
#include <algorithm>

#include "judges/entries.hpp"
#include "judges/labelled_number.hpp"

namespace suite::judges {

namespace {

class PairRecordsJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override { faultOnEnd(facts, "parent", "child"); }

  void inspect(const ledger::Ledger& ledger) override {
    const auto own = ownProcesses(ledger);
    if (faulted() || own.size() != 2) return;
    const auto& parent = own[0]->main ? *own[0] : *own[1];
    const auto& child = &parent == own[0] ? *own[1] : *own[0];
    auto isSocket = [](const ledger::Descriptor& d) { return d.kind == ledger::Kind::Socket; };
    auto end = std::find_if(child.descriptors.begin(), child.descriptors.end(), isSocket);
    if (end == child.descriptors.end()) return fault("the child holds no socket" + afterRestore());
    const bool held =
        std::any_of(parent.descriptors.begin(), parent.descriptors.end(),
                    [&](const ledger::Descriptor& d) { return isSocket(d) && d.object == end->object; });
    if (!held)
      fault("the child's reading end (fd " + std::to_string(end->fd) +
            ") is no longer held by the parent too" + afterRestore());
  }

 private:
  void onLine(std::string_view line) {
    if (faulted()) return;
    std::string after = next_ == 1 ? "" : " after parent(" + std::to_string(next_ - 1) + ")";
    if (auto n = numberAfter(line, "child read: parent(", ")")) {
      if (*n != next_) {
        if (next_ == 1) return fault("first record was parent(" + std::to_string(*n) + "), not parent(1)");
        return fault("record went from parent(" + std::to_string(next_ - 1) + ") to parent(" +
                     std::to_string(*n) + ")" + afterRestore() + startedAfresh(*n == 1));
      }
      ++next_;
      advance();
      return;
    }
    if (line == "child done")
      return fault("child done" + after + ": the record stream stopped" + afterRestore());
    if (line == "parent done")
      return fault("parent done" + after + ": a record write failed" + afterRestore());
    fault("unexpected output " + quote(line) + afterRestore());
  }

  LineSplitter lines_;
  long next_ = 1;
};

}  // namespace

GuestEntry pairRecordsEntry() {
  using namespace std::chrono_literals;
  return {.name = "pair-records",
          .description = "a socket pair carrying a stream of 32-byte records",
          .program = "pair-records",
          .output = Output::Terminal,
          .window = 8s,
          .minProgress = 3,
          .judge = [] { return std::make_unique<PairRecordsJudge>(); },
          .states = {"read", "sleep"},
          .ledger = {.queues = {{ledger::Queue::Socket, {.record = 32}}}}};
}

}  // namespace suite::judges
