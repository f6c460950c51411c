#include <fmt/format.h>

#include <algorithm>

#include "commands.hpp"
#include "expected.hpp"
#include "interrupt.hpp"

namespace driver {

namespace {

// A merge refused: the reason on standard error, status 2.
int refuse(const std::string& why) {
  say(stderr, "guest-driver: merge: {}\n", why);
  return 2;
}

// The inputs, read: each with its file. Throws std::invalid_argument, saying why, for
// one that is named twice or cannot be read as results.
std::vector<std::pair<std::string, RunResults>> readInputs(const std::vector<std::string>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t j = i + 1; j < inputs.size(); ++j) {
      if (sameFile(inputs[i], inputs[j]))
        throw std::invalid_argument(fmt::format("{} is named twice (as {})", inputs[i], inputs[j]));
    }
  }
  std::vector<std::pair<std::string, RunResults>> read;
  for (const auto& input : inputs) {
    std::string why;
    auto text = readFile(input, why);
    if (!text) throw std::invalid_argument(fmt::format("cannot read {}: {}", input, why));
    try {
      read.emplace_back(input, fromJson(*text));
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(fmt::format("{}: {}", input, e.what()));
    }
  }
  return read;
}

// Checked before anything is written: no report may overwrite an input or another report,
// and each must be writable. Why not, or "".
std::string whyNotWritten(const MergeOptions& options) {
  std::vector<std::pair<std::string, std::string>> named;  // option, path
  for (const auto& input : options.inputs) named.emplace_back(input, input);
  if (!options.expect.empty()) named.emplace_back("--expect", options.expect);
  for (const auto& [option, path] : {std::pair<std::string, std::string>{"--json", options.reports.json},
                                     {"--junit", options.reports.junit},
                                     {"--results-page", options.reports.resultsPage}}) {
    if (path.empty()) continue;
    for (const auto& [other, otherPath] : named) {
      if (sameFile(path, otherPath))
        return fmt::format("{} and {} name the same file, {}", other, option, path);
    }
    if (std::string why = whyNotWritable(path); !why.empty())
      return fmt::format("{}: cannot write {}: {}", option, path, why);
    named.emplace_back(option, path);
  }
  return "";
}

// What the merge prints before its summary: the platform, the inputs, the modes that did
// not run, and a verdict line per guest (after its mode, for runs in several modes).
void sayMerged(const RunResults& merged, std::size_t inputs) {
  const bool modes = merged.info.severalRuns();
  if (merged.info.platform.known()) say(stdout, "platform: {}\n", platformLine(merged.info.platform));
  for (const auto& [file, other] : merged.info.otherPlatforms)
    say(stdout, "another platform, in {}: {}\n", file, platformLine(other));
  say(stdout, "{} result file(s): checkpointer {}, {} cycle(s) per guest, seed {}\n", inputs,
      merged.info.checkpointer, merged.info.cycles, merged.info.seed);
  for (const auto& run : runsOf(merged.info)) {
    if (!run.unavailable.empty()) say(stdout, "no guest ran in mode {}: {}\n", run.mode, run.unavailable);
    if (auto missing = missingShardsText(run); !missing.empty())
      say(stdout, "incomplete: {}{} ({} of {} merged)\n", modes ? columnHeading(run.mode, run.at) + ": " : "",
          missing, run.commands.size(), run.shardCount());
  }
  for (const auto& r : merged.guests)
    say(stdout, "{}{}\n", modes ? fmt::format("{:<14} ", r.mode) : "", verdictLine(r));
}

}  // namespace

// guest-driver merge: the results of a run's shards, and of runs in other modes, as their
// --json files, in one report per format. 2 for inputs that cannot be read or do not
// belong together, else as run (concludeRun).
int mergeCommand(const MergeOptions& options) {
  if (options.inputs.empty())
    return refuse("name the JSON results to merge (the --json files of the shards)");
  Expectations expected;
  try {
    if (!options.expect.empty()) expected = readExpectations(options.expect);
  } catch (const std::runtime_error& e) {
    return refuse(fmt::format("--expect: {}", e.what()));
  }
  RunResults merged;
  try {
    auto inputs = readInputs(options.inputs);
    if (std::string why = whyNotWritten(options); !why.empty()) return refuse(why);
    merged = mergeResults(inputs);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  if (merged.info.severalRuns() && !options.expect.empty())
    return refuse(
        "--expect holds one mode's expected verdicts, and these are runs in several modes (each "
        "run's known failures are in its results)");
  merged.info.command = options.command;
  sayMerged(merged, options.inputs.size());
  std::vector<std::string> unexpected;
  if (!options.expect.empty()) unexpected = differences(expected, merged.guests);
  int status = concludeRun(merged.info, merged.guests, options.reports, knownFailuresOf(expected),
                           options.expect, unexpected);
  // Results that lack a shard are not the whole run, whatever they hold.
  const auto runs = runsOf(merged.info);
  bool incomplete =
      std::any_of(runs.begin(), runs.end(), [](const ModeRun& r) { return !r.missingShards().empty(); });
  return status == 0 && incomplete ? 1 : status;
}

}  // namespace driver
