#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "adapters.hpp"
#include "repeat.hpp"
#include "shard.hpp"
#include "states.hpp"
#include "text.hpp"

namespace driver {

namespace {

// Text as XML 1.0 can carry it, in attributes and elements alike: the markup characters
// as entities, and a carriage return as a character reference (which a parser keeps as
// it is, where a raw one would be read as a line break); bytes that are not UTF-8,
// control characters other than tab, newline and carriage return, and the non-characters
// U+FFFE and U+FFFF (none of which XML allows) as \xNN text.
std::string xmlEscape(std::string_view text) {
  std::string out;
  auto hex = [&](std::string_view bytes) {
    for (unsigned char c : bytes) out += fmt::format("\\x{:02x}", c);
  };
  while (!text.empty()) {
    std::size_t size = utf8CharAt(text);
    std::string_view character = text.substr(0, size == 0 ? 1 : size);
    text.remove_prefix(character.size());
    if (size == 0 || character == "\xef\xbf\xbe" || character == "\xef\xbf\xbf") {
      hex(character);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(character[0]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (c < 32 && c != '\t' && c != '\n') {
          hex(character);
        } else {
          out += character;
        }
    }
  }
  return out;
}

// JSON wants valid UTF-8: bytes that are not, and control characters but newline and
// tab, are shown escaped.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : escapeInvalidUtf8(text)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\n' && c != '\t') {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string verdictWord(const GuestResult& r) { return std::string(wordsOf(r.verdict).json); }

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

int ModeRun::shardCount() const {
  int count = 0;
  for (const auto& command : commands) {
    if (auto shard = parseShard(command.shard)) count = std::max(count, shard->count);
  }
  return count;
}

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
  for (std::size_t i = 0; i < missing.size(); ++i)
    which += fmt::format("{}{}", i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ", missing[i]);
  return fmt::format("shard{} {} of {} {} missing", missing.size() > 1 ? "s" : "", which, run.shardCount(),
                     missing.size() > 1 ? "are" : "is");
}

namespace {

// The checkpoints of `r` that failed as the fault injected meant them to.
std::size_t failedCheckpoints(const GuestResult& r) {
  return static_cast<std::size_t>(std::count_if(r.checkpoints.begin(), r.checkpoints.end(),
                                                [](const auto& c) { return !c.failed.empty(); }));
}

}  // namespace

std::string verdictLine(const GuestResult& r, const KnownFailures& known) {
  std::string line = fmt::format("{} {:<18} ", wordsOf(verdictKind(r, known)).line, r.name);
  // Aimed at a state: the line says which.
  if (!r.at.anyMoment()) line += fmt::format("at {}: ", r.at.word());
  if (r.passed()) {
    line += fmt::format("progress {} (at least {}), {} cycle(s), ", r.progress, r.minProgress, r.cycles);
    // Left running by dumps that failed as the fault meant them to.
    if (std::size_t failed = failedCheckpoints(r); failed > 0)
      line += fmt::format("{} failed dump(s) left it running, ", failed);
    line += fmt::format("{:.1f} s", r.seconds);
  } else {
    line += r.reason;
  }
  if (!r.kept.empty()) line += fmt::format(" [kept in {}]", r.kept);
  return line;
}

std::string summaryTable(const std::vector<GuestResult>& results, const KnownFailures& known) {
  if (repeated(results)) return rateTable(results, known);
  // A guest aimed at a state is named with it ("pty-echo at read"), and with its mode
  // where the results hold several ("pty-echo in lazy-pages", as merged runs do).
  bool modes = std::any_of(results.begin(), results.end(),
                           [&](const GuestResult& r) { return r.mode != results.front().mode; });
  bool faults = std::any_of(results.begin(), results.end(),
                            [&](const GuestResult& r) { return r.fault != results.front().fault; });
  auto label = [&](const GuestResult& r) {
    std::string name = r.name;
    if (modes && !r.mode.empty()) name += " in " + r.mode;
    if (!r.at.anyMoment()) name += " at " + r.at.word();
    if (faults && r.fault) name += fmt::format(" with fault {}", *r.fault);
    return name;
  };
  std::size_t width = 18;
  for (const auto& r : results) width = std::max(width, label(r).size());
  std::string table = fmt::format("{:<{}} {:<16} {:>10} {:>7} {:>7}  {}\n", "guest", width, "verdict",
                                  "progress", "cycles", "seconds", "reason");
  for (const auto& r : results) {
    table += fmt::format("{:<{}} {:<16} {:>10} {:>7} {:>7.1f}  {}\n", label(r), width,
                         wordsOf(verdictKind(r, known)).table, r.progress, r.cycles, r.seconds, r.reason);
  }
  table += passedCount(results) + "\n";
  return table;
}

std::vector<std::string> progressLines(const std::vector<Live>& live, std::size_t done, std::size_t total,
                                       std::size_t width) {
  std::vector<std::string> lines = {fmt::format("[{}/{}] done, {} running", done, total, live.size())};
  for (const auto& l : live) {
    lines.push_back(fmt::format("  {:<18} progress {} (at least {})", l.name, l.progress, l.minProgress));
  }
  for (auto& line : lines) {
    if (line.size() > width && width > 3) line = line.substr(0, width - 3) + "...";
  }
  return lines;
}

std::string isoDateUtc(std::time_t when) {
  std::tm utc{};
  char text[32] = "";
  if (gmtime_r(&when, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string checkpointMoments(const GuestResult& r) {
  if (r.checkpoints.empty()) return "";
  auto seconds = [](double ms) { return fmt::format("{:.2f} s", ms / 1000); };
  std::string drawn;
  std::string wall;
  bool anyDrawn = false;
  for (const auto& c : r.checkpoints) {
    const char* comma = wall.empty() ? "" : ", ";
    drawn += fmt::format("{}{}", comma, c.drawnMs ? seconds(*c.drawnMs) : std::string("asked for"));
    wall += fmt::format("{}{}", comma, seconds(c.momentMs));
    anyDrawn = anyDrawn || c.drawnMs.has_value();
  }
  std::string plural = r.checkpoints.size() > 1 ? "s" : "";
  if (!anyDrawn)
    return fmt::format(" [checkpoint{} asked for by the guest, at {} by the wall clock]", plural, wall);
  return fmt::format(" [checkpoint{} at {} of the guest's own time; by the wall clock {}]", plural, drawn,
                     wall);
}

std::string passedCount(const std::vector<GuestResult>& results) {
  std::size_t passed = 0;
  std::vector<std::string> guests;
  for (const auto& r : results) {
    passed += r.passed();
    if (std::find(guests.begin(), guests.end(), r.name) == guests.end()) guests.push_back(r.name);
  }
  if (guests.size() == results.size()) return fmt::format("{} of {} guests passed", passed, results.size());
  return fmt::format("{} of {} runs passed, of {} guest{}", passed, results.size(), guests.size(),
                     guests.size() == 1 ? "" : "s");
}

std::string soakFigures(const std::vector<GuestResult>& results) {
  std::string lines;
  for (const auto& r : results) {
    if (!r.soakStart || !r.soakEnd) continue;
    const auto& a = *r.soakStart;
    const auto& b = *r.soakEnd;
    lines += fmt::format(
        "  {:<18} descriptors {} -> {}, threads {} -> {}, memory {} -> {} KiB, zombies {} -> {}\n", r.name,
        a.descriptors, b.descriptors, a.threads, b.threads, a.residentKiB, b.residentKiB, a.zombies,
        b.zombies);
  }
  return lines.empty() ? "" : "soak, start -> end:\n" + lines;
}

namespace {

// The last `size` bytes of `text`.
std::string tail(const std::string& text, std::size_t size) { return std::string(tailOf(text, size)); }

nlohmann::json resourcesJson(const suite::judges::Resources& r) {
  return {{"descriptors", r.descriptors},
          {"threads", r.threads},
          {"residentKiB", r.residentKiB},
          {"zombies", r.zombies}};
}

}  // namespace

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
  if (p.probeDumpMs && p.probeRestoreMs)
    line += fmt::format(", probe dump {:.0f} ms and restore {:.0f} ms", *p.probeDumpMs, *p.probeRestoreMs);
  if (withWorkaround && !p.workaround.empty()) line += ", workaround " + p.workaround;
  return escapeInvalidUtf8(line);
}

namespace {

nlohmann::json platformJson(const PlatformInfo& p) {
  nlohmann::json j = {{"kernel", escapeInvalidUtf8(p.kernel)},
                      {"processors", {{"online", p.processorsOnline}, {"usable", p.processorsUsable}}},
                      {"hypervisor", p.hypervisor}};
  if (!p.criu.empty()) j["criu"] = escapeInvalidUtf8(p.criu);
  if (!p.criuPath.empty()) j["criuPath"] = escapeInvalidUtf8(p.criuPath);
  if (!p.criuRelease.empty()) j["criuRelease"] = escapeInvalidUtf8(p.criuRelease);
  if (!p.breakpoints.empty()) j["breakpoints"] = escapeInvalidUtf8(p.breakpoints);
  if (!p.workaround.empty()) j["workaround"] = escapeInvalidUtf8(p.workaround);
  if (p.probeDumpMs && p.probeRestoreMs)
    j["probe"] = {{"dumpMs", *p.probeDumpMs}, {"restoreMs", *p.probeRestoreMs}};
  return j;
}

}  // namespace

namespace {

// One checkpoint of a guest, as the JSON has it.
nlohmann::json checkpointJson(const CheckpointRecord& c) {
  nlohmann::json record = {{"cycle", c.cycle}, {"momentMs", c.momentMs}};
  if (c.drawnMs) record["drawnMs"] = *c.drawnMs;
  if (c.dumpMs) record["dumpMs"] = *c.dumpMs;
  if (c.restoreMs) record["restoreMs"] = *c.restoreMs;
  if (!c.at.empty()) {
    record["at"] = c.at;
    record["process"] = c.process;
    record["detail"] = escapeInvalidUtf8(c.detail);
  }
  if (c.pagesWritten) record["pagesWritten"] = *c.pagesWritten;
  if (c.inspectBeforeMs) record["inspectBeforeMs"] = *c.inspectBeforeMs;
  if (c.inspectAfterMs) record["inspectAfterMs"] = *c.inspectAfterMs;
  if (!c.preDumps.empty()) {
    nlohmann::json pre = nlohmann::json::array();
    for (const auto& p : c.preDumps) {
      nlohmann::json one = {{"ms", p.ms}};
      if (p.pagesWritten) one["pagesWritten"] = *p.pagesWritten;
      pre.push_back(std::move(one));
    }
    record["preDumps"] = std::move(pre);
  }
  if (c.copy) {
    record["copy"] = {{"restored", c.copy->restored}, {"passed", c.copy->passed}};
    if (!c.copy->reason.empty()) record["copy"]["reason"] = escapeInvalidUtf8(c.copy->reason);
  }
  if (!c.failed.empty()) record["failed"] = escapeInvalidUtf8(c.failed);
  return record;
}

// One guest's result, as the JSON has it.
nlohmann::json guestJson(const GuestResult& r) {
  nlohmann::json g = {{"name", escapeInvalidUtf8(r.name)},
                      {"verdict", verdictWord(r)},
                      {"reason", escapeInvalidUtf8(r.reason)},
                      {"progress", r.progress},
                      {"minProgress", r.minProgress},
                      {"cycles", r.cycles},
                      {"seconds", r.seconds}};
  if (!r.at.anyMoment()) g["at"] = r.at.word();
  if (!r.mode.empty()) g["mode"] = r.mode;
  if (r.fault) g["fault"] = *r.fault;
  if (!r.known.empty()) g["known"] = escapeInvalidUtf8(r.known);
  if (r.repetition > 0) g["repetition"] = r.repetition;
  if (r.seed) g["seed"] = *r.seed;
  if (!r.dumpMs.empty()) g["dumpMs"] = r.dumpMs;
  if (!r.restoreMs.empty()) g["restoreMs"] = r.restoreMs;
  nlohmann::json checkpoints = nlohmann::json::array();
  for (const auto& c : r.checkpoints) checkpoints.push_back(checkpointJson(c));
  g["checkpoints"] = std::move(checkpoints);
  if (r.soakStart && r.soakEnd)
    g["soak"] = {{"start", resourcesJson(*r.soakStart)}, {"end", resourcesJson(*r.soakEnd)}};
  if (!r.kept.empty()) g["kept"] = escapeInvalidUtf8(r.kept);
  g["output"] = printable(tail(r.outputTail, 4000));
  g["errors"] = printable(tail(r.errors, 4000));
  return g;
}

// What the JSON says of the run besides its guests: the platforms of merged inputs from
// elsewhere, and the runs of several modes merged.
void addMergedRuns(nlohmann::json& doc, const RunInfo& info) {
  if (!info.otherPlatforms.empty()) {
    nlohmann::json others = nlohmann::json::array();
    for (const auto& [file, platform] : info.otherPlatforms) {
      auto one = platformJson(platform);
      one["from"] = escapeInvalidUtf8(file);
      others.push_back(std::move(one));
    }
    doc["otherPlatforms"] = std::move(others);
  }
  if (!info.runs.empty()) {
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& run : info.runs) {
      nlohmann::json commands = nlohmann::json::array();
      for (const auto& command : run.commands) {
        nlohmann::json one = {{"command", command.words}};
        if (!command.shard.empty()) one["shard"] = command.shard;
        commands.push_back(std::move(one));
      }
      nlohmann::json one = {
          {"mode", run.mode}, {"commands", std::move(commands)}, {"seed", run.seed}, {"cycles", run.cycles}};
      if (!run.at.anyMoment()) one["at"] = run.at.word();
      if (run.fault) one["fault"] = *run.fault;
      if (!run.unavailable.empty()) one["unavailable"] = escapeInvalidUtf8(run.unavailable);
      if (run.shardCount() > 0) one["shards"] = run.shardCount();
      if (auto missing = run.missingShards(); !missing.empty()) one["missingShards"] = missing;
      runs.push_back(std::move(one));
    }
    doc["runs"] = std::move(runs);
  }
}

}  // namespace

std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results) {
  nlohmann::json guests = nlohmann::json::array();
  std::size_t passed = 0;
  for (const auto& r : results) {
    passed += r.passed();
    guests.push_back(guestJson(r));
  }
  nlohmann::json doc = {{"date", info.date},
                        {"driverVersion", info.driverVersion},
                        {"checkpointer", escapeInvalidUtf8(info.checkpointer)},
                        {"cycles", info.cycles},
                        {"seed", info.seed},
                        {"command", info.command},
                        {"passed", passed},
                        {"failed", results.size() - passed},
                        {"guests", std::move(guests)}};
  if (info.seconds) doc["seconds"] = *info.seconds;
  if (!info.shard.empty()) doc["shard"] = info.shard;
  if (!info.checkpointerVersion.empty())
    doc["checkpointerVersion"] = escapeInvalidUtf8(info.checkpointerVersion);
  if (!info.mode.empty()) doc["mode"] = info.mode;
  if (!info.at.anyMoment()) doc["at"] = info.at.word();
  if (info.fault) doc["fault"] = *info.fault;
  if (!info.unavailable.empty()) doc["unavailable"] = escapeInvalidUtf8(info.unavailable);
  if (info.platform.known()) doc["platform"] = platformJson(info.platform);
  if (!info.repeatSeeds.empty()) doc["repeatSeeds"] = info.repeatSeeds;
  if (repeated(results)) doc["rates"] = ratesJson(results);
  addMergedRuns(doc, info);
  // Everything is valid UTF-8 by now; should anything not be, it is replaced rather than
  // thrown over.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

using nlohmann::json;

// The member `key` of `object` as a T; `fallback` when it is absent (or null) and
// optional; else a runtime_error naming the member.
template <typename T>
T member(const json& object, const std::string& key, const std::string& where,
         std::optional<T> fallback = {}) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    if (fallback) return *fallback;
    throw std::runtime_error(fmt::format("{} has no \"{}\"", where, key));
  }
  try {
    return found->get<T>();
  } catch (const json::exception&) {
    throw std::runtime_error(fmt::format("{}'s \"{}\" is not {}", where, key,
                                         std::is_same_v<T, std::string> ? "a string"
                                         : std::is_same_v<T, bool>      ? "true or false"
                                         : std::is_arithmetic_v<T>      ? "a number"
                                                                        : "a list of them"));
  }
}

// The fault of `object` (a guest's, a run's or the results'): its code, `fallback` where
// it has none (absent or null).
std::optional<int> faultFrom(const json& object, const std::string& where, std::optional<int> fallback) {
  auto found = object.find("fault");
  if (found == object.end() || found->is_null()) return fallback;
  if (found->is_number_integer()) return found->get<int>();
  if (!found->is_string()) throw std::runtime_error(where + "'s \"fault\" is neither a number nor a name");
  const std::string text = found->get<std::string>();
  int code = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc() || end != text.data() + text.size())
    throw std::runtime_error(fmt::format("{}'s \"fault\" is {}, not a fault code", where, text));
  return code;
}

suite::judges::Resources resourcesFrom(const json& object, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " is not an object");
  return {member<long>(object, "descriptors", where), member<long>(object, "threads", where),
          member<long>(object, "residentKiB", where), member<long>(object, "zombies", where)};
}

