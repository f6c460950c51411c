// What guest-driver run says of itself once its checkpointer is known: what the reports
// say of the run (RunCommand::runInfo), the reports of a run whose checkpointer cannot be
// used here (status 77), how a guest's run is asked for again in the script its kept
// directory holds (RunCommand::replayOf), and the results held pass by pass against
// their expected verdicts (RunCommand::ofPasses).
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "interrupt.hpp"
#include "run_command_detail.hpp"

namespace driver::run_detail {

// What the reports say of the run; of one that could not be made here, without a
// checkpointer.
RunInfo RunCommand::runInfo(const Checkpointer* checkpointer, std::time_t startedAt) const {
  int cycles = !checkpointer || checkpointer->checkpoints() ? o_.config.cycles : 0;
  RunInfo info{checkpointer ? checkpointer->name() : o_.checkpointer, cycles, o_.config.seed};
  const RunLabel label = checkpointer ? checkpointer->label() : adapter_->label();
  info.checkpointerVersion = label.version;
  info.mode = label.mode;
  info.fault = label.fault;
  info.at = o_.at;
  info.driverVersion = DRIVER_VERSION;
  info.date = isoDateUtc(startedAt);
  info.command = o_.command;
  info.shard = o_.shard;
  info.platform = platform_;
  info.repeatSeeds = repeatSeeds_;
  return info;
}

// A run whose checkpointer cannot be used here: says why, and writes the JSON and the
// results page that say so too, so that a merge of the runs of every mode shows this one
// as not available, with the reason. A distinct status, 77, lets a test run report the
// run as skipped.
int RunCommand::unavailable(const std::string& why, const PlatformInfo& platform) const {
  say(stderr, "guest-driver: {}\n", why);
  if (auto stopped = stoppedStatus()) return *stopped;
  RunInfo info = runInfo(nullptr, std::time(nullptr));
  info.seed = o_.seed.value_or(0);
  info.platform = platform;
  info.unavailable = why;
  if (!o_.reports.json.empty()) writeFile(o_.reports.json, toJson(info, {}));
  if (!o_.reports.resultsPage.empty())
    writeFile(o_.reports.resultsPage, toMarkdown(info, {}, passes_.front().known));
  return 77;
}

// How a guest's run is asked for, for the script its kept directory holds: this driver,
// the options that make a guest's run what it was (the checkpointer and its own options
// as given, its mode where a rerun chose it, the cycles, the limits given), and the
// environment that changes the run.
Replay RunCommand::replayOf(const Checkpointer& checkpointer) const {
  Replay replay;
  std::error_code error;
  replay.driver = std::filesystem::read_symlink("/proc/self/exe", error);
  auto& words = replay.options;
  words = {"--checkpointer", checkpointer.name()};
  for (const auto* option : adapter_->options()) {
    if (option->count() == 0) continue;
    for (const auto& value : option->results()) {
      // A value that starts as an option does would be taken for one.
      if (value.starts_with('-')) {
        words.push_back(option->get_name() + "=" + value);
      } else {
        words.insert(words.end(), {option->get_name(), value});
      }
    }
  }
  const auto implied = adapter_->impliedOptions();
  words.insert(words.end(), implied.begin(), implied.end());
  words.insert(words.end(), {"--cycles", std::to_string(o_.config.cycles)});
  if (given("--command-timeout"))
    words.insert(words.end(), {"--command-timeout", fmt::format("{}", o_.commandTimeout)});
  if (given("--restore-grace"))
    words.insert(words.end(), {"--restore-grace", fmt::format("{}", o_.restoreGrace)});
  if (o_.soakMinutes > 0) words.insert(words.end(), {"--soak", fmt::format("{}", o_.soakMinutes)});
  for (const auto& name : adapter_->environment()) {
    if (const char* value = std::getenv(name.c_str()); value && *value)
      replay.environment.emplace_back(name, value);
  }
  replay.checkpointer = checkpointer.label().text();
  replay.platform = platformLine(platform_);
  replay.version = DRIVER_VERSION;
  replay.repetitions = static_cast<int>(repeatSeeds_.size());
  replay.runSeed = o_.config.seed;
  return replay;
}

// The results pass by pass, each against its own expected verdicts, repetition by
// repetition (what was not the expected one into `unexpected`); each result keeps its
// mode and fault, and what its known failure loses, for a merge of runs.
std::vector<GuestResult> RunCommand::ofPasses(std::vector<GuestResult> all, Checkpointer& checkpointer,
                                              std::vector<std::string>& unexpected) {
  std::vector<GuestResult> results;
  const int repetitions = static_cast<int>(repeatSeeds_.size());
  for (const auto& pass : passes_) {
    std::vector<GuestResult> ofPass;
    for (auto& r : all) {
      if (r.at != pass.state) continue;
      const RunLabel label = checkpointer.label();
      r.mode = label.mode;
      r.fault = label.fault;
      if (auto listed = pass.known.find(r.name); listed != pass.known.end()) r.markKnown(listed->second);
      ofPass.push_back(r);
    }
    // In the order of the repetitions, each held to the expected verdicts on its own.
    std::stable_sort(ofPass.begin(), ofPass.end(),
                     [](const GuestResult& a, const GuestResult& b) { return a.repetition < b.repetition; });
    for (int k = repetitions > 0 ? 1 : 0; k <= repetitions && !pass.expectFile.empty(); ++k) {
      std::vector<GuestResult> ofRepetition;
      std::copy_if(ofPass.begin(), ofPass.end(), std::back_inserter(ofRepetition),
                   [&](const GuestResult& r) { return r.repetition == k; });
      std::string where = passes_.size() > 1 ? fmt::format("at {}: ", pass.state.word()) : "";
      if (k > 0)
        where = fmt::format("run {} of {} (seed {}): {}", k, repetitions, repeatSeeds_[k - 1], where);
      for (auto& line : differences(pass.expected, ofRepetition)) unexpected.push_back(where + line);
    }
    results.insert(results.end(), ofPass.begin(), ofPass.end());
  }
  return results;
}

}  // namespace driver::run_detail
