// What is read of a guest's processes just before each checkpoint and right after each
// restore, with its tree held still, to be compared across the restore: the ledger of
// each process's kernel state (ledger_inspection.hpp), unless a run makes another
// (RunConfig::inspection). A run makes one inspection per guest and calls it at those
// two points (and after a checkpoint that failed and left the guest running, in place of
// the restore): a guest's tree is stopped for it where the checkpoint has not stopped it
// already, and continued after; a second copy restored beside the guest is inspected
// after its restore as the guest is. Each time, the judge (the guest's, or the copy's)
// has heard everything the guest wrote up to then, and is shown what was read.
// Checkpoints the guest asks for itself are taken inside the adapter and are not
// inspected.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "guest.hpp"
#include "judges/judge.hpp"

namespace driver {

class Inspection {
 public:
  virtual ~Inspection() = default;
  // Just before checkpoint `cycle` of `guest`.
  virtual void beforeCheckpoint(const suite::Guest& guest, int cycle, suite::judges::Judge& judge) = 0;
  // Right after restore `cycle` of the guest, or (`copy`) of the second copy restored
  // from checkpoint `cycle`: what the restore lost, in words ("" for nothing), which fails
  // the guest (or the copy).
  virtual std::string afterRestore(const suite::Guest& restored, int cycle, bool copy,
                                   suite::judges::Judge& judge) = 0;
  // The tree restored from checkpoint `cycle`, which was taken with a process held in a
  // handler, came back running and may have left the handler before it is read: the
  // handlers' masks, which the kernel puts on a thread in a handler and takes off as it
  // leaves, are no longer the state of the checkpoint.
  virtual void handlersLeft(int /*cycle*/) {}
  // The tree of checkpoint `cycle` was held still from the reading before it to the
  // checkpoint itself, and came back still from its restore (or, `copy`, the second copy
  // restored from it did): nothing of the guest ran between the two readings, so nothing
  // its own progress changes may differ.
  virtual void heldStill(int /*cycle*/, bool /*copy*/ = false) {}
  // Right after checkpoint `cycle` failed and left the guest running (a fault injected
  // into the checkpointer): what the failed checkpoint changed, which fails the guest.
  // The guest must be as it was before it, as after a restore: by default, what
  // afterRestore() says.
  virtual std::string afterFailedCheckpoint(const suite::Guest& guest, int cycle,
                                            suite::judges::Judge& judge) {
    return afterRestore(guest, cycle, false, judge);
  }
  // What to keep beside a guest's kept files (--keep, --keep-all): a file name and its
  // text each.
  virtual std::vector<std::pair<std::string, std::string>> kept() const { return {}; }
};

}  // namespace driver