PlatformInfo platformFrom(const json& p, const std::string& where) {
  if (!p.is_object()) throw std::runtime_error(where + " is not an object");
  PlatformInfo platform;
  platform.kernel = member<std::string>(p, "kernel", where);
  if (auto processors = p.find("processors"); processors != p.end()) {
    platform.processorsOnline = member<long>(*processors, "online", where + "'s processors");
    platform.processorsUsable = member<long>(*processors, "usable", where + "'s processors");
  }
  platform.hypervisor = member<bool>(p, "hypervisor", where, false);
  platform.criu = member<std::string>(p, "criu", where, "");
  platform.criuPath = member<std::string>(p, "criuPath", where, "");
  platform.criuRelease = member<std::string>(p, "criuRelease", where, "");
  platform.breakpoints = member<std::string>(p, "breakpoints", where, "");
  platform.workaround = member<std::string>(p, "workaround", where, "");
  if (auto probe = p.find("probe"); probe != p.end()) {
    platform.probeDumpMs = member<double>(*probe, "dumpMs", where + "'s probe");
    platform.probeRestoreMs = member<double>(*probe, "restoreMs", where + "'s probe");
  }
  return platform;
}

GuestResult guestFrom(const json& g, std::size_t index, const std::string& runMode,
                      std::optional<int> runFault) {
  std::string where = fmt::format("guest {}", index + 1);
  if (!g.is_object()) throw std::runtime_error(where + " is not an object");
  GuestResult r;
  r.name = member<std::string>(g, "name", where);
  where = "guest " + r.name;
  std::string verdict = member<std::string>(g, "verdict", where);
  auto kind = kindOfJsonWord(verdict);
  if (!kind)
    throw std::runtime_error(
        fmt::format("{}'s verdict is {}, not pass, fail, not checkpointed or not reached", where, verdict));
  r.verdict = *kind;
  r.at = member<std::string>(g, "at", where, "any");
  // Results written before each guest carried its mode have the run's.
  r.mode = member<std::string>(g, "mode", where, runMode);
  r.fault = faultFrom(g, where, runFault);
  if (auto known = member<std::string>(g, "known", where, ""); !known.empty()) r.markKnown(known);
  r.repetition = member<int>(g, "repetition", where, 0);
  if (g.contains("seed")) r.seed = member<std::uint64_t>(g, "seed", where);
  r.reason = member<std::string>(g, "reason", where, "");
  r.progress = member<std::int64_t>(g, "progress", where, 0);
  r.minProgress = member<std::int64_t>(g, "minProgress", where, 0);
  r.cycles = member<int>(g, "cycles", where, 0);
  r.seconds = member<double>(g, "seconds", where, 0.0);
  r.kept = member<std::string>(g, "kept", where, "");
  r.outputTail = member<std::string>(g, "output", where, "");
  r.errors = member<std::string>(g, "errors", where, "");
  r.dumpMs = member<std::vector<double>>(g, "dumpMs", where, std::vector<double>{});
  r.restoreMs = member<std::vector<double>>(g, "restoreMs", where, std::vector<double>{});
  if (auto checkpoints = g.find("checkpoints"); checkpoints != g.end()) {
    if (!checkpoints->is_array()) throw std::runtime_error(where + "'s \"checkpoints\" is not a list");
    for (const auto& c : *checkpoints) {
      std::string at = where + "'s checkpoint";
      if (!c.is_object()) throw std::runtime_error(at + " is not an object");
      CheckpointRecord record{member<int>(c, "cycle", at), member<double>(c, "momentMs", at)};
      if (c.contains("drawnMs")) record.drawnMs = member<double>(c, "drawnMs", at);
      if (c.contains("dumpMs")) record.dumpMs = member<double>(c, "dumpMs", at);
      if (c.contains("restoreMs")) record.restoreMs = member<double>(c, "restoreMs", at);
      record.at = member<std::string>(c, "at", at, "");
      record.process = member<std::string>(c, "process", at, "");
      record.detail = member<std::string>(c, "detail", at, "");
      if (c.contains("pagesWritten")) record.pagesWritten = member<long>(c, "pagesWritten", at);
      if (c.contains("inspectBeforeMs")) record.inspectBeforeMs = member<double>(c, "inspectBeforeMs", at);
      if (c.contains("inspectAfterMs")) record.inspectAfterMs = member<double>(c, "inspectAfterMs", at);
      if (auto pre = c.find("preDumps"); pre != c.end() && pre->is_array()) {
        for (const auto& p : *pre) {
          if (!p.is_object()) throw std::runtime_error(at + "'s pre-dump is not an object");
          CheckpointRecord::PreDump one{member<double>(p, "ms", at + "'s pre-dump")};
          if (p.contains("pagesWritten"))
            one.pagesWritten = member<long>(p, "pagesWritten", at + "'s pre-dump");
          record.preDumps.push_back(one);
        }
      }
      if (auto copy = c.find("copy"); copy != c.end() && copy->is_object()) {
        std::string of = at + "'s copy";
        record.copy =
            CheckpointRecord::Copy{member<bool>(*copy, "restored", of), member<bool>(*copy, "passed", of),
                                   member<std::string>(*copy, "reason", of, "")};
      }
      record.failed = member<std::string>(c, "failed", at, "");
      r.checkpoints.push_back(record);
    }
  }
  if (auto soak = g.find("soak"); soak != g.end()) {
    if (!soak->is_object() || !soak->contains("start") || !soak->contains("end"))
      throw std::runtime_error(where + "'s \"soak\" has no start and end");
    r.soakStart = resourcesFrom(soak->at("start"), where + "'s soak start");
    r.soakEnd = resourcesFrom(soak->at("end"), where + "'s soak end");
  }
  return r;
}

