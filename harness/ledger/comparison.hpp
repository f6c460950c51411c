// The parts of a comparison of two ledgers, one kind of state each (for compare.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"

namespace suite::ledger::detail {

// One comparison under way: what it allows and the sentences found so far.
struct Comparison {
  const Ledger& before;
  const Ledger& after;
  const Allowances& allow;
  std::vector<std::string> found;
  std::set<int> terminalsCompared{};  // objects of the first ledger whose modes are compared
  // Processes (by key) whose image in the first ledger is gone by the second without a
  // fault (an exec or an end of their own course): their descriptors are not compared.
  std::set<pid_t> replaced{};
  // The offsets sentences have named: an open file description of the first ledger and
  // its offset in the second. One shared by several descriptors is named once.
  std::set<std::pair<int, long long>> offsetsNamed{};

  void add(std::string sentence) { found.push_back(std::move(sentence)); }
  // A path of `before` as `after` should show it (Allowances::renamed).
  std::string renamed(const std::string& path) const;
  // Microseconds from the start of the first reading to the start of the second.
  std::int64_t elapsedUs() const;
  // Microseconds from the start of the first reading to the end of the second: the most
  // that may have passed between the moments any two things of them were read.
  std::int64_t longestElapsedUs() const;
};

// Each process's descriptors, one by one.
void compareDescriptors(const ProcessState& b, const ProcessState& a, Comparison& c);
// Which descriptors (and mappings) share an open file description, a file, a pipe, a
// terminal or a socket pair, across all processes.
void compareSharing(Comparison& c);
void compareMappings(const ProcessState& b, const ProcessState& a, Comparison& c);
void compareSystemV(Comparison& c);

}  // namespace suite::ledger::detail
