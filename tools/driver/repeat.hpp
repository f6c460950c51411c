// A run repeated (run --repeat N): the selection runs N times, each repetition with a seed
// of its own drawn from the run's, and each guest's results are told as a rate: "failed 2
// of 40 runs", with each distinct reason and how many runs failed for it, or "passed 40
// of 40". Two reasons are the same when they say the same words of the same kind of
// verdict, whatever numbers they hold (as compare.hpp tells them apart).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "report.hpp"
#include "runner.hpp"

namespace driver {

// The seeds of `count` repetitions of a run of seed `seed`: drawn from it, so that the
// same seed gives the same repetitions again.
std::vector<std::uint64_t> repetitionSeeds(std::uint64_t seed, int count);

// Whether `results` are of a repeated run: a result has a repetition.
bool repeated(const std::vector<GuestResult>& results);

// One guest's runs in one mode, state and fault.
struct Rate {
  std::string name;
  std::string mode;
  CheckpointAim at;
  std::optional<int> fault;
  int runs = 0;
  int passed = 0;
  // Every run that did not pass is a failure `known` lists (or its run's expected verdicts).
  bool known = false;
  struct Reason {
    std::string verdict;  // "fail", "not checkpointed" or "not reached"
    std::string text;     // as the first run that gave it said it
    int count = 0;
    bool varies = false;  // other runs said it with other numbers
  };
  std::vector<Reason> reasons;  // the most frequent first, then in the order first seen
};

// The rate of each guest, mode, state and fault, in the order the results first have them.
std::vector<Rate> ratesOf(const std::vector<GuestResult>& results, const KnownFailures& known = {});
// The same of the runs of one guest, mode, state and fault.
Rate rateOf(const std::vector<const GuestResult*>& runs, const KnownFailures& known = {});

// "failed 2 of 40 runs", "failed 40 of 40 runs (known)", "passed 40 of 40".
std::string rateWords(const Rate& rate);
// Its reasons in one line: "2 runs: count went from 7 to 3 after the restore (its numbers
// vary); 1 run: every process of the guest is gone after restore 1".
std::string reasonsLine(const Rate& rate);

// The text summary of a repeated run in place of the table of every run: a line per guest
// (named as the table names it) with its rate, and a line under it per reason, with its
// count; then the line that counts what passed.
std::string rateTable(const std::vector<GuestResult>& results, const KnownFailures& known = {});
// The rates as the JSON has them ("rates"): name, mode, at, fault, runs, passed, failed,
// known, and reasons, each with verdict, reason, count and varies.
nlohmann::json ratesJson(const std::vector<GuestResult>& results);
// The results page's section of the rates: a row per guest and column, its rate and its
// reasons with their counts; and what the repetitions' seeds were.
std::string ratesSection(const RunInfo& info, const std::vector<GuestResult>& results,
                         const KnownFailures& known);

}  // namespace driver
