// The steps of guest-driver run taken before anything runs: the command line checked as
// a whole (options that do not go together, those of another adapter, --rerun-failures
// and what it takes from the results it reads), the guests selected (named, --all,
// --exclude, --shard), the passes planned (one per state a run is aimed at, each with
// the guests that reach it), their expected verdicts read, and the report files checked
// writable and distinct. Each step returns the refusal, or "".
#include <fmt/format.h>

#include <algorithm>

#include "run_command_detail.hpp"
#include "shard.hpp"
#include "states.hpp"

namespace driver::run_detail {

namespace {

// The guests of shard K of N: those at places K-1, K-1+N, K-1+2N... of the selection in
// catalog order, so that the same selection splits the same way on every machine.
std::vector<const GuestEntry*> shardOf(std::vector<const GuestEntry*> selected, Shard shard) {
  const auto& all = suite::judges::catalog();
  std::sort(selected.begin(), selected.end(),
            [&](const GuestEntry* a, const GuestEntry* b) { return a - all.data() < b - all.data(); });
  std::vector<const GuestEntry*> part;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (static_cast<int>(i % static_cast<std::size_t>(shard.count)) == shard.index - 1)
      part.push_back(selected[i]);
  }
  return part;
}

}  // namespace

// Everything the command line asks for that can be checked before anything runs; the
// refusal, or "".
std::string RunCommand::checkCommandLine() {
  if (o_.noKeep && (o_.config.keepWhole || o_.config.keepAll))
    return fmt::format("--no-keep and {} do not go together", o_.config.keepAll ? "--keep-all" : "--keep");
  std::string why = readRerun();
  if (why.empty()) why = checkAdapterOptions();
  if (why.empty()) why = select();
  if (why.empty()) why = planPasses();
  if (why.empty()) why = readExpected();
  if (why.empty()) why = checkReportFiles();
  return why;
}

// --rerun-failures FILE: its results, and what the run takes from them where the command
// line gives none of its own: the checkpointer and the cycles.
std::string RunCommand::readRerun() {
  if (o_.rerunFailures.empty()) return "";
  const std::string& file = o_.rerunFailures;
  if (o_.all || !o_.names.empty()) return "give guest names, --all or --rerun-failures, only one of them";
  if (given("--at")) return "--rerun-failures aims each guest at the state it failed in: give no --at";
  std::string why;
  auto text = readFile(file, why);
  if (!text) return fmt::format("--rerun-failures: cannot read {}: {}", file, why);
  try {
    rerunResults_ = fromJson(*text);
  } catch (const std::runtime_error& e) {
    return fmt::format("--rerun-failures: {}: {}", file, e.what());
  }
  const RunInfo& info = rerunResults_->info;
  if (!given("--checkpointer")) {
    o_.checkpointer = info.checkpointer;
  } else if (o_.checkpointer != info.checkpointer) {
    return fmt::format("--rerun-failures: {} holds results of --checkpointer {}, not {}", file,
                       info.checkpointer, o_.checkpointer);
  }
  if (!given("--cycles")) o_.config.cycles = info.cycles;
  return "";
}

// What is run again of the results: what did not pass in the mode the command line
// names, or else in the one mode it failed in, which the adapter then takes; with the
// seed of the runs it failed in unless --seed is given.
std::string RunCommand::chooseRerun() {
  const std::string& file = o_.rerunFailures;
  Rerun rerun;
  try {
    const RunLabel asked = adapter_->label();
    rerun = rerunOf(*rerunResults_, asked.modeNamed ? asked.mode : "", asked.fault);
  } catch (const std::invalid_argument& e) {
    return fmt::format("--rerun-failures: {} {}", file, e.what());
  }
  if (std::string why = adapter_->takeMode(rerun.mode); !why.empty())
    return fmt::format("--rerun-failures: {}", why);
  for (const auto& failure : rerun.failures) {
    if (!suite::judges::findGuest(failure.guest))
      return fmt::format("--rerun-failures: {} names {}, which is no guest (see guest-driver list)", file,
                         failure.guest);
  }
  if (!o_.seed && rerun.seeds.size() > 1)
    return fmt::format("--rerun-failures: what did not pass in {} comes from runs of {} seeds: give --seed",
                       file, rerun.seeds.size());
  if (!o_.seed && !rerun.seeds.empty()) o_.seed = *rerun.seeds.begin();
  rerun_ = std::move(rerun);
  return "";
}

