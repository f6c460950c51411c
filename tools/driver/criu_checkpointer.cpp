// The criu adapter: each guest runs restorable, with a /proc of its own namespace (a
// descriptor on /proc/self/maps is saved by its path there), and each cycle dumps the
// guest's whole tree from its init into the run's image directory, which ends it, and
// restores it from there as a child of the driver, its pipes and terminal handed back.
#include <fmt/format.h>

#include "checkpointer.hpp"
#include "criu.hpp"

namespace driver {

namespace {

// The first error line of criu's log, for a verdict.
std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

class CriuCheckpointer : public Checkpointer {
 public:
  explicit CriuCheckpointer(suite::Criu criu) : criu_(std::move(criu)) {}

  std::string name() const override { return "criu"; }
  std::string version() const override { return criu_.version(); }
  bool checkpoints() const override { return true; }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    suite::Criu::prepare(options);
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }

  void checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    auto result = criu_.dump(guest, imagesOf(run, cycle));
    if (!result.ok)
      throw CheckpointError(fmt::format("checkpoint {} failed: {}", cycle, firstLine(result.error)));
    run.dumpTimes.push_back(result.took);
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    auto result = criu_.restore(guest, imagesOf(run, cycle));
    if (!result.ok) {
      throw CheckpointError(fmt::format("restart {} failed: {}", cycle, firstLine(result.error)));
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

std::unique_ptr<Checkpointer> makeCriu() {
  std::string why;
  auto criu = suite::Criu::find(&why);
  if (!criu) throw CheckpointerUnavailable("checkpointer criu is not available: " + why);
  return std::make_unique<CriuCheckpointer>(std::move(*criu));
}

}  // namespace driver