// The command lines of a merged run: each with its shard (results written before a merge
// kept every shard's have the one "command" of the whole).
std::vector<RunCommandLine> commandsFrom(const json& run, const std::string& where) {
  std::vector<RunCommandLine> commands;
  auto list = run.find("commands");
  if (list == run.end()) {
    commands.push_back({member<std::vector<std::string>>(run, "command", where, std::vector<std::string>{})});
    return commands;
  }
  if (!list->is_array()) throw std::runtime_error(where + "'s \"commands\" is not a list");
  for (const auto& command : *list) {
    const std::string of = where + "'s command";
    if (!command.is_object()) throw std::runtime_error(of + " is not an object");
    commands.push_back({member<std::vector<std::string>>(command, "command", of),
                        member<std::string>(command, "shard", of, "")});
  }
  return commands;
}

}  // namespace

RunResults fromJson(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("not JSON");
  if (!doc.is_object() || !doc.contains("guests"))
    throw std::runtime_error("not the results of a guest-driver run (no \"guests\")");
  const std::string where = "the results";
  RunResults results;
  results.info.checkpointer = member<std::string>(doc, "checkpointer", where);
  results.info.cycles = member<int>(doc, "cycles", where);
  results.info.seed = member<std::uint64_t>(doc, "seed", where);
  results.info.checkpointerVersion = member<std::string>(doc, "checkpointerVersion", where, "");
  results.info.mode = member<std::string>(doc, "mode", where, "");
  results.info.driverVersion = member<std::string>(doc, "driverVersion", where, "");
  results.info.date = member<std::string>(doc, "date", where, "");
  results.info.command = member<std::vector<std::string>>(doc, "command", where, std::vector<std::string>{});
  results.info.unavailable = member<std::string>(doc, "unavailable", where, "");
  results.info.at = member<std::string>(doc, "at", where, "any");
  results.info.fault = faultFrom(doc, where, std::nullopt);
  results.info.shard = member<std::string>(doc, "shard", where, "");
  if (doc.contains("seconds")) results.info.seconds = member<double>(doc, "seconds", where);
  results.info.repeatSeeds =
      member<std::vector<std::uint64_t>>(doc, "repeatSeeds", where, std::vector<std::uint64_t>{});
  if (auto platform = doc.find("platform"); platform != doc.end())
    results.info.platform = platformFrom(*platform, "the results' \"platform\"");
  if (auto others = doc.find("otherPlatforms"); others != doc.end()) {
    if (!others->is_array()) throw std::runtime_error("\"otherPlatforms\" is not a list");
    for (const auto& other : *others) {
      const std::string at = "a platform of \"otherPlatforms\"";
      results.info.otherPlatforms.emplace_back(member<std::string>(other, "from", at),
                                               platformFrom(other, at));
    }
  }
  if (auto runs = doc.find("runs"); runs != doc.end()) {
    if (!runs->is_array()) throw std::runtime_error("\"runs\" is not a list");
    for (const auto& run : *runs) {
      if (!run.is_object()) throw std::runtime_error("a run of \"runs\" is not an object");
      const std::string at = "a run of \"runs\"";
      results.info.runs.push_back(
          ModeRun{member<std::string>(run, "mode", at), commandsFrom(run, at),
                  member<std::uint64_t>(run, "seed", at, std::uint64_t{0}),
                  member<std::string>(run, "unavailable", at, ""), member<std::string>(run, "at", at, "any"),
                  member<int>(run, "cycles", at, results.info.cycles), faultFrom(run, at, std::nullopt)});
    }
  }
  const json& guests = doc["guests"];
  if (!guests.is_array()) throw std::runtime_error("\"guests\" is not a list");
  for (std::size_t i = 0; i < guests.size(); ++i)
    results.guests.push_back(guestFrom(guests[i], i, results.info.mode, results.info.fault));
  return results;
}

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

