// The inspection of every run (see inspection.hpp): the ledger of the guest's processes
// (harness/ledger/ledger.hpp), read with the tree held still just before each checkpoint
// and right after each restore, and the one after compared with the one before under
// the guest's declaration (its catalog entry's `ledger`). A difference the declaration
// does not allow fails the guest, in the ledger's words: "after restore 1: the child's
// fd 3 and the parent's fd 3 were one open file description, now two". A second copy
// restored beside the guest is compared with the ledger read before its checkpoint, its
// terminal read as the original's (its working directory, a copy of the original's, is
// where the original's was in a mount namespace of its own).
//
// Every process of the guest's tree is read and compared, whatever program it runs: a
// launch's shell that has not become the guest yet, the commands a guest starts, and a
// restored process given another program than it ran ("after restore 1: the main process
// ran /path/a, now runs /path/b"). Each is marked as running the guest's own program or
// not, for the judges that ask. A reading of the launch is compared as any, but that the
// launch may have gone on into the guest's program before the checkpoint, where the tree
// ran on to it. Where the tree was held still from the reading to the checkpoint and came
// back still (heldStill), nothing the guest's own progress changes may differ. Processes
// are named as the guest's roles are: "the parent" (the main process with a child beside
// it, else "the main process"), "the child" (its one child, else "child 5"), "process 7"
// (any other), by their pids inside the guest's namespace, so that a name means the same
// process in both readings.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inspection.hpp"
#include "judges/catalog.hpp"
#include "ledger/ledger.hpp"

namespace driver {

class LedgerInspection : public Inspection {
 public:
  // `program`: the guest's program, as its processes run it (canonical; empty: unknown,
  // and taken as run by every process).
  LedgerInspection(const suite::judges::GuestEntry& entry, std::filesystem::path program);

  void beforeCheckpoint(const suite::Guest& guest, int cycle, suite::judges::Judge& judge) override;
  std::string afterRestore(const suite::Guest& restored, int cycle, bool copy,
                           suite::judges::Judge& judge) override;
  void handlersLeft(int cycle) override { handlersLeft_.insert(cycle); }
  void heldStill(int cycle, bool copy = false) override {
    (copy ? copiesHeldStill_ : heldStill_).insert(cycle);
  }
  // Every ledger read, as JSON: ledger-before-1.json, ledger-after-1.json,
  // ledger-copy-1.json...; and each comparison of one read after with the one before, in
  // words, every difference found: ledger-difference-1.txt, ledger-difference-copy-1.txt.
  std::vector<std::pair<std::string, std::string>> kept() const override;

 private:
  // The processes of `guest` to read, named; empty when it has no main process.
  std::vector<suite::ledger::ProcessRef> processesOf(const suite::Guest& guest);

  const suite::judges::GuestEntry& entry_;
  const std::filesystem::path program_;
  std::map<int, suite::ledger::Ledger> before_;                       // by cycle
  std::vector<std::pair<std::string, suite::ledger::Ledger>> after_;  // each under its file's name
  // What each comparison found, under the name of the file of the ledger read after.
  std::vector<std::pair<std::string, std::vector<std::string>>> differences_;
  std::set<int> handlersLeft_;           // the cycles of handlersLeft()
  std::set<int> heldStill_;              // the cycles of heldStill()
  std::set<int> copiesHeldStill_;        // and of heldStill() of a copy
  std::map<pid_t, std::string> labels_;  // by pid inside the namespace, as first named
  // The original's terminal at the last checkpoint, which a copy has its own in place of.
  std::string terminal_;
};

}  // namespace driver
