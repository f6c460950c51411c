// What every report shares: the runs a result file describes, its shards, the date and
// the platform in words.
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "shard.hpp"
#include "text.hpp"

namespace driver {

std::string verdictWord(const GuestResult& r) { return std::string(wordsOf(r.verdict).json); }

// A merge's own runs win. Otherwise the info is recast as one run with a single command line, so
// callers handle merged and plain results alike.
std::vector<ModeRun> runsOf(const RunInfo& info) {
  if (!info.runs.empty()) return info.runs;
  return {ModeRun{info.mode,
                  {{info.command, info.shard}},
                  info.seed,
                  info.unavailable,
                  info.at,
                  info.cycles,
                  info.fault}};
}

// The largest N among the command lines' shards: "1/3" and "3/3" give 3. A shard that does not
// parse, as for an unsplit run, adds nothing, so the count stays 0.
int ModeRun::shardCount() const {
  int count = 0;
  for (const auto& command : commands) {
    if (auto shard = parseShard(command.shard)) count = std::max(count, shard->count);
  }
  return count;
}

// Tries each K from 1 to N against the shards the commands hold: with "1/3" and "3/3", only 2 is
// missing. An N of 0 skips the loop, so an unsplit run lacks nothing.
std::vector<int> ModeRun::missingShards() const {
  std::vector<int> missing;
  for (int k = 1; k <= shardCount(); ++k) {
    bool there = std::any_of(commands.begin(), commands.end(), [&](const RunCommandLine& c) {
      auto shard = parseShard(c.shard);
      return shard && shard->index == k;
    });
    if (!there) missing.push_back(k);
  }
  return missing;
}

std::string missingShardsText(const ModeRun& run) {
  auto missing = run.missingShards();
  if (missing.empty()) return "";
  std::string which;
  // The test for the first entry precedes the one for the last, so a lone shard gets no "and".
  // Three missing shards read "1, 3 and 4".
  for (std::size_t i = 0; i < missing.size(); ++i)
    which += fmt::format("{}{}", i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ", missing[i]);
  return fmt::format("shard{} {} of {} {} missing", missing.size() > 1 ? "s" : "", which, run.shardCount(),
                     missing.size() > 1 ? "are" : "is");
}

std::string rowName(const std::string& guest, const std::string& mode, const CheckpointAim& at,
                    std::optional<int> fault, bool modes, bool faults) {
  std::string name = guest;
  if (modes && !mode.empty()) name += " in " + mode;
  // Unlike the mode and the fault, the state has no flag: a guest aimed at one always shows it.
  if (!at.anyMoment()) name += " at " + at.word();
  if (faults && fault) name += fmt::format(" with fault {}", *fault);
  return name;
}

std::string isoDateUtc(std::time_t when) {
  std::tm utc{};
  // Starts empty so that a moment gmtime_r cannot convert gives "" rather than stray bytes.
  char text[32] = "";
  if (gmtime_r(&when, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Not transitive: a platform without criu matches two that differ only in their criu, though those
// two do not match each other. Grouping platforms by it therefore depends on which one is compared
// against.
bool PlatformInfo::sameAs(const PlatformInfo& other) const {
  if (std::tie(kernel, processorsOnline, processorsUsable, hypervisor) !=
      std::tie(other.kernel, other.processorsOnline, other.processorsUsable, other.hypervisor))
    return false;
  // A run whose checkpointer was never set up here (its mode is not available) tells
  // nothing of it, which differs from nothing.
  if (criu.empty() || other.criu.empty()) return true;
  return std::tie(criu, criuPath, criuRelease, breakpoints, workaround) ==
         std::tie(other.criu, other.criuPath, other.criuRelease, other.breakpoints, other.workaround);
}

std::string platformLine(const PlatformInfo& p, bool withWorkaround) {
  // The release, then uname's version in brackets.
  auto space = p.kernel.find(' ');
  std::string line = space == std::string::npos ? "kernel " + p.kernel
                                                : fmt::format("kernel {} ({})", p.kernel.substr(0, space),
                                                              p.kernel.substr(space + 1));
  line += fmt::format(", {} of {} processors usable", p.processorsUsable, p.processorsOnline);
  if (p.hypervisor) line += ", under a hypervisor";
  if (!p.criu.empty()) line += ", criu " + p.criu;
  if (!p.criuRelease.empty()) line += " of " + p.criuRelease;
  if (!p.criuPath.empty()) line += " at " + p.criuPath;
  if (!p.breakpoints.empty()) line += ", hardware breakpoints " + p.breakpoints;
  // The probe's times are told only as a pair; one alone is left out.
  if (p.probeDumpMs && p.probeRestoreMs)
    line += fmt::format(", probe dump {:.0f} ms and restore {:.0f} ms", *p.probeDumpMs, *p.probeRestoreMs);
  if (withWorkaround && !p.workaround.empty()) line += ", workaround " + p.workaround;
  // Escaped once, over the finished line, so that a part added above is covered too.
  return escapeInvalidUtf8(line);
}

}  // namespace driver
