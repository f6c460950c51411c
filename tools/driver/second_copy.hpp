// The second copies of a guest: where the checkpointer restores a dump that left the
// guest running a second time, beside it (criu's leave-running), the copy runs in fresh
// namespaces of its own (its own PID namespace under its init, its own IPC namespace,
// so System V objects are copies of their own, its own mount namespace with /proc and a
// copy of the working directory and terminal devices of its own). Each copy gets a judge
// of its own, told it is a restored process, and is read and judged to the end of the
// guest's window as the guest is. A judge expects the guest's whole story, so each copy's
// judge has heard everything the guest wrote and did up to the dump its copy comes from
// (the adapter has the guest's output read while the dump holds it stopped); from the
// restore on it hears the copy. The copy is judged on its judge's verdict and held to the
// rule of a restore as the guest is (RestoreWatch: progress within the grace after its
// restore, its processes still there and still making progress). The guest fails when a copy fails, with the
// copy named; every copy is killed with the guest's run.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checkpointer.hpp"
#include "inspection.hpp"
#include "judges/catalog.hpp"
#include "restore_watch.hpp"
#include "runner.hpp"

namespace driver {

class SecondCopies {
 public:
  // `cycles`: the checkpoints to come, each with a copy where the checkpointer
  // restoresCopies(); `limits`: what each copy is held to after its restore, as the
  // guest is after each of its own.
  SecondCopies(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer, int cycles,
               RestoreWatch::Limits limits);
  ~SecondCopies();
  SecondCopies(const SecondCopies&) = delete;
  SecondCopies& operator=(const SecondCopies&) = delete;

  // What the guest wrote, and its processes' facts, as its own judge hears them: heard
  // by the judges of the copies still to come.
  void heard(std::string_view output, std::string_view errors);
  void observed(const suite::judges::Facts& facts);
  // Right after checkpoint `cycle` of `guest`, before more of it is read: its copy,
  // where the checkpointer restores one, read and judged from then on; inspected, where
  // an `inspection` is given, and continued, when the guest was `held` stopped for the
  // checkpoint, as the guest is; read exactly as saved where the checkpoint saved the tree
  // as it was read (`savedAsRead`, or `held`) and the copy came back stopped. Whatever
  // goes wrong restoring it is that copy's failure.
  void restore(RunContext& run, const suite::Guest& guest, int cycle, bool held, bool savedAsRead,
               Inspection* inspection = nullptr);
  // Reads what the copies wrote and hands it to their judges, with their processes' facts
  // every 250 ms; a copy that fails is killed at once.
  void watch();
  // The run is over: a copy still waiting for its first progress gets the rest of its
  // grace (unless `stop` is set); then each copy's last output and facts, its judge's
  // closing checks, and the kill.
  void finish(const std::atomic<bool>* stop);
  // Kills every copy still running (again, if finish() did).
  void kill();
  // The first failing copy's failure as the guest's reason ("the restored copy: ..."),
  // or "" when every copy passed.
  std::string failure() const;
  // Each copy's outcome, on the record of the checkpoint it was restored from.
  void record(std::vector<CheckpointRecord>& checkpoints) const;

 private:
  struct Copy;
  const suite::judges::GuestEntry& entry_;
  Checkpointer& checkpointer_;
  const RestoreWatch::Limits limits_;
  int cycles_;
  // The judges of the copies to come, first the next one's; made at the first call.
  std::vector<std::unique_ptr<suite::judges::Judge>> coming_;
  bool made_ = false;
  std::vector<std::unique_ptr<Copy>> copies_;
  void makeComing();
  std::unique_ptr<suite::judges::Judge> nextJudge();
};

}  // namespace driver