// The guests named, or every built one with --all (in a soak, every built one that
// loops), or those to run again; less those left out; then the shard of them asked for.
std::string RunCommand::select() {
  if (rerun_) {
    for (const auto& failure : rerun_->failures) {
      const GuestEntry* entry = suite::judges::findGuest(failure.guest);
      if (std::find(selected_.begin(), selected_.end(), entry) == selected_.end()) selected_.push_back(entry);
    }
    if (rerun_->failures.empty()) return "";
  }
  if (o_.all && !o_.names.empty()) return "give guest names or --all, not both";
  if (o_.all) {
    for (const auto& entry : suite::judges::catalog()) {
      if (suite::judges::isBuilt(entry) && (o_.soakMinutes == 0 || suite::judges::soaks(entry)))
        selected_.push_back(&entry);
    }
  }
  for (const auto& name : o_.names) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) return fmt::format("no guest named {} (see guest-driver list)", name);
    if (std::find(selected_.begin(), selected_.end(), entry) != selected_.end())
      return fmt::format("{} is named twice", name);
    selected_.push_back(entry);
  }
  if (selected_.empty()) return o_.all ? "no guest is built" : "name guests to run, or --all";
  if (std::string why = exclude(); !why.empty()) return why;
  if (auto shard = parseShard(o_.shard); shard && !o_.shard.empty()) {
    std::size_t of = selected_.size();
    selected_ = shardOf(std::move(selected_), *shard);
    shardNote_ =
        fmt::format(", shard {}/{} ({} of {} guests)", shard->index, shard->count, selected_.size(), of);
  }
  return "";
}

// --exclude: the guests it names left out of those selected.
std::string RunCommand::exclude() {
  for (const auto& name : o_.exclude) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) return fmt::format("--exclude: no guest named {} (see guest-driver list)", name);
    std::erase(selected_, entry);
  }
  if (selected_.empty()) return "--exclude leaves out every guest selected: none is left to run";
  return "";
}

// The adapter chosen, and the options of every other one left alone: given to another,
// they would be ignored, and the run would not be what was asked for. For a rerun, the
// adapter takes the mode of what is run again before its options are weighed together.
std::string RunCommand::checkAdapterOptions() {
  for (const auto& kind : o_.adapters) {
    if (kind->name() == o_.checkpointer) {
      adapter_ = kind.get();
      continue;
    }
    for (const auto* option : kind->options()) {
      if (option->count() > 0)
        return fmt::format("{} is for --checkpointer {} (this run's is {})", option->get_name(), kind->name(),
                           o_.checkpointer);
    }
  }
  if (!adapter_) return "unknown checkpointer " + o_.checkpointer;
  if (rerunResults_) {
    if (std::string why = chooseRerun(); !why.empty()) return why;
  }
  return adapter_->refusal();
}

