/*
 * Turns the findings of one run into a single kind and reason. verdictOf takes the first finding
 * that applies and leaves the later ones unread, so the order of its branches is the order of
 * precedence. The reason doubles as state: while it is empty the guest still counts as passing.
 */
#include "verdict.hpp"

#include <fmt/format.h>

namespace driver {

namespace {

// The judge's reason, and when the guest went wrong some time after a restore, how long
// after.
std::string judgedReason(const RunFindings& found) {
  std::string reason = found.judged.reason;
  // The search avoids saying it twice; 2.34 s after the third restore adds " (2.3 s after restore
  // 3)".
  if (found.judgedAfterRestore && reason.find("after the restore") == std::string::npos)
    reason += fmt::format(" ({:.1f} s after restore {})", *found.judgedAfterRestore, found.cycles);
  return reason;
}

// The reason of a guest that passed every check but was never checkpointed.
std::string notCheckpointed(const RunFindings& found) {
  if (found.endedInCheckpoint > 0)
    return fmt::format("not checkpointed: it ended during checkpoint {}, after {:.1f} s",
                       found.endedInCheckpoint, found.seconds);
  // Reads firstMoment unchecked: verdictOf calls this only when it is set.
  return fmt::format("not checkpointed: it ended after {:.1f} s, before the first checkpoint at {:.1f} s",
                     found.seconds, *found.firstMoment);
}

}  // namespace

std::string whatOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // An empty reason would read as a pass in verdictOf, so an empty message gets words of its
    // own.
    return *e.what() ? e.what() : "an exception without a message";
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

Verdict verdictOf(const RunFindings& found) {
  Verdict verdict;
  // With driverFaultFirst set, the driver's fault outranks a failed judgement.
  if (!found.judged.ok && !found.driverFaultFirst) {
    verdict.reason = judgedReason(found);
  } else if (!found.driverFault.empty()) {
    verdict.reason = found.driverFault;
  } else if (!found.notReached.empty()) {
    verdict.kind = VerdictKind::NotReached;
    verdict.reason = found.notReached;
  } else if (found.progress < found.minProgress) {
    verdict.reason = fmt::format("too little progress: {} in {:.1f} s, at least {} expected", found.progress,
                                 found.seconds, found.minProgress);
  } else if (!found.copyFailure.empty()) {
    verdict.reason = found.copyFailure;
  } else if (found.soak) {
    verdict.reason = suite::judges::resourceGrowth(*found.soak);
  }
  if (verdict.reason.empty() && found.firstMoment && found.cycles == 0 && found.failedCheckpoints == 0) {
    verdict.kind = VerdictKind::NotCheckpointed;
    verdict.reason = notCheckpointed(found);
  }
  // NotReached and NotCheckpointed keep their kind; any other reason means Fail.
  if (verdict.kind == VerdictKind::Pass && !verdict.reason.empty()) verdict.kind = VerdictKind::Fail;
  return verdict;
}

}  // namespace driver
