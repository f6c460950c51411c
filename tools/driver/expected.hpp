// The verdicts a checkpointer is expected to give: a file lists the guests known to fail
// under it, each with what is lost; every guest not listed is expected to pass.
//
//   # comment
//   maps-scan   fail   the shared descriptor on /proc/self/maps comes back unshared
//   pty-echo    fail   /a NUL byte arrived as data/ the bytes in flight are lost
//   tick-slow   pass
//   ckpt-request not-checkpointed  it ends before the first checkpoint
//   signal-storm sometimes /the alarm/ lost where the alarm expires during the dump
//
// A guest listed as failing must fail (a not-checkpointed verdict is no failure of it),
// and one listed as not checkpointed must be just that. A fail or not-checkpointed entry
// may say what the guest's reason must look like: a pattern between slashes right after
// the verdict, an ECMAScript regular expression searched for in the reason the driver
// gives (write \/ for a slash inside it). A listed guest whose reason does not match
// has failed another way than the one known, and that is an unexpected verdict too. A
// guest listed as failing "sometimes" meets a known defect of the checkpointer only where
// a checkpoint falls at a moment it cannot take (a timer expiring during the dump, say):
// it may pass, and where it fails it must fail the way listed.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "report.hpp"
#include "runner.hpp"

namespace driver {

struct Expectation {
  bool pass = true;
  // What is known to be lost, for a guest expected to fail; or why it is not checkpointed.
  std::string reason;
  bool notCheckpointed = false;  // it ends before any checkpoint can be taken of it
  bool sometimes = false;        // it fails at some moments only, and passes at others
  // What the reason must match, as written between the slashes, and compiled.
  std::string pattern;
  std::optional<std::regex> matcher;
};

using Expectations = std::map<std::string, Expectation>;

// Throws std::runtime_error, naming the file (and the line), for a file that is not a
// readable regular file, a line that makes no sense, a pattern that is not closed or is
// not a regular expression, a guest that does not exist or one listed twice.
Expectations readExpectations(const std::string& path);

// The guests expected to fail, each with what is lost: the failures a run's reports mark
// as known (a guest expected not to be checkpointed is no failure).
KnownFailures knownFailuresOf(const Expectations& expected);

// Each guest whose verdict differs from what is expected, in a sentence.
std::vector<std::string> differences(const Expectations& expected, const std::vector<GuestResult>& results);

}  // namespace driver
