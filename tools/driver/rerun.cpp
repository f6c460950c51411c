#include "rerun.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "adapters.hpp"

namespace driver {

namespace {

// "dump, leave-running and lazy-pages".
std::string modeList(const std::set<std::string>& modes) {
  std::string text;
  std::size_t i = 0;
  for (const auto& mode : modes) {
    text += (i == 0 ? "" : i + 1 == modes.size() ? " and " : ", ") + mode;
    ++i;
  }
  return text;
}

// Whether `run` is the one a result aimed at state `at` in its mode came from: a run
// aimed at that state, or at each of them (--at all).
bool cameFrom(const ModeRun& run, const CheckpointAim& at) { return run.at.covers(at); }

}  // namespace

Rerun rerunOf(const RunResults& results, const std::string& mode, std::optional<int> fault) {
  Rerun rerun;
  rerun.results = results.guests.size();
  std::set<std::string> failedIn;
  std::set<int> otherFaults;  // what failed only under another fault than `fault`
  for (const auto& r : results.guests) {
    if (r.passed() || (!mode.empty() && r.mode != mode)) continue;
    if (r.fault == fault) {
      failedIn.insert(r.mode);
    } else if (r.fault) {
      otherFaults.insert(*r.fault);
    }
  }
  if (failedIn.empty() && !otherFaults.empty()) {
    std::string faults;
    for (int code : otherFaults) faults += (faults.empty() ? "" : ", ") + faultLabel(code);
    throw std::invalid_argument(fmt::format("holds failures {}only under {}: give --fault to run one's again",
                                            fault ? "" : "of no fault, ", faults));
  }
  if (!mode.empty()) {
    rerun.mode = mode;
  } else if (failedIn.size() > 1) {
    throw std::invalid_argument(
        fmt::format("holds failures in modes {}: give --mode to run one's again", modeList(failedIn)));
  } else if (!failedIn.empty()) {
    rerun.mode = *failedIn.begin();
  }
  const auto runs = runsOf(results.info);
  for (const auto& r : results.guests) {
    if (r.passed() || r.mode != rerun.mode || r.fault != fault) continue;
    rerun.failures.push_back({r.name, r.at});
    // A repetition's moments come from its own seed.
    if (r.seed) {
      rerun.seeds.insert(*r.seed);
      continue;
    }
    for (const auto& run : runs) {
      if (run.mode == r.mode && run.fault == fault && cameFrom(run, rerun.failures.back().at))
        rerun.seeds.insert(run.seed);
    }
  }
  return rerun;
}

}  // namespace driver
