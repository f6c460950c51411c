// The passes of guest-driver run, run side by side (RunCommand::runPasses): each guest
// once per state it is aimed at and per repetition, the guests not built failed without
// running, each verdict line printed as it ends (a repeated run's naming its repetition),
// and on a terminal the live lines of the guests running meanwhile, redrawn in place.
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "run_command_detail.hpp"

namespace driver::run_detail {

namespace {

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

// The live lines on a terminal, below everything printed so far, redrawn in place: the
// cursor goes back up over them, and each is cleared before it is written again. Not on
// anything else, nor where they are not `wanted`.
class LiveLines {
 public:
  explicit LiveLines(bool wanted)
      : live_(wanted && isatty(STDOUT_FILENO) != 0), width_(live_ ? terminalWidth() : 0) {}

  void clear() {
    if (!live_) return;
    for (; shown_ > 0; --shown_) say(stdout, "\033[A\r\033[K");
  }
  void draw(const std::vector<Live>& now, std::size_t done, std::size_t total) {
    if (!live_) return;
    clear();
    for (const auto& line : progressLines(now, done, total, width_ - 1)) {
      say(stdout, "{}\n", line);
      ++shown_;
    }
    std::fflush(stdout);
  }

 private:
  const bool live_;
  const std::size_t width_;
  std::size_t shown_ = 0;
};

}  // namespace

// Every pass in one run, side by side: each guest once per state it is aimed at (and per
// repetition, with --repeat), its verdict line printed as it ends, and the live lines of
// those running meanwhile. Guests named but not built fail without running, first.
std::vector<GuestResult> RunCommand::runPasses(Checkpointer& checkpointer) {
  std::vector<const GuestEntry*> runnable;
  std::vector<CheckpointAim> runnableAt;
  std::vector<std::uint64_t> runnableSeeds;
  std::vector<GuestResult> results;
  const std::size_t repetitions = std::max<std::size_t>(1, repeatSeeds_.size());
  for (std::size_t k = 0; k < repetitions; ++k) {
    for (const auto& pass : passes_) {
      for (const auto* entry : pass.guests) {
        if (suite::judges::isBuilt(*entry)) {
          runnable.push_back(entry);
          runnableAt.push_back(pass.state);
          if (!repeatSeeds_.empty()) runnableSeeds.push_back(repeatSeeds_[k]);
          continue;
        }
        GuestResult& r = results.emplace_back();
        r.name = entry->name;
        r.minProgress = entry->minProgress;
        r.at = pass.state;
        r.reason = "not built (" + suite::judges::programPath(*entry) + " or a library it loads is missing)";
        if (!repeatSeeds_.empty()) r.seed = repeatSeeds_[k];
      }
    }
  }
  for (const auto& r : results) say(stdout, "{}{}\n", repetitionOf(r), verdictLine(r, passOf(r).known));
  LiveLines lines(!o_.quiet);
  std::size_t done = 0;  // changed under the runner's lock, one callback at a time
  auto ran = runAll(
      runnable, checkpointer, o_.config,
      [&](const std::vector<Live>& now) { lines.draw(now, done, runnable.size()); },
      [&](const GuestResult& r) {
        ++done;
        lines.clear();
        if (!o_.quiet || !r.passed())
          say(stdout, "{}{}{}\n", repetitionOf(r), verdictLine(r, passOf(r).known),
              o_.verbose ? checkpointMoments(r) : "");
        std::fflush(stdout);
      },
      runnableAt, runnableSeeds);
  lines.clear();
  results.insert(results.end(), ran.begin(), ran.end());
  // Each result of a repetition knows which one it is, by its seed.
  for (auto& r : results) {
    if (!r.seed) continue;
    auto at = std::find(repeatSeeds_.begin(), repeatSeeds_.end(), *r.seed);
    r.repetition = static_cast<int>(at - repeatSeeds_.begin()) + 1;
  }
  return results;
}

// Where a verdict line of a repeated run begins: "run 3 of 40 (seed 1234): ".
std::string RunCommand::repetitionOf(const GuestResult& result) const {
  if (!result.seed || repeatSeeds_.empty()) return "";
  auto at = std::find(repeatSeeds_.begin(), repeatSeeds_.end(), *result.seed);
  return fmt::format("run {} of {} (seed {}): ", at - repeatSeeds_.begin() + 1, repeatSeeds_.size(),
                     *result.seed);
}

// The pass a result belongs to: the one of its state.
const Pass& RunCommand::passOf(const GuestResult& result) const {
  for (const auto& pass : passes_) {
    if (pass.state == result.at) return pass;
  }
  return passes_.front();
}

}  // namespace driver::run_detail
