// pair-drain: the parent prints "parent %d" for the bytes 0 to 255 in order, one every
// 2 seconds, then ends with "read failed" and status 1 at end of data; the child prints
// "child %d" lines counting from 1 without end. Either count back at its start after a
// restore is the program started anew.
#include "judges/entries.hpp"
#include "judges/labelled_number.hpp"

namespace suite::judges {

namespace {

class PairDrainJudge : public Judge {
 public:
  PairDrainJudge() { expectErrors(); }

  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override {
    for (const auto& e : facts.ended) {
      if (!e.main) continue;
      bool readFailed = errors().find("read failed: ") != std::string::npos;
      if (e.status.exited() && e.status.code() == 1 && readFailed) {
        parentDone_ = true;
        if (nextByte_ != 256) {
          fault("end of data after " + last() + ": queued bytes lost" + afterRestore());
        }
      } else if (e.status.signaled() && errors().find("count == data") != std::string::npos) {
        fault("parent " + e.status.describe() + ": byte out of order after " + last() + afterRestore());
      } else {
        fault("parent " + e.status.describe() + " after " + last() + afterRestore() + errorNote());
      }
    }
    Facts others = facts;
    std::erase_if(others.ended, [](const EndedProcess& e) { return e.main; });
    faultOnEnd(others, "parent", "child");
  }

  void finish() override {
    std::string errors = this->errors();
    if (parentDone_) {
      auto at = errors.find("read failed: ");
      if (at != std::string::npos) errors.erase(at, errors.find('\n', at) - at + 1);
    }
    if (!faulted() && !errors.empty()) fault("unexpected text on standard error: " + quote(errors));
  }

 private:
  std::string last() const { return nextByte_ == 0 ? "no byte" : "byte " + std::to_string(nextByte_ - 1); }

  void onLine(std::string_view line) {
    if (faulted()) return;
    if (auto n = numberAfter(line, "parent ")) {
      if (*n != nextByte_) {
        if (nextByte_ == 0) return fault("first byte was " + std::to_string(*n) + ", not 0");
        return fault("byte went from " + std::to_string(nextByte_ - 1) + " to " + std::to_string(*n) +
                     afterRestore() + startedAfresh(*n == 0));
      }
      ++nextByte_;
      advance();
      return;
    }
    if (auto n = numberAfter(line, "child ")) {
      if (*n != nextLine_) {
        return fault("child line went from " + std::to_string(nextLine_ - 1) + " to " + std::to_string(*n) +
                     afterRestore() + startedAfresh(*n == 1 && nextLine_ > 1));
      }
      ++nextLine_;
      return;
    }
    fault("unexpected output " + quote(line) + afterRestore());
  }

  LineSplitter lines_;
  long nextByte_ = 0;
  long nextLine_ = 1;
  bool parentDone_ = false;
};

}  // namespace

GuestEntry pairDrainEntry() {
  using namespace std::chrono_literals;
  return {.name = "pair-drain",
          .description = "a socket pair holding 256 queued bytes whose writer has closed every descriptor",
          .program = "pair-drain",
          .output = Output::Terminal,
          .window = 8s,
          .minProgress = 3,
          .judge = [] { return std::make_unique<PairDrainJudge>(); },
          .states = {"sleep"},
          // The writer is gone: the queue only drains.
          .ledger = {.queues = {{ledger::Queue::Socket, {ledger::QueueChange::How::Drains}}}}};
}

}  // namespace suite::judges
