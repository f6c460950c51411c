// atfork-echo and atfork-thread on a terminal: "Before fork" first, then each side's
// handler line once ("After fork in child" before the child's first item), and the
// child's " %2d " items from 0 on. The parent waits; its "*** ERROR: child finished
// early." means the child ended. atfork-thread's child also keeps the thread that its
// fork handler started: two threads, for its whole life.
#include "atfork.hpp"

#include "count_items.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view beforeFork = "Before fork\n";
constexpr std::string_view inParent = "After fork in parent\n";
constexpr std::string_view inChild = "After fork in child\n";
constexpr std::string_view finishedEarly = "*** ERROR: child finished early.";

class AtforkJudge : public Judge {
 public:
  explicit AtforkJudge(bool threadInChild) : threadInChild_(threadInChild) {}

  void feed(std::string_view bytes) override {
    if (faulted()) return;
    for (char c : bytes) {
      if (c != '\r') pending_ += c;  // a terminal's carriage returns
    }
    std::string_view text = pending_;
    std::int64_t before = items_.seen();
    while (!text.empty() && !faulted()) {
      if (!step(text)) break;
    }
    if (items_.seen() > before) advance(items_.seen() - before);
    pending_.erase(0, pending_.size() - text.size());
  }

  void observe(const Facts& facts) override {
    // A child that ended is the parent's to reap and report ("child finished early").
    Facts reported = facts;
    std::erase_if(reported.processes, [](const ProcessFacts& p) { return !p.main && p.zombie; });
    faultOnEnd(reported, "parent", "child");
    if (faulted() || !threadInChild_ || items_.seen() == 0) return;
    // A child being killed loses its threads one by one before it turns into a zombie:
    // only a count seen wrong twice in a row is a fault.
    bool wrong = false;
    for (const auto& p : facts.processes) {
      if (p.main || p.zombie || p.threads == 2) continue;
      wrong = true;
      if (++wrongThreads_ >= 2) {
        fault("child has " + std::to_string(p.threads) +
              " thread(s), expected 2 (the counter and the thread its fork handler started)" +
              afterRestore());
      }
    }
    if (!wrong) wrongThreads_ = 0;
  }

 private:
  // Takes one handler line or item off `text`; false when more text is needed.
  bool step(std::string_view& text) {
    for (auto [line, seen] : {std::pair{beforeFork, &before_}, {inParent, &parent_}, {inChild, &child_}}) {
      if (text.starts_with(line)) {
        if (*seen) {
          // "Before fork" comes first in a run: printed again after a restore, it is the
          // program started anew. A later handler line alone is not.
          fault("fork handler line " + quote(line.substr(0, line.size() - 1)) + " printed again" +
                afterRestore() + startedAfresh(line == beforeFork));
        } else if (line != beforeFork && !before_) {
          fault(quote(line.substr(0, line.size() - 1)) + " before \"Before fork\"");
        }
        *seen = true;
        text.remove_prefix(line.size());
        return true;
      }
      if (line.starts_with(text)) return false;
    }
    if (text.starts_with(finishedEarly)) {
      fault("child finished early: the parent's wait returned" + afterRestore());
      return false;
    }
    if (finishedEarly.starts_with(text)) return false;
    auto result = items_.take(text);
    if (result == CountItems::Step::NeedMore) return false;
    if (result == CountItems::Step::Wrong) {
      fault(items_.wrongText(text) + afterRestore() + startedAfresh(items_.backToFirst(text)));
      return false;
    }
    if (!child_) fault("child's count began before \"After fork in child\"");
    return true;
  }

  const bool threadInChild_;
  CountItems items_{" ", 2, ' ', 0};
  std::string pending_;
  bool before_ = false;
  bool parent_ = false;
  bool child_ = false;
  int wrongThreads_ = 0;  // snapshots in a row with the child's thread count wrong
};

}  // namespace

std::unique_ptr<Judge> atforkJudge(bool threadInChild) {
  return std::make_unique<AtforkJudge>(threadInChild);
}

}  // namespace suite::judges
