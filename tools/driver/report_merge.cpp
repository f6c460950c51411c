// Results of shards and of runs in other modes, states or faults put together as one.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "adapters.hpp"
#include "report.hpp"
#include "shard.hpp"

namespace driver {

namespace {

// The seconds since the epoch of an ISO 8601 date in UTC as isoDateUtc writes it.
std::optional<std::time_t> secondsOfDate(const std::string& date) {
  std::tm utc{};
  const char* end = strptime(date.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&utc);
}

// The run's command lines, each with its shard: the one recorded, or where none is (in
// results written before each run recorded it), the one its --shard gave.
ModeRun withShards(ModeRun run) {
  for (auto& command : run.commands) {
    if (!command.shard.empty()) continue;
    if (auto shard = shardInCommand(command.words))
      command.shard = fmt::format("{}/{}", shard->index, shard->count);
  }
  return run;
}

// What tells the runs of a merge apart: "mode state fault" (0 for none).
std::string runKey(const ModeRun& run) {
  return fmt::format("{} {} {}", run.mode, run.at.word(), run.fault.value_or(0));
}

// Puts the platform of the input `file` into a merge: the first one known is the merge's,
// each that differs from it is listed as another.
void addPlatform(RunInfo& merged, const std::string& file, const PlatformInfo& platform) {
  if (!platform.known()) return;
  if (!merged.platform.known()) {
    merged.platform = platform;
  } else if (platform.sameAs(merged.platform)) {
    // The one that tells the checkpointer's facts too.
    if (merged.platform.criu.empty()) merged.platform = platform;
  } else {
    merged.otherPlatforms.emplace_back(file, platform);
  }
}

}  // namespace

namespace {

// The results of runs being merged into one, an input at a time.
class Merge {
 public:
  // `first`: the input the run facts come from, `firstFile` its file.
  Merge(const std::string& firstFile, const RunResults& first) : firstFile_(firstFile), first_(first) {
    merged_.info = first.info;
    merged_.info.command.clear();
    merged_.info.shard.clear();
    merged_.info.seconds.reset();
    merged_.info.platform = {};
    merged_.info.unavailable.clear();
    merged_.info.runs.clear();
    merged_.info.otherPlatforms.clear();
  }

  static bool ran(const RunResults& r) { return r.info.unavailable.empty(); }

  void add(const std::string& file, const RunResults& shard) {
    auto differs = [&](const std::string& what, const auto& mine, const auto& theirs) {
      if (mine == theirs) return;
      throw std::invalid_argument(
          fmt::format("{} and {} come from different {}: {} and {}", firstFile_, file, what, theirs, mine));
    };
    differs("checkpointers", shard.info.checkpointer, first_.info.checkpointer);
    if (ran(shard) && ran(first_)) {
      differs("checkpointer versions",
              shard.info.checkpointerVersion.empty() ? "none" : shard.info.checkpointerVersion,
              first_.info.checkpointerVersion.empty() ? "none" : first_.info.checkpointerVersion);
    }
    if (!shard.info.date.empty() && (merged_.info.date.empty() || shard.info.date < merged_.info.date))
      merged_.info.date = shard.info.date;
    addSpan(shard.info);
    addPlatform(merged_.info, file, shard.info.platform);
    for (const auto& [from, other] : shard.info.otherPlatforms) addPlatform(merged_.info, from, other);
    for (auto run : runsOf(shard.info)) addRun(file, std::move(run));
    for (const auto& r : shard.guests) addGuest(file, r);
  }

  // The runs in the order of the modes, the guests in catalog order, as a single run
  // reports them (names it does not know go last).
  RunResults finish() && {
    // In the order of the modes, and within a mode the run without a fault first.
    std::stable_sort(runs_.begin(), runs_.end(), [](const ModeRun& a, const ModeRun& b) {
      return std::pair(modeRank(a.mode), a.fault.value_or(-1)) <
             std::pair(modeRank(b.mode), b.fault.value_or(-1));
    });
    if (runs_.size() == 1) {
      merged_.info.mode = runs_.front().mode;
      merged_.info.at = runs_.front().at;
      merged_.info.seed = runs_.front().seed;
      merged_.info.cycles = runs_.front().cycles;
      merged_.info.unavailable = runs_.front().unavailable;
      merged_.info.fault = runs_.front().fault;
    } else {
      // Several modes (or faults): each guest's result says its own.
      merged_.info.mode.clear();
      merged_.info.fault.reset();
    }
    for (auto& run : runs_) {
      std::stable_sort(run.commands.begin(), run.commands.end(), [](const auto& a, const auto& b) {
        return parseShard(a.shard).value_or(Shard{}).index < parseShard(b.shard).value_or(Shard{}).index;
      });
    }
    merged_.info.runs = std::move(runs_);
    // The wall time from the first input's start to the last one's end, where every input
    // tells both: shards side by side take as long as the longest, runs one after another
    // as long as all of them.
    if (spanKnown_ && start_) merged_.info.seconds = end_ - static_cast<double>(*start_);
    auto rank = [](const GuestResult& r) {
      const auto& all = suite::judges::catalog();
      auto at = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.name == r.name; });
      return at - all.begin();
    };
    std::stable_sort(merged_.guests.begin(), merged_.guests.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return std::move(merged_);
  }

