/*
 * Holds the adapter that runs a guest natively, plus the two pieces adapters share: the log of
 * commands run and the one-line label for reports.
 */
#include "checkpointer.hpp"

#include "criu.hpp"

namespace driver {

void RunContext::noteCommand(std::string step, std::vector<std::string> words) {
  // The time is taken here, so a caller notes a command just before running it.
  commands.push_back({suite::noteTime(), std::move(step), std::move(words)});
}

namespace {

class NoCheckpointer : public Checkpointer {
 public:
  std::string name() const override { return "none"; }
  bool checkpoints() const override { return false; }
  suite::Guest launch(RunContext& run, suite::Options options) override {
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }
  CheckpointTaken checkpoint(RunContext&, suite::Guest&, int) override { return {}; }
  void restart(RunContext&, suite::Guest&, int) override {}
};

}  // namespace

std::string RunLabel::text() const {
  std::string text = name;
  if (!version.empty()) text += " " + version;
  if (!mode.empty()) text += ", mode " + mode;
  if (fault) text += ", " + faultWords;
  // Joined by a space, not a comma: a label with only a name and a note reads "command (its
  // templates as run in commands.txt)".
  if (!note.empty()) text += " " + note;
  return text;
}

std::unique_ptr<Checkpointer> makeNone() { return std::make_unique<NoCheckpointer>(); }

}  // namespace driver