namespace {

std::string junitPropertyList(const std::vector<std::pair<std::string, std::string>>& properties) {
  std::string xml = "    <properties>\n";
  for (const auto& [name, value] : properties)
    xml += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name, xmlEscape(value));
  return xml + "    </properties>\n";
}

// The test suite's properties: how many passed (runs and guests counted apart, as the
// summary says), the shards missing from a merge, and the platform, one per fact and one
// per input of a merge that ran on another platform.
std::string junitProperties(const RunInfo& info, const std::vector<GuestResult>& results) {
  std::vector<std::pair<std::string, std::string>> properties = {{"passed", passedCount(results)}};
  for (const auto& run : runsOf(info)) {
    std::string missing = missingShardsText(run);
    if (missing.empty()) continue;
    // Which run lacks them, where the results hold several.
    if (info.severalRuns()) missing = columnHeading(run.mode, run.at) + ": " + missing;
    properties.emplace_back("incomplete", missing);
  }
  const PlatformInfo& p = info.platform;
  if (!p.known()) return junitPropertyList(properties);
  properties.insert(
      properties.end(),
      {{"platform.kernel", p.kernel},
       {"platform.processors", fmt::format("{} of {} usable", p.processorsUsable, p.processorsOnline)},
       {"platform.hypervisor", p.hypervisor ? "yes" : "no"}});
  if (!p.criu.empty()) properties.emplace_back("platform.criu", p.criu);
  if (!p.criuPath.empty()) properties.emplace_back("platform.criuPath", p.criuPath);
  if (!p.criuRelease.empty()) properties.emplace_back("platform.criuRelease", p.criuRelease);
  if (!p.breakpoints.empty()) properties.emplace_back("platform.breakpoints", p.breakpoints);
  properties.emplace_back("platform.workaround", p.workaround.empty() ? "none" : p.workaround);
  if (p.probeDumpMs && p.probeRestoreMs) {
    properties.emplace_back("platform.probeDumpMs", fmt::format("{:.0f}", *p.probeDumpMs));
    properties.emplace_back("platform.probeRestoreMs", fmt::format("{:.0f}", *p.probeRestoreMs));
  }
  for (const auto& [file, other] : info.otherPlatforms)
    properties.emplace_back("platform.differs", file + ": " + platformLine(other));
  return junitPropertyList(properties);
}

}  // namespace

