// A run of only what did not pass in earlier results (run --rerun-failures FILE): the
// guests that failed there, each aimed at the state it failed in, from the runs of one
// mode and fault, with the seeds those runs drew their moments from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "report.hpp"

namespace driver {

struct Rerun {
  // The mode they failed in (criu's --mode); "" where the checkpointer has none.
  std::string mode;
  // A guest that did not pass (it failed, was not checkpointed, or did not reach its
  // state), and where its checkpoints were aimed (a state, or any moment).
  struct Failure {
    std::string guest;
    CheckpointAim at;
  };
  std::vector<Failure> failures;  // in the order of the results
  // The seeds of the runs they come from (a repetition's own, of a repeated run): one,
  // where the moments can be drawn again.
  std::set<std::uint64_t> seeds;
  std::size_t results = 0;  // every result of the file, in every mode
};

// What did not pass in `results` under the fault `fault` (none: runs without one), in mode
// `mode`, or where `mode` is empty in the one mode anything did not pass in. Throws
// std::invalid_argument, saying why in words after the file's name, where the failures
// are of several modes and `mode` names none, or where there are failures only under
// other faults than `fault`.
Rerun rerunOf(const RunResults& results, const std::string& mode, std::optional<int> fault = std::nullopt);

}  // namespace driver
