// A guest's verdict from what its run found: the judge's verdict first, then the driver's
// finding, then a state not reached, too little progress, a second copy's failure and
// growth in a soak; and a guest that passed but was never checkpointed although the
// checkpointer takes checkpoints is no pass either.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "judges/growth.hpp"
#include "judges/judge.hpp"
#include "result.hpp"

namespace driver {

// What a guest's run found, as its verdict weighs it.
struct RunFindings {
  suite::judges::Verdict judged;  // the judge's verdict (a pass where there was no judge)
  // How long after the last restore the judge's verdict turned to a fault, where it did
  // after one.
  std::optional<double> judgedAfterRestore;
  std::string driverFault;        // what the driver found wrong, if anything
  bool driverFaultFirst = false;  // found before the judge's own end of the run
  std::string notReached;         // why the state asked for was not reached in the window
  std::int64_t progress = 0;
  std::int64_t minProgress = 0;
  double seconds = 0;                                           // how long the run took
  int cycles = 0;                                               // restores completed
  std::string copyFailure;                                      // the first failing second copy's
  const std::vector<suite::judges::Resources>* soak = nullptr;  // a soak's figures
  // Moments were drawn for a checkpointer that takes checkpoints: the first of them.
  std::optional<double> firstMoment;
  int endedInCheckpoint = 0;  // the checkpoint the guest ended during, if it did
  // Checkpoints that failed as the fault injected into the checkpointer meant them to: the
  // guest was put through them, and is no less checkpointed for it.
  int failedCheckpoints = 0;
};

struct Verdict {
  VerdictKind kind = VerdictKind::Pass;  // pass, fail, not reached or not checkpointed
  std::string reason;                    // why it did not pass; empty for a pass
};

Verdict verdictOf(const RunFindings& found);

// What an exception says, for a reason.
std::string whatOf(const std::exception_ptr& error);

}  // namespace driver
