#include "rerun.hpp"

#include <fmt/format.h>

#include <stdexcept>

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
bool cameFrom(const ModeRun& run, const std::string& at) { return run.at == at || run.at == "all"; }

}  // namespace

Rerun rerunOf(const RunResults& results, const std::string& mode) {
  Rerun rerun;
  rerun.results = results.guests.size();
  std::set<std::string> failedIn;
  for (const auto& r : results.guests) {
    if (!r.passed) failedIn.insert(r.mode);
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
    if (r.passed || r.mode != rerun.mode) continue;
    rerun.failures.push_back({r.name, r.at.empty() ? "any" : r.at});
    for (const auto& run : runs) {
      if (run.mode == r.mode && cameFrom(run, rerun.failures.back().at)) rerun.seeds.insert(run.seed);
    }
  }
  return rerun;
}

}  // namespace driver