std::string toJunit(const RunInfo& info, const std::vector<GuestResult>& results) {
  std::size_t failures = 0;
  for (const auto& r : results) failures += !r.passed();
  // The suite's time is the run's by the wall clock (its guests ran side by side); each
  // case's its own. Results that do not tell the run's time give the suite none.
  std::string time = info.seconds ? fmt::format(" time=\"{:.3f}\"", *info.seconds) : "";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites tests=\"{}\" failures=\"{}\"{}>\n", results.size(), failures, time);
  xml += fmt::format("  <testsuite name=\"guests ({}, seed {})\" tests=\"{}\" failures=\"{}\"{}>\n",
                     xmlEscape(info.checkpointer), info.seed, results.size(), failures, time);
  xml += junitProperties(info, results);
  for (const auto& r : results) {
    // A guest run once per state is a test case per state.
    std::string name = r.at.anyMoment() ? r.name : r.name + " at " + r.at.word();
    if (r.repetition > 0) name += fmt::format(" (run {})", r.repetition);
    xml += fmt::format("    <testcase classname=\"guests\" name=\"{}\" time=\"{:.3f}\"", xmlEscape(name),
                       r.seconds);
    if (r.passed()) {
      xml += "/>\n";
      continue;
    }
    xml += fmt::format(
        ">\n      <failure message=\"{}\">{}</failure>\n", xmlEscape(r.reason),
        xmlEscape(r.reason + "\n--- end of standard output ---\n" + std::string(tailOf(r.outputTail, 2000)) +
                  "\n--- standard error ---\n" + std::string(headOf(r.errors, 2000))));
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

namespace {

// A table cell: valid UTF-8, no line breaks, no column separators.
std::string cell(const std::string& raw) {
  std::string text = escapeInvalidUtf8(raw);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string escaped;
  for (char c : text) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string shellQuoted(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
      return std::isalnum(c) || std::strchr("_@%+=:,./-", c);
    });
    if (plain) {
      line += word;
      continue;
    }
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

namespace {

// A command line of a run for its results page: as it was run, with the page's own file
// shown as FILE, and the seed added where the run drew one, so that it runs again as
// written and makes the same checkpoints.
std::string reproduceLine(const std::vector<std::string>& command, std::uint64_t seed, bool ran) {
  std::vector<std::string> words;
  bool seeded = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string& word = command[i];
    seeded = seeded || word == "--seed" || word.starts_with("--seed=");
    if (word == "--results-page" && i + 1 < command.size()) {
      words.insert(words.end(), {word, "FILE"});
      ++i;
    } else if (word.starts_with("--results-page=")) {
      words.push_back("--results-page=FILE");
    } else {
      words.push_back(word);
    }
  }
  // A run that could not be made drew no seed.
  if (!seeded && ran) words.insert(words.end(), {"--seed", std::to_string(seed)});
  return shellQuoted(words);
}

// The expected-verdicts files given: to the command that writes the page, and to each run
// merged (its --expect).
std::vector<std::string> expectFilesOf(const RunInfo& info, const std::string& expectFile) {
  std::vector<std::string> files;
  auto add = [&](const std::string& file) {
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  };
  add(expectFile);
  for (const auto& run : runsOf(info)) {
    for (const auto& command : run.commands) {
      const auto& w = command.words;
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "--expect" && i + 1 < w.size()) add(w[i + 1]);
        if (w[i].starts_with("--expect=")) add(w[i].substr(9));
      }
    }
  }
  return files;
}