 private:
  // When the input began and ended, for the merge's wall time.
  void addSpan(const RunInfo& info) {
    auto start = secondsOfDate(info.date);
    if (!start || !info.seconds) {
      spanKnown_ = false;
      return;
    }
    start_ = start_ ? std::min(*start_, *start) : *start;
    end_ = std::max(end_, static_cast<double>(*start) + *info.seconds);
  }

  // One run per mode, state and fault asked for; more are its shards, which must have the same
  // checkpoint moments (the same seed and cycles) and be shards of one split, each once.
  void addRun(const std::string& file, ModeRun run) {
    run = withShards(std::move(run));
    auto same =
        std::find_if(runs_.begin(), runs_.end(), [&](const ModeRun& m) { return runKey(m) == runKey(run); });
    if (same == runs_.end()) {
      for (const auto& command : run.commands) fileOfShard_[runKey(run) + " " + command.shard] = file;
      fileOfMode_[runKey(run)] = file;
      runs_.push_back(std::move(run));
      return;
    }
    const std::string& other = fileOfMode_[runKey(run)];
    addShards(*same, file, run.commands);
    if (same->unavailable.empty() && run.unavailable.empty() && same->seed != run.seed) {
      throw std::invalid_argument(
          fmt::format("{} and {} come from different seeds (give every shard the same --seed): {} and {}",
                      other, file, same->seed, run.seed));
    }
    if (same->unavailable.empty() && run.unavailable.empty() && same->cycles != run.cycles) {
      throw std::invalid_argument(fmt::format("{} and {} come from different numbers of cycles: {} and {}",
                                              other, file, same->cycles, run.cycles));
    }
    // Where one shard of a mode ran, the mode was available.
    if (!same->unavailable.empty() && run.unavailable.empty()) {
      run.commands = std::move(same->commands);
      *same = std::move(run);
    }
  }

  // The command lines of another input of `run`: a shard of the same split as the others,
  // and one it did not have yet.
  void addShards(ModeRun& run, const std::string& file, const std::vector<RunCommandLine>& commands) {
    for (const auto& command : commands) {
      auto shard = parseShard(command.shard);
      if (shard && run.shardCount() > 0 && shard->count != run.shardCount()) {
        throw std::invalid_argument(fmt::format("{} and {} come from different splits into shards: {} and {}",
                                                fileOfMode_[runKey(run)], file, run.shardCount(),
                                                shard->count));
      }
      const std::string key = runKey(run) + " " + command.shard;
      if (shard && fileOfShard_.count(key) > 0) {
        throw std::invalid_argument(
            fmt::format("shard {} is in both {} and {}", command.shard, fileOfShard_[key], file));
      }
      fileOfShard_[key] = file;
      run.commands.push_back(command);
    }
  }

  // A guest's result, once per mode, state and fault (and repetition).
  void addGuest(const std::string& file, const GuestResult& r) {
    auto [at, fresh] =
        fileOf_.emplace(std::tuple{r.name, r.mode, r.at, r.fault.value_or(0), r.repetition}, file);
    if (!fresh) {
      std::string which = r.name;
      if (r.repetition > 0) which += fmt::format(" (repetition {})", r.repetition);
      if (!r.mode.empty()) which += " in mode " + r.mode;
      if (!r.at.anyMoment()) which += " at " + r.at.word();
      if (r.fault) which += " with " + faultLabel(*r.fault);
      throw std::invalid_argument(at->second == file
                                      ? fmt::format("{} holds {} twice", file, which)
                                      : fmt::format("{} is in both {} and {}", which, at->second, file));
    }
    merged_.guests.push_back(r);
  }

  const std::string& firstFile_;
  const RunResults& first_;
  RunResults merged_;
  std::vector<ModeRun> runs_;
  std::map<std::string, std::string> fileOfMode_;   // runKey() to the file its run came from
  std::map<std::string, std::string> fileOfShard_;  // runKey() and "K/N" to the file of that shard
  bool spanKnown_ = true;
  std::optional<std::time_t> start_;  // the earliest start of an input, and the latest end
  double end_ = 0;
  // (guest, mode, state, fault or 0, repetition or 0) to the file it came from
  std::map<std::tuple<std::string, std::string, CheckpointAim, int, int>, std::string> fileOf_;
};

}  // namespace

RunResults mergeResults(const std::vector<std::pair<std::string, RunResults>>& shards) {
  if (shards.empty()) throw std::invalid_argument("no results to merge");
  // The run facts come from the first input that ran guests; a mode that was unavailable
  // knows no checkpointer version.
  auto base = std::find_if(shards.begin(), shards.end(), [&](const auto& s) { return Merge::ran(s.second); });
  if (base == shards.end()) base = shards.begin();
  Merge merge(base->first, base->second);
  for (const auto& [file, shard] : shards) merge.add(file, shard);
  return std::move(merge).finish();
}

}  // namespace driver
