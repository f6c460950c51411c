// popen-relay on a terminal: every pass copies the listing of "ls *" in the guest's
// working directory onto standard output, so the same listing comes back pass after pass.
// Its two commands are reaped within each pass; only the guest's own end is a fault.
// The relay opens "/dev/null", read-only, once both commands of a pass have started and
// before its copy, and closes it at the end of its pause: from a pass's first line to the
// end of its pause it holds it, as the ledger of its processes shows. Between passes (its
// pause: no stream to a command open) it holds nothing else besides its standard streams.
#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "judges/entries.hpp"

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

  // With a pass's listing part-way out the copy is under way, and /dev/null open since
  // before it. Once a pass has been printed whole, and with no stream to a command open,
  // the relay is in its pause (or a moment past it, before the next popen, but it holds
  // nothing of the next pass then), holding /dev/null alone.
  void inspect(const ledger::Ledger& ledger) override {
    if (faulted()) return;
    auto main =
        std::find_if(ledger.processes.begin(), ledger.processes.end(),
                     [](const ledger::ProcessState& p) { return p.main && !p.zombie && p.ownProgram; });
    if (main == ledger.processes.end()) return;
    auto isNull = [](const ledger::Descriptor& d) {
      return d.fd > 2 && d.kind == ledger::Kind::Device && d.target == "/dev/null" &&
             (d.flags & O_ACCMODE) == O_RDONLY;
    };
    auto null = std::find_if(main->descriptors.begin(), main->descriptors.end(), isNull);
    const int heldBefore = std::exchange(nullFd_, null == main->descriptors.end() ? -1 : null->fd);
    std::vector<const ledger::Descriptor*> held;
    bool pipes = false;
    for (const auto& d : main->descriptors) {
      if (d.fd <= 2) continue;  // the standard streams, of whatever kind
      pipes = pipes || d.kind == ledger::Kind::Pipe;
      held.push_back(&d);
    }
    const bool copying = at_ != 0;
    const bool pause = !copying && progress() > 0 && !pipes;
    if ((copying || pause) && null == main->descriptors.end()) {
      const std::string where =
          copying ? "with pass " + std::to_string(progress() + 1) + " part-way out" : "in its pause";
      const std::string lost =
          heldBefore >= 0 ? main->label + "'s fd " + std::to_string(heldBefore) + " on /dev/null is gone"
                          : main->label + " holds no descriptor on /dev/null";
      return fault(lost + afterRestore() + ", " + where +
                   ": the relay holds it from the copy of each pass to the end of its pause");
    }
    if (!pause || held.size() == 1) return;
    std::string what;
    for (const auto* d : held)
      what += (what.empty() ? "fd " : ", fd ") + std::to_string(d->fd) + " (" + d->target + ")";
    fault("in its pause the relay holds " + what +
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
  int nullFd_ = -1;  // the relay's descriptor on /dev/null at the last reading, -1 for none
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
          // maps a stack for the command's start and blocks every signal until it runs;
          // its commands load their programs (files opened and closed) and "ls" reads the
          // directory. Which device it holds when is its judge's to check.
          .ledger = {.offsetKinds = {ledger::Kind::File, ledger::Kind::Directory},
                     .queues = {{ledger::Queue::Pipe, {}}},
                     .signalsInFlux = ledger::everySignal(),
                     .mappingsComeAndGo = true,
                     .childrenComeAndGo = true,
                     .descriptorsComeAndGo = {ledger::Kind::Pipe, ledger::Kind::Device, ledger::Kind::File,
                                              ledger::Kind::Directory}}};
}

}  // namespace suite::judges