// `text` as a Markdown code span, whatever backticks it holds.
std::string codeSpan(const std::string& text) {
  std::string fence = "`";
  while (text.find(fence) != std::string::npos) fence += '`';
  return fence.size() == 1 ? fence + text + fence : fence + " " + text + " " + fence;
}

}  // namespace

namespace {

// A column of the results page's matrix: a mode ("" for a checkpointer that has none),
// where its checkpoints were aimed (a state, or any moment) and the fault injected into
// the checkpointer, if any.
struct Column {
  std::string mode;
  CheckpointAim at;
  std::optional<int> fault;
  auto operator<=>(const Column&) const = default;
};

// Where `aim` stands among the aims: any moment first, then the states of stateNames().
std::size_t stateRank(const CheckpointAim& aim) {
  if (aim.anyMoment()) return 0;
  const auto& states = stateNames();
  return 1 + static_cast<std::size_t>(std::find(states.begin(), states.end(), aim.word()) - states.begin());
}

// The order of the page's columns: by mode, then fault (none first), then state.
bool columnBefore(const Column& a, const Column& b) {
  return std::tuple(modeRank(a.mode), a.fault.value_or(-1), stateRank(a.at)) <
         std::tuple(modeRank(b.mode), b.fault.value_or(-1), stateRank(b.at));
}

std::string heading(const Column& column) {
  const auto& [mode, at, fault] = column;
  std::string state = at.anyMoment() ? "" : "at " + at.word();
  std::string name =
      mode.empty() ? (state.empty() ? "verdict" : state) : (state.empty() ? mode : mode + " " + state);
  return fault ? name + " with " + faultLabel(*fault) : name;
}

// The page's numbered notes, one per distinct text, numbered as they are first asked for.
class Notes {
 public:
  std::string mark(const std::string& text) {
    auto found = std::find(texts_.begin(), texts_.end(), text);
    if (found == texts_.end()) found = texts_.insert(texts_.end(), text);
    return fmt::format("[{}]", found - texts_.begin() + 1);
  }
  std::string list() const {
    std::string out;
    for (std::size_t i = 0; i < texts_.size(); ++i) out += fmt::format("{}. {}\n", i + 1, texts_[i]);
    return out;
  }
  bool empty() const { return texts_.empty(); }

 private:
  std::vector<std::string> texts_;
};

std::string millis(const std::optional<double>& ms) { return ms ? fmt::format("{:.0f}", *ms) : "—"; }
std::string pages(const std::optional<long>& count) { return count ? std::to_string(*count) : "—"; }

// The command lines of one run, for the page: the one that made it, or each shard's.
std::string commandsOf(const ModeRun& run) {
  const bool ran = run.unavailable.empty();
  if (run.commands.size() == 1) return codeSpan(reproduceLine(run.commands.front().words, run.seed, ran));
  std::string lines;
  for (const auto& command : run.commands)
    lines +=
        fmt::format("{}{}", lines.empty() ? "" : "; ", codeSpan(reproduceLine(command.words, run.seed, ran)));
  return lines;
}

// The page's header: what made it, and how many results passed.
std::string pageHeader(const RunInfo& info, const std::vector<GuestResult>& results,
                       const PageExtras& extras) {
  char today[16] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  auto runs = runsOf(info);
  std::string page;
  if (runs.size() == 1) {
    const ModeRun& run = runs.front();
    std::string how = info.mode.empty() ? "" : "mode " + info.mode;
    if (info.fault) how += (how.empty() ? "" : ", ") + faultLabel(*info.fault);
    page = fmt::format("# Guests under {}{}\n\n", info.checkpointer, how.empty() ? "" : " (" + how + ")");
    std::string shards =
        run.commands.size() > 1 ? fmt::format(" {} shards,", run.commands.size()) : std::string();
    page += fmt::format("Generated on {} by{} {}: ", today, shards, commandsOf(run));
    if (!info.unavailable.empty()) {
      page += fmt::format("no guest ran: {}.", cell(info.unavailable));
    } else {
      page += passedCount(results) + ".";
    }
    page += "\n";
    if (auto missing = missingShardsText(run); !missing.empty())
      page += fmt::format("\nIncomplete: {}.\n", missing);
  } else {
    page = fmt::format("# Guests under {}, mode by mode\n\n", info.checkpointer);
    page += fmt::format("Generated on {} from {} runs of the driver, {}:\n\n", today, runs.size(),
                        passedCount(results));
    for (const auto& run : runs) {
      std::string name = run.mode.empty() ? "no mode" : run.mode;
      if (run.at.everyState())
        name += " at every state";
      else if (!run.at.anyMoment())
        name += " at " + run.at.word();
      if (run.fault) name += " with " + faultLabel(*run.fault);
      std::string missing = missingShardsText(run);
      page += fmt::format("- {}: {}{}{}\n", name, commandsOf(run),
                          run.unavailable.empty() ? "" : " (no guest ran: " + cell(run.unavailable) + ")",
                          missing.empty() ? "" : " (incomplete: " + missing + ")");
    }
  }
  if (info.platform.known()) page += "\nPlatform: " + cell(platformLine(info.platform)) + ".\n";
  for (const auto& [file, other] : info.otherPlatforms)
    page += fmt::format("\nOn another platform, {}: {}.\n", cell(file), cell(platformLine(other)));
  auto expectFiles = expectFilesOf(info, extras.expectFile);
  if (expectFiles.empty()) return page;
  std::string files;
  for (const auto& file : expectFiles) files += (files.empty() ? "" : ", ") + codeSpan(file);
  return page + fmt::format(
                    "\nA failure marked known is listed, with what is lost, in the expected-verdicts file {} "
                    "given ({}).\n",
                    runs.size() == 1 ? "the run was" : "its run was", files);
}

}  // namespace

