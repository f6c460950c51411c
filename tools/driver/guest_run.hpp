// One run of one guest (runGuest). run() takes its steps in the order they happen:
//
//   start          its directory and judge, and the launch through the adapter
//   watch          its output judged as it arrives and its facts every 250 ms, up to
//                  each checkpoint's moment...
//   checkpointAt   ...where it is held in the state asked for, checkpointed, restarted,
//                  and its restored tree matched against the one checkpointed; or,
//                  where the checkpoint failed as a fault injected into the checkpointer
//                  meant it to, the tree left running matched against it and judged on
//   finish         at the end of its window (or when a guest that ends by itself has
//                  ended), or at the first fault: the last output, the judge's closing
//                  checks and the kill
//   verdict        what was found, weighed in order (verdict.hpp)
//
// Should a step throw, the steps left are skipped and the exception's text is the
// driver's finding; the guest is killed, judged and cleaned up all the same. The parts
// it is made of each do one thing: the schedule of its checkpoints (schedule.hpp),
// holding a state (state_hold.hpp), the watch of each restore (restore_watch.hpp), the
// tree matching (tree_match.hpp), the second copies (second_copy.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "judged_guest.hpp"
#include "restore_watch.hpp"
#include "run_directory.hpp"
#include "runner.hpp"
#include "schedule.hpp"
#include "second_copy.hpp"
#include "state_hold.hpp"
#include "tree_match.hpp"
#include "verdict.hpp"

namespace driver {

class GuestRun {
 public:
  GuestRun(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer, const RunConfig& config,
           std::uint64_t rngSeed, const std::function<void(std::int64_t)>& onProgress);

  GuestResult run();

 private:
  using Clock = std::chrono::steady_clock;

  template <typename Step>
  void guarded(Step step);

  void start();
  CheckpointSchedule schedule() const;
  bool watch();
  bool look();
  bool checkpointAt();
  enum class Taken { Saved, EndedMeanwhile, FailedAsInjected };
  Taken takeCheckpoint(CheckpointRecord& record, int cycle, bool held);
  void leftRunning(CheckpointRecord& record, int cycle, bool held, std::string failure);
  bool endedDuringCheckpoint();
  void restartAfter(CheckpointRecord& record, int cycle, bool held);
  void serveRequests();
  bool restartRequested();
  void restored(int cycle);
  void matchTree(int cycle);
  bool cameBack(const suite::judges::Facts* facts);
  void inspectBeforeCheckpoint(int cycle, bool held);
  void inspectAfterRestore(int cycle, bool held);
  std::string inspectAfterFailedCheckpoint(int cycle);
  void finish();
  void kill();
  void verdict();
  void record();

  void pump() { judged_->pump(); }
  void heard(const JudgedGuest::Heard& heard);
  void admit(suite::judges::Facts& facts);
  suite::judges::Facts observe();
  bool stopped() const { return config_.stop && *config_.stop; }
  bool checkpointsDrawn() const;

  const suite::judges::GuestEntry& entry_;
  Checkpointer& checkpointer_;
  const RunConfig& config_;
  const std::uint64_t rngSeed_;
  const std::function<void(std::int64_t)>& onProgress_;
  const bool soak_;  // a soak of a guest that loops
  const Clock::time_point started_ = Clock::now();
  // The guest's program, as the main process runs it. Until it does, what the main
  // process starts belongs to the launch (a launch command's shell running a command of
  // its own, say).
  const std::filesystem::path program_;

  GuestResult result_;
  RunFindings found_;             // what the verdict weighs, as the run finds it
  Clock::time_point judgedAt_{};  // when the judge's verdict turned to a fault

  // Declared in this order so that the guest goes before its run's descriptors, and
  // its judge after it.
  std::optional<RunDirectory> dir_;
  std::optional<RunContext> run_;
  std::unique_ptr<suite::judges::Judge> judge_;
  std::optional<suite::Guest> guest_;
  std::optional<JudgedGuest> judged_;
  std::unique_ptr<Inspection> inspection_;

  StateHold hold_;
  std::optional<CheckpointSchedule> schedule_;
  const RestoreWatch::Limits restoreLimits_;
  RestoreWatch restoreWatch_{restoreLimits_};
  // The rule of a restore, for a guest a failed checkpoint left running.
  RestoreWatch failedWatch_{restoreLimits_, "the failed checkpoint"};
  // Whether the last checkpoint saved the tree as the reading before it found it (frozen
  // for the reading, and saved from the cgroup as it was: CheckpointTaken::savedAsHanded).
  bool savedAsRead_ = false;
  int failedCheckpoints_ = 0;  // that failed as the fault injected meant them to
  ProcessTree tree_;           // the guest's processes just before the last checkpoint
  SecondCopies copies_;

  Clock::time_point nextFacts_{};
  std::int64_t shownProgress_ = -1;  // the progress last passed on to onProgress
  std::string output_;               // the end of the guest's standard output
  std::string errors_;
  std::vector<suite::judges::Resources> samples_;  // a soak's figures
  bool programRuns_ = false;                       // the main process has run program_
  // Whether the main process's own end counts in the facts: not when it is the end of
  // the life before the last restore, unless the checkpoint left that main process
  // standing, whose end the restart goes on with.
  bool withMain() const { return mainSurvived_ || !guest_->exitBeforeRestore(); }
  bool mainSurvived_ = false;
};

}  // namespace driver