// The passes of the run: one per state asked for, each with the guests that reach it.
std::string RunCommand::planPasses() {
  if (rerun_) return planRerunPasses();
  // Aimed at a state, a run must take checkpoints: else it would pass without one.
  const CheckpointAim asked(o_.at);
  if (!asked.anyMoment() && (!adapter_->takesCheckpoints() || o_.config.cycles == 0))
    return fmt::format("--at {} needs checkpoints: a checkpointer other than none, and --cycles 1 or more",
                       o_.at);
  if (!asked.everyState()) {
    passes_.push_back({.state = asked, .guests = selected_});
    return "";
  }
  if (!o_.expect.empty() && o_.expect.find("{state}") == std::string::npos)
    return "--expect holds one state's verdicts: give it with --at STATE, or name a file per state with "
           "{state}";
  for (const auto& state : stateNames()) {
    std::vector<const GuestEntry*> reaching;
    for (const auto* entry : selected_) {
      if (std::find(entry->states.begin(), entry->states.end(), state) != entry->states.end())
        reaching.push_back(entry);
    }
    if (!reaching.empty()) passes_.push_back({.state = state, .guests = std::move(reaching)});
  }
  if (passes_.empty()) return "none of the guests named reaches a state (see guest-driver list)";
  return "";
}

// The passes of a rerun: one per state the guests selected failed in, each with the
// guests that failed in it; the run is aimed at that state, or at each (as with --at all).
std::string RunCommand::planRerunPasses() {
  for (const auto& failure : rerun_->failures) {
    const GuestEntry* entry = suite::judges::findGuest(failure.guest);
    if (std::find(selected_.begin(), selected_.end(), entry) == selected_.end()) continue;
    auto pass =
        std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.state == failure.at; });
    if (pass == passes_.end()) pass = passes_.insert(passes_.end(), Pass{.state = failure.at});
    // A guest that failed in several repetitions of a repeated run is run again once.
    if (std::find(pass->guests.begin(), pass->guests.end(), entry) == pass->guests.end())
      pass->guests.push_back(entry);
  }
  if (passes_.empty()) return "";
  o_.at = passes_.size() == 1 ? passes_.front().state.word() : "all";
  bool aimed =
      std::any_of(passes_.begin(), passes_.end(), [](const Pass& p) { return !p.state.anyMoment(); });
  if (aimed && (!adapter_->takesCheckpoints() || o_.config.cycles == 0))
    return fmt::format(
        "--rerun-failures: what did not pass in {} was aimed at a state, which needs checkpoints: "
        "--cycles 1 or more",
        o_.rerunFailures);
  if (passes_.size() > 1 && !o_.expect.empty() && o_.expect.find("{state}") == std::string::npos)
    return "--expect holds one state's verdicts, and what is run again was aimed at several: name a file per "
           "state with {state}";
  return "";
}

// The expected verdicts of each pass, from its state's file where the name has {state}.
std::string RunCommand::readExpected() {
  if (o_.expect.empty()) return "";
  for (auto& pass : passes_) {
    pass.expectFile = o_.expect;
    if (auto at = pass.expectFile.find("{state}"); at != std::string::npos)
      pass.expectFile.replace(at, 7, pass.state.word());
    try {
      pass.expected = readExpectations(pass.expectFile);
    } catch (const std::runtime_error& e) {
      return fmt::format("--expect: {}", e.what());
    }
    pass.known = knownFailuresOf(pass.expected);
  }
  return "";
}

// The files written at the end are checked now, before any guest runs; no two options
// may name the same file (the expected verdicts included).
std::string RunCommand::checkReportFiles() const {
  std::vector<std::pair<std::string, std::string>> outputs;  // option, path
  for (const auto& [option, path] : {std::pair<std::string, std::string>{"--json", o_.reports.json},
                                     {"--junit", o_.reports.junit},
                                     {"--results-page", o_.reports.resultsPage}}) {
    if (path.empty()) continue;
    if (std::string why = whyNotWritable(path); !why.empty())
      return fmt::format("{}: cannot write {}: {}", option, path, why);
    outputs.emplace_back(option, path);
  }
  for (const auto& pass : passes_) {
    if (!pass.expectFile.empty()) outputs.emplace_back("--expect", pass.expectFile);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (sameFile(outputs[i].second, outputs[j].second))
        return fmt::format("{} and {} name the same file, {}", outputs[i].first, outputs[j].first,
                           outputs[j].second);
    }
  }
  return "";
}

}  // namespace driver::run_detail
