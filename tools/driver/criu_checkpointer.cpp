// The criu adapter: each guest runs restorable, with a /proc of its own namespace (a
// descriptor on /proc/self/maps is saved by its path there), and each cycle dumps the
// guest's whole tree from its init into the run's image directory, which ends it, and
// restores it from there as a child of the driver, its pipes and terminal handed back.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <sstream>

#include "checkpointer.hpp"
#include "criu.hpp"
#include "procfs.hpp"
#include "text.hpp"

namespace driver {

namespace {

// The first error line of criu's log, for a verdict.
std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// The last `count` lines of `log`, joined with " | " and cut to their last 400 bytes,
// or "" when it is empty or cannot be read.
std::string lastLines(const std::filesystem::path& log, int count) {
  std::istringstream in(suite::proc::readText(log).value_or(""));
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    lines.push_back(std::move(line));
    if (lines.size() > static_cast<std::size_t>(count)) lines.pop_front();
  }
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " | ") + line;
  return std::string(tailOf(joined, 400));
}

// A failed dump or restore in a sentence: what criu said, and where its log has no error
// line (criu ended by a signal, say, or failing before it wrote one) its exit status
// with the last lines of the log.
std::string failure(const suite::Criu::Result& result, const std::filesystem::path& log) {
  std::string text = firstLine(result.error);
  if (text.empty()) text = "criu failed and said nothing";
  if (result.error.find("wrote no error to its log") == std::string::npos) return text;
  std::string tail = lastLines(log, 3);
  return tail.empty() ? text + " (its log is empty)" : text + "; its log ends: " + tail;
}

class CriuCheckpointer : public Checkpointer {
 public:
  explicit CriuCheckpointer(suite::Criu criu) : criu_(std::move(criu)) {}

  std::string name() const override { return "criu"; }
  bool checkpoints() const override { return true; }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    suite::Criu::prepare(options);
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }

  void checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    auto result = criu_.dump(guest, imagesOf(run, cycle));
    if (!result.ok)
      throw CheckpointError(
          fmt::format("checkpoint {} failed: {}", cycle, failure(result, imagesOf(run, cycle) / "dump.log")));
    run.dumpTimes.push_back(result.took);
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    auto result = criu_.restore(guest, imagesOf(run, cycle));
    if (!result.ok) {
      throw CheckpointError(
          fmt::format("restart {} failed: {}", cycle, failure(result, imagesOf(run, cycle) / "restore.log")));
    }
    run.restoreTimes.push_back(result.took);
  }

 private:
  static std::filesystem::path imagesOf(const RunContext& run, int cycle) {
    return run.images / fmt::format("cycle-{}", cycle);
  }

  suite::Criu criu_;
};

}  // namespace

std::unique_ptr<Checkpointer> makeCriu() { return makeCriu(suite::CriuLimits{}.run, nullptr); }

std::unique_ptr<Checkpointer> makeCriu(std::chrono::milliseconds timeout,
                                       const std::atomic<bool>* interrupt) {
  suite::CriuLimits limits{.run = timeout, .interrupt = interrupt};
  limits.probe = std::min(limits.probe, timeout);
  std::string why;
  auto criu = suite::Criu::find(&why, limits);
  if (!criu) throw CheckpointerUnavailable("checkpointer criu is not available: " + why);
  return std::make_unique<CriuCheckpointer>(std::move(*criu));
}

}  // namespace driver
