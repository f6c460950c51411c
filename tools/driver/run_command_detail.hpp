// What the files of `guest-driver run` share: a pass of the run (a state and the guests
// aimed at it, with its expected verdicts) and the command itself (RunCommand), whose
// steps are in run_command.cpp (the whole run, start to end), run_plan.cpp (the command
// line checked, the guests selected, the passes planned), run_passes.cpp (the passes run
// side by side) and run_conclude.cpp (the results against the expected verdicts, what
// the reports and a kept directory's rerun script say of the run). Internal to the
// driver's command line: other callers use commands.hpp.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "expected.hpp"
#include "interrupt.hpp"
#include "rerun.hpp"

namespace driver::run_detail {

using suite::judges::GuestEntry;

// One pass of a run: the state its checkpoints are aimed at, the guests that reach it,
// and its expected verdicts (from its own file, where the name has {state}), the known
// failures among them marked as such in its verdict lines.
struct Pass {
  CheckpointAim state;
  std::vector<const GuestEntry*> guests;
  std::string expectFile;
  Expectations expected;
  KnownFailures known;
};

// guest-driver run over its options: run() takes every step, and returns the driver's
// exit status; the steps that check and plan return the refusal, or "".
class RunCommand {
 public:
  explicit RunCommand(RunOptions& options) : o_(options) {}

  int run();

 private:
  int refuse(const std::string& why) const {
    say(stderr, "guest-driver: {}\n", why);
    return 2;
  }
  bool given(const std::string& option) const { return o_.line && o_.line->count(option) > 0; }
  std::string checkCommandLine();
  std::string readRerun();
  std::string chooseRerun();
  std::string select();
  std::string exclude();
  std::string checkAdapterOptions();
  std::string planPasses();
  std::string planRerunPasses();
  std::string readExpected();
  std::string checkReportFiles() const;
  RunInfo runInfo(const Checkpointer* checkpointer, std::time_t startedAt) const;
  int unavailable(const std::string& why, const PlatformInfo& platform) const;
  Replay replayOf(const Checkpointer& checkpointer) const;
  std::vector<GuestResult> runPasses(Checkpointer& checkpointer);
  std::string repetitionOf(const GuestResult& result) const;
  std::vector<GuestResult> ofPasses(std::vector<GuestResult> results, Checkpointer& checkpointer,
                                    std::vector<std::string>& unexpected);
  const Pass& passOf(const GuestResult& result) const;

  RunOptions& o_;
  AdapterKind* adapter_ = nullptr;
  std::vector<const GuestEntry*> selected_;
  std::string shardNote_;
  // --rerun-failures: the results read, and what is run again of them.
  std::optional<RunResults> rerunResults_;
  std::optional<Rerun> rerun_;
  std::vector<Pass> passes_;
  PlatformInfo platform_;
  // --repeat N: each repetition's seed, drawn from the run's; empty for a run made once.
  std::vector<std::uint64_t> repeatSeeds_;
};

}  // namespace driver::run_detail