namespace {

// The results page's matrix: a column per mode and state the results hold (and per mode
// unavailable here, with why), a row per guest, and the result in each cell.
struct Matrix {
  std::vector<Column> columns;
  std::map<Column, std::string> unavailable;  // a mode and fault (at any state) to why
  std::vector<std::string> guests;
  std::map<std::pair<std::string, Column>, const GuestResult*> resultOf;
  std::map<std::pair<std::string, Column>, std::vector<const GuestResult*>> repetitions;  // of a repeated run

  const GuestResult* at(const std::string& guest, const Column& column) const {
    auto found = resultOf.find({guest, column});
    return found == resultOf.end() ? nullptr : found->second;
  }
};

Matrix matrixOf(const RunInfo& info, const std::vector<GuestResult>& results) {
  Matrix m;
  auto addColumn = [&](const Column& column) {
    if (std::find(m.columns.begin(), m.columns.end(), column) == m.columns.end()) m.columns.push_back(column);
  };
  auto columnOf = [](const GuestResult& r) { return Column{r.mode, r.at, r.fault}; };
  for (const auto& r : results) addColumn(columnOf(r));
  for (const auto& run : runsOf(info)) {
    if (run.unavailable.empty()) continue;
    m.unavailable[{run.mode, {}, run.fault}] = run.unavailable;
    if (std::none_of(m.columns.begin(), m.columns.end(),
                     [&](const Column& c) { return c.mode == run.mode && c.fault == run.fault; }))
      addColumn({run.mode, {}, run.fault});
  }
  std::stable_sort(m.columns.begin(), m.columns.end(), columnBefore);
  for (const auto& r : results) {
    if (std::find(m.guests.begin(), m.guests.end(), r.name) == m.guests.end()) m.guests.push_back(r.name);
    m.resultOf[{r.name, columnOf(r)}] = &r;
    if (r.repetition > 0) m.repetitions[{r.name, columnOf(r)}].push_back(&r);
  }
  return m;
}

// One cell of the verdicts: pass, or the verdict with a note of its reason (and what a
// known failure loses), or n/a with why.
std::string verdictCell(const Matrix& m, const std::string& guest, const Column& column,
                        const KnownFailures& knownFailures, Notes& notes) {
  const GuestResult* found = m.at(guest, column);
  if (!found) {
    auto why = m.unavailable.find({column.mode, {}, column.fault});
    return "n/a " + notes.mark(why != m.unavailable.end()
                                   ? cell(why->second)
                                   : "not run in that mode or state (`--at all` runs a guest "
                                     "only at the states it reaches)");
  }
  // Of a repeated run: how often it failed, and why.
  if (auto runs = m.repetitions.find({guest, column}); runs != m.repetitions.end()) {
    Rate rate = rateOf(runs->second, knownFailures);
    if (rate.passed == rate.runs) return rateWords(rate);
    return rateWords(rate) + " " +
           notes.mark(fmt::format("{}, {}: {}", cell(guest), heading(column), cell(reasonsLine(rate))));
  }
  const GuestResult& r = *found;
  const VerdictKind kind = verdictKind(r, knownFailures);
  if (kind == VerdictKind::Pass) return "pass";
  std::string reason = r.reason.empty() ? "(no reason given)" : r.reason;
  if (kind == VerdictKind::KnownFailure)
    reason += " — lost: " + (r.known.empty() ? knownFailures.at(r.name) : r.known);
  return std::string(wordsOf(kind).page) + " " +
         notes.mark(fmt::format("{}, {}: {}", cell(guest), heading(column), cell(reason)));
}

std::string verdictsSection(const Matrix& m, const KnownFailures& knownFailures) {
  std::string page = "\n## Verdicts\n\n| guest |";
  for (const auto& column : m.columns) page += fmt::format(" {} |", heading(column));
  page += "\n|---|";
  for (std::size_t i = 0; i < m.columns.size(); ++i) page += "---|";
  page += "\n";
  Notes notes;
  for (const auto& guest : m.guests) {
    page += fmt::format("| {} |", cell(guest));
    for (const auto& column : m.columns)
      page += fmt::format(" {} |", verdictCell(m, guest, column, knownFailures, notes));
    page += "\n";
  }
  if (!notes.empty()) page += fmt::format("\n{}", notes.list());
  return page;
}

// What each fault of the columns does, where there are any.
std::string faultsSection(const Matrix& m, const std::string& checkpointer) {
  std::set<int> faults;
  for (const auto& column : m.columns) {
    if (column.fault) faults.insert(*column.fault);
  }
  if (faults.empty()) return "";
  std::string page = fmt::format("\n## Faults\n\nEach fault {} in the columns that name it:\n\n",
                                 faultInjector(checkpointer));
  for (int code : faults) {
    const FaultWords fault = faultWords(code);
    page += fmt::format("- {}: {}\n", fault.label,
                        fault.what.empty() ? "a code the driver does not know" : cell(fault.what));
  }
  return page;
}

// The times and pages of one column's cycles, a row per guest and cycle; the pre-dumps'
// column only where there were any. Empty for a column that took no checkpoints.
std::string timesTable(const Matrix& m, const Column& column) {
  std::vector<std::pair<std::string, const CheckpointRecord*>> rows;  // guest, cycle
  bool preDumped = false;
  for (const auto& guest : m.guests) {
    const GuestResult* found = m.at(guest, column);
    if (!found) continue;
    for (const auto& c : found->checkpoints) {
      rows.emplace_back(guest, &c);
      preDumped = preDumped || !c.preDumps.empty();
    }
  }
  if (rows.empty()) return "";
  std::string times = fmt::format(
      "\n### {}\n\n| guest | cycle |{} dump (ms) | pages written | restore (ms) "
      "|\n|---|---|{}---|---|---|\n",
      heading(column), preDumped ? " pre-dumps (ms, pages) |" : "", preDumped ? "---|" : "");
  for (const auto& [guest, c] : rows) {
    // In a mode where the guest runs on from its dump, and after a dump that failed, there
    // is no restore to time.
    std::string restore =
        !c->failed.empty() || modeRunsOn(column.mode) ? "none (runs on)" : millis(c->restoreMs);
    std::string dump = c->failed.empty() ? millis(c->dumpMs)
                                         : fmt::format("{}, failed: {}", millis(c->dumpMs), cell(c->failed));
    std::string pre;
    for (const auto& p : c->preDumps)
      pre += fmt::format("{}{:.0f} ms, {} pages", pre.empty() ? "" : "; ", p.ms, pages(p.pagesWritten));
    if (preDumped) pre = fmt::format(" {} |", pre.empty() ? std::string("—") : pre);
    times += fmt::format("| {} | {} |{} {} | {} | {} |\n", cell(guest), c->cycle, pre, dump,
                         pages(c->pagesWritten), restore);
  }
  return times;
}

}  // namespace

