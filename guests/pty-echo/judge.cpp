// pty-echo on a terminal: every echo is announced by "packet mode character seen" (the
// sign that the master is still in packet mode), and the echoed letters run A to Z and
// round again. The child ends with status 100 when a letter reached it out of order. An
// echo back at A after a restore, out of turn, is the program started anew.
#include "judges/entries.hpp"

namespace suite::judges {

namespace {

constexpr std::string_view packetMessage = "packet mode character seen";

class PtyEchoJudge : public Judge {
 public:
  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override {
    for (const auto& p : facts.processes) {
      if (!p.main && p.zombie && p.zombie->exited() && p.zombie->code() == 100) {
        fault("child exited with status 100: letter out of order" + afterRestore());
      }
    }
    for (const auto& e : facts.ended) {
      if (!e.main && e.status.exited() && e.status.code() == 100) {
        fault("child exited with status 100: letter out of order" + afterRestore());
      }
    }
    faultOnEnd(facts, "parent", "child");
  }

 private:
  void onLine(std::string_view line) {
    if (faulted()) return;
    if (line == packetMessage) {
      if (announced_) fault("two packet-mode messages without an echo between them" + afterRestore());
      announced_ = true;
      return;
    }
    if (line.size() == 1 && line[0] >= 'A' && line[0] <= 'Z') {
      if (!announced_) {
        fault("packet mode lost: echo " + std::string(line) + " arrived without a status byte" +
              afterRestore());
        return;
      }
      announced_ = false;
      if (line[0] != next_) {
        if (progress() == 0) {
          fault("first echo was " + std::string(line) + ", not " + std::string(1, next_));
        } else {
          fault("echo went from " + std::string(1, last()) + " to " + std::string(line) + afterRestore() +
                startedAfresh(line[0] == 'A'));
        }
        return;
      }
      next_ = next_ == 'Z' ? 'A' : static_cast<char>(next_ + 1);
      advance();
      return;
    }
    // A data packet's status byte is stripped, so a NUL here came as data.
    if (!line.empty() && line[0] == '\0') {
      fault("a NUL byte arrived as data where an echo was due" + afterRestore() + ": " + quote(line));
      return;
    }
    if (!line.empty() && static_cast<unsigned char>(line[0]) < 32) {
      fault("status packet " + quote(line.substr(0, 1)) + " arrived where an echo was due" + afterRestore());
      return;
    }
    fault("unexpected output " + quote(line) + afterRestore());
  }

  char last() const { return next_ == 'A' ? 'Z' : static_cast<char>(next_ - 1); }

  LineSplitter lines_;
  bool announced_ = false;
  char next_ = 'A';
};

}  // namespace

GuestEntry ptyEchoEntry() {
  using namespace std::chrono_literals;
  return {.name = "pty-echo",
          .description = "a pseudo-terminal pair, master in packet mode and non-blocking, echoing letters",
          .program = "pty-echo",
          .output = Output::Terminal,
          .opensTerminals = true,
          .window = 7s,
          .minProgress = 3,
          .judge = [] { return std::make_unique<PtyEchoJudge>(); },
          .states = {"sleep", "read"},
          .ledger = {.queues = {{ledger::Queue::Terminal, {}}}}};
}

}  // namespace suite::judges
