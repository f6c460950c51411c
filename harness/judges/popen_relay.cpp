// popen-relay on a terminal: every pass copies the listing of "ls *" in the guest's
// working directory onto standard output, so the same listing comes back pass after pass.
// Its two commands are reaped within each pass; only the guest's own end is a fault.
// Between passes (its pause: no stream to a command open) the relay holds "/dev/null"
// open, read-only, and nothing else besides its standard streams, as the ledger of its
// processes shows.
#include <fcntl.h>

#include <algorithm>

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

  // Once a pass has been printed whole, and with no stream to a command open, the relay
  // is in its pause (or a moment past it, before the next popen, but it holds nothing of
  // the next pass then).
  void inspect(const ledger::Ledger& ledger) override {
    if (faulted() || progress() == 0 || at_ != 0) return;
    auto main = std::find_if(ledger.processes.begin(), ledger.processes.end(),
                             [](const ledger::ProcessState& p) { return p.main && !p.zombie; });
    if (main == ledger.processes.end()) return;
    std::vector<const ledger::Descriptor*> held;
    for (const auto& d : main->descriptors) {
      if (d.fd <= 2) continue;                   // the standard streams, of whatever kind
      if (d.kind == ledger::Kind::Pipe) return;  // a pass under way
      held.push_back(&d);
    }
    auto isNull = [](const ledger::Descriptor* d) {
      return d->kind == ledger::Kind::Device && d->target == "/dev/null" &&
             (d->flags & O_ACCMODE) == O_RDONLY;
    };
    if (held.size() == 1 && isNull(held.front())) return;
    std::string what;
    for (const auto* d : held)
      what += (what.empty() ? "fd " : ", fd ") + std::to_string(d->fd) + " (" + d->target + ")";
    fault("in its pause the relay holds " + (what.empty() ? std::string("no descriptor") : what) +
          " besides its standard streams, where /dev/null alone is due" + afterRestore());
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
          .judge = [] { return std::make_unique<PopenRelayJudge>(relayFiles); },
          .states = {"sleep"},
          // Each pass opens and closes its streams, devices and commands, and each popen
          // maps a stack for the command's start and blocks every signal until it runs.
          // What it holds in its pause is its judge's to check.
          .ledger = {.queues = {{ledger::Queue::Pipe, {}}},
                     .signalsInFlux = ledger::everySignal(),
                     .mappingsComeAndGo = true,
                     .childrenComeAndGo = true,
                     .descriptorsComeAndGo = {ledger::Kind::Pipe, ledger::Kind::Device}}};
}

}  // namespace suite::judges