std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures, const PageExtras& extras) {
  const Matrix m = matrixOf(info, results);
  std::string page = pageHeader(info, results, extras) + verdictsSection(m, knownFailures) +
                     ratesSection(info, results, knownFailures) + faultsSection(m, info.checkpointer);
  std::string times;
  for (const auto& column : m.columns) times += timesTable(m, column);
  if (!times.empty()) {
    page += "\n## Times and pages\n\n" + chartParagraph(extras.chart, extras.noChart) +
            "Per guest and cycle: each pre-dump's time and the pages it wrote, then the dump's time and the "
            "pages it wrote (the checkpointer's own count, where it gives one), and the restore's time.\n" +
            times;
  }
  return page;
}

std::optional<double> meanOf(const std::vector<std::optional<double>>& ms) {
  double sum = 0;
  std::size_t count = 0;
  for (const auto& one : ms) {
    if (!one) continue;
    sum += *one;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

TimesChart timesChart(const std::vector<ChartSide>& sides) {
  std::vector<Matrix> matrices;
  std::vector<Column> columns;
  std::vector<std::string> guests;
  TimesChart chart;
  for (const auto& side : sides) {
    matrices.push_back(matrixOf(*side.info, *side.results));
    for (const auto& column : matrices.back().columns) {
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    }
    for (const auto& guest : matrices.back().guests) {
      if (std::find(guests.begin(), guests.end(), guest) == guests.end()) guests.push_back(guest);
    }
  }
  std::stable_sort(columns.begin(), columns.end(), columnBefore);
  for (const char* step : {"dump", "restore"}) {
    for (const auto& side : sides)
      chart.series.push_back(side.label.empty() ? step : step + (", " + side.label));
  }
  for (const auto& column : columns) {
    TimesChart::Panel panel{.heading = heading(column)};
    for (const auto& guest : guests) {
      TimesChart::Row row{.guest = guest, .ms = std::vector<std::optional<double>>(chart.series.size())};
      bool found = false;
      for (std::size_t i = 0; i < matrices.size(); ++i) {
        const GuestResult* r = matrices[i].at(guest, column);
        if (!r || r->checkpoints.empty()) continue;
        found = true;
        std::vector<std::optional<double>> dumps, restores;
        for (const auto& c : r->checkpoints) {
          dumps.push_back(c.dumpMs);
          restores.push_back(c.restoreMs);
        }
        // In a mode where the guest runs on from its dump there is no restore to time.
        if (modeRunsOn(column.mode)) restores.clear();
        row.ms[i] = meanOf(dumps);
        row.ms[sides.size() + i] = meanOf(restores);
      }
      if (found) panel.rows.push_back(std::move(row));
    }
    if (!panel.rows.empty()) chart.panels.push_back(std::move(panel));
  }
  return chart;
}

TimesChart timesChart(const RunInfo& info, const std::vector<GuestResult>& results) {
  TimesChart chart = timesChart({ChartSide{"", &info, &results}});
  chart.title =
      fmt::format("Dump and restore times under {} (ms, the mean of each guest's cycles)", info.checkpointer);
  return chart;
}

std::string chartParagraph(const std::string& chart, const std::string& noChart) {
  if (!chart.empty())
    return fmt::format(
        "![The dump and restore times per guest and mode, each the mean of its cycles]({})\n\n",
        markdownLink(chart));
  if (!noChart.empty()) return fmt::format("No chart of the times: {}.\n\n", cell(noChart));
  return "";
}

std::string markdownLink(const std::string& file) {
  std::string link;
  for (unsigned char c : file) {
    if (std::isalnum(c) || std::strchr("-._~/", c))
      link += static_cast<char>(c);
    else
      link += fmt::format("%{:02X}", c);
  }
  return link;
}

std::string markdownCell(const std::string& text) { return cell(text); }
std::string markdownCode(const std::string& text) { return codeSpan(text); }
std::string columnHeading(const std::string& mode, const CheckpointAim& at, std::optional<int> fault) {
  return heading({mode, at, fault});
}
std::pair<std::size_t, std::size_t> columnOrder(const std::string& mode, const CheckpointAim& at) {
  return {modeRank(mode), stateRank(at)};
}

}  // namespace driver
