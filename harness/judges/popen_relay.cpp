// popen-relay on a terminal: every pass copies the listing of "ls *" in the guest's
// working directory onto standard output, so the same listing comes back pass after pass.
// Its two commands are reaped within each pass; only the guest's own end is a fault.
#include "entries.hpp"

namespace suite::judges {

namespace {

// What the guest's working directory holds, and so what "ls *" lists every pass.
const std::vector<std::string> relayFiles = {"alpha", "beta", "gamma"};

class PopenRelayJudge : public Judge {
 public:
  // `listing`: the lines "ls *" prints in the working directory the driver prepares.
  explicit PopenRelayJudge(std::vector<std::string> listing) : listing_(std::move(listing)) {}

  void feed(std::string_view bytes) override {
    lines_.feed(bytes, [&](std::string_view line) { onLine(line); });
  }

  void observe(const Facts& facts) override {
    // The commands of a pass are zombies for a moment, until pclose reaps them.
    faultOnEnd(mainOnly(facts), "the relay", "a command");
  }

 private:
  void onLine(std::string_view line) {
    if (faulted()) return;
    if (line != listing_[at_]) {
      return fault("listing changed in pass " + std::to_string(progress() + 1) + ": " + quote(line) +
                   " where " + quote(listing_[at_]) + " was due" + afterRestore());
    }
    if (++at_ == listing_.size()) {
      at_ = 0;
      advance();
    }
  }

  std::vector<std::string> listing_;
  std::size_t at_ = 0;
  LineSplitter lines_;
};

}  // namespace

GuestEntry popenRelayEntry() {
  using namespace std::chrono_literals;
  return {.name = "popen-relay",
          .description = "popen pipes to two shell commands, with device descriptors open around them",
          .program = "popen-relay",
          .output = Output::Terminal,
          .workFiles = relayFiles,
          .window = 8s,
          .minProgress = 2,
          .childrenComeAndGo = true,
          .judge = [] { return std::make_unique<PopenRelayJudge>(relayFiles); },
          .states = {"sleep"}};
}

}  // namespace suite::judges
