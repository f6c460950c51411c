// The verdicts a checkpointer is expected to give: a file lists the guests known to fail
// under it, each with what is lost; every guest not listed is expected to pass.
//
//   # comment
//   maps-scan   fail   the shared descriptor on /proc/self/maps comes back unshared
//   tick-slow   pass
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner.hpp"

namespace driver {

struct Expectation {
  bool pass = true;
  std::string reason;  // what is known to be lost, for a guest expected to fail
};

using Expectations = std::map<std::string, Expectation>;

// Throws std::runtime_error, naming the file (and the line), for a file that is not a
// readable regular file, a line that makes no sense, a guest that does not exist or one
// listed twice.
Expectations readExpectations(const std::string& path);

// Each guest whose verdict differs from what is expected, in a sentence.
std::vector<std::string> differences(const Expectations& expected, const std::vector<GuestResult>& results);

}  // namespace driver
