// The results as JSON: written by toJson, read back by fromJson, each field named once
// (report_fields.hpp).
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "repeat.hpp"
#include "report.hpp"
#include "report_fields.hpp"
#include "text.hpp"

namespace driver {

namespace {
// JSON wants valid UTF-8: bytes that are not, and control characters but newline and
// tab, are shown escaped.
std::string printable(std::string_view text) {
  // Invalid bytes are escaped first, so the loop sees valid UTF-8 and has just the control
  // characters left to deal with. A carriage return counts as one of those and comes out as \x0d.
  std::string out;
  for (char c : escapeInvalidUtf8(text)) {
    // The test needs the unsigned value: where char is signed, the bytes of a multi-byte character
    // are negative, so they would pass as less than 32 and be escaped one by one.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\n' && c != '\t') {
      // The escape is four plain characters, so the byte 0x1b becomes the text \x1b. The dump then
      // doubles the backslash, and reading the JSON gives back that text, not the byte.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The last `size` bytes of `text`.
std::string tail(const std::string& text, std::size_t size) { return std::string(tailOf(text, size)); }

// resourcesFrom requires all four members, so each is written even when it is 0.
nlohmann::json resourcesJson(const suite::judges::Resources& r) {
  return {{field::descriptors, r.descriptors},
          {field::threads, r.threads},
          {field::residentKiB, r.residentKiB},
          {field::zombies, r.zombies}};
}

}  // namespace

namespace {

// The counterpart of platformFrom: what that requires (the kernel, and both counts once there are
// processors) is written unconditionally here, and a text that is empty is left out because its
// absence reads back as empty.
nlohmann::json platformJson(const PlatformInfo& p) {
  nlohmann::json j = {
      {field::kernel, escapeInvalidUtf8(p.kernel)},
      {field::processors, {{field::online, p.processorsOnline}, {field::usable, p.processorsUsable}}},
      {field::hypervisor, p.hypervisor}};
  if (!p.criu.empty()) j[field::criu] = escapeInvalidUtf8(p.criu);
  if (!p.criuPath.empty()) j[field::criuPath] = escapeInvalidUtf8(p.criuPath);
  if (!p.criuRelease.empty()) j[field::criuRelease] = escapeInvalidUtf8(p.criuRelease);
  if (!p.breakpoints.empty()) j[field::breakpoints] = escapeInvalidUtf8(p.breakpoints);
  if (!p.workaround.empty()) j[field::workaround] = escapeInvalidUtf8(p.workaround);
  // Both times or neither: platformFrom throws on a probe that lacks one of them.
  if (p.probeDumpMs && p.probeRestoreMs)
    j[field::probe] = {{field::dumpMs, *p.probeDumpMs}, {field::restoreMs, *p.probeRestoreMs}};
  return j;
}

}  // namespace

namespace {

// One checkpoint of a guest, as the JSON has it.
nlohmann::json checkpointJson(const CheckpointRecord& c) {
  // The cycle and the moment are required by guestFrom. The optional values below are written just
  // where they are set, so that a time not measured stays distinct from one of 0 ms.
  nlohmann::json record = {{field::cycle, c.cycle}, {field::momentMs, c.momentMs}};
  if (c.drawnMs) record[field::drawnMs] = *c.drawnMs;
  if (c.dumpMs) record[field::dumpMs] = *c.dumpMs;
  if (c.restoreMs) record[field::restoreMs] = *c.restoreMs;
  // The process and the detail depend on this text: where it is empty, neither is written,
  // whatever they hold.
  if (!c.at.empty()) {
    record[field::at] = c.at;
    record[field::process] = c.process;
    record[field::detail] = escapeInvalidUtf8(c.detail);
  }
  if (c.pagesWritten) record[field::pagesWritten] = *c.pagesWritten;
  if (c.inspectBeforeMs) record[field::inspectBeforeMs] = *c.inspectBeforeMs;
  if (c.inspectAfterMs) record[field::inspectAfterMs] = *c.inspectAfterMs;
  // A checkpoint without pre-dumps has no list at all, rather than an empty one; guestFrom reads
  // both alike.
  if (!c.preDumps.empty()) {
    nlohmann::json pre = nlohmann::json::array();
    for (const auto& p : c.preDumps) {
      nlohmann::json one = {{field::ms, p.ms}};
      if (p.pagesWritten) one[field::pagesWritten] = *p.pagesWritten;
      pre.push_back(std::move(one));
    }
    record[field::preDumps] = std::move(pre);
  }
  // The two booleans go in together since guestFrom requires both in a copy; the reason is added
  // to the object just made, and reads back as empty where it is absent.
  if (c.copy) {
    record[field::copy] = {{field::restored, c.copy->restored}, {field::passed, c.copy->passed}};
    if (!c.copy->reason.empty()) record[field::copy][field::reason] = escapeInvalidUtf8(c.copy->reason);
  }
  if (!c.failed.empty()) record[field::failed] = escapeInvalidUtf8(c.failed);
  return record;
}

// One guest's result, as the JSON has it.
nlohmann::json guestJson(const GuestResult& r) {
  // guestFrom looks the verdict up with kindOfJsonWord and throws on a word that does not know, so
  // a new verdict word has to be added there as well as in verdictWord.
  nlohmann::json g = {{field::name, escapeInvalidUtf8(r.name)},
                      {field::verdict, verdictWord(r)},
                      {field::reason, escapeInvalidUtf8(r.reason)},
                      {field::progress, r.progress},
                      {field::minProgress, r.minProgress},
                      {field::cycles, r.cycles},
                      {field::seconds, r.seconds}};
  // Left out for a guest checkpointed at any moment, which guestFrom restores from its fallback
  // "any".
  if (!r.at.anyMoment()) g[field::at] = r.at.word();
  if (!r.mode.empty()) g[field::mode] = r.mode;
  if (r.fault) g[field::fault] = *r.fault;
  if (!r.known.empty()) g[field::known] = escapeInvalidUtf8(r.known);
  // Repetition 0 stands for a guest that was not repeated, and reads back as 0 from an absent
  // member.
  if (r.repetition > 0) g[field::repetition] = r.repetition;
  if (r.seed) g[field::seed] = *r.seed;
  if (!r.dumpMs.empty()) g[field::dumpMs] = r.dumpMs;
  if (!r.restoreMs.empty()) g[field::restoreMs] = r.restoreMs;
  // Unlike the lists of times above, this one is written even when empty, so a guest without
  // checkpoints shows "checkpoints": [].
  nlohmann::json checkpoints = nlohmann::json::array();
  for (const auto& c : r.checkpoints) checkpoints.push_back(checkpointJson(c));
  g[field::checkpoints] = std::move(checkpoints);
  // One reading alone is dropped, as guestFrom rejects a soak without both its start and its end.
  if (r.soakStart && r.soakEnd)
    g[field::soak] = {{field::start, resourcesJson(*r.soakStart)}, {field::end, resourcesJson(*r.soakEnd)}};
  if (!r.kept.empty()) g[field::kept] = escapeInvalidUtf8(r.kept);
  // The cut comes before the escaping, so the limit counts raw bytes and no \xNN made here is cut
  // in two. The text written can therefore be longer than 4000: that many escape bytes (0x1b)
  // become 16000 characters.
  g[field::output] = printable(tail(r.outputTail, 4000));
  g[field::errors] = printable(tail(r.errors, 4000));
  return g;
}

// What the JSON says of the run besides its guests: the platforms of merged inputs from
// elsewhere, and the runs of several modes merged.
void addMergedRuns(nlohmann::json& doc, const RunInfo& info) {
  if (!info.otherPlatforms.empty()) {
    nlohmann::json others = nlohmann::json::array();
    for (const auto& [file, platform] : info.otherPlatforms) {
      // The input's file is added to the platform's own object instead of wrapping it, so fromJson
      // can hand the same object to platformFrom, which does not look at the extra member.
      auto one = platformJson(platform);
      one[field::from] = escapeInvalidUtf8(file);
      others.push_back(std::move(one));
    }
    doc[field::otherPlatforms] = std::move(others);
  }
  if (!info.runs.empty()) {
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& run : info.runs) {
      nlohmann::json commands = nlohmann::json::array();
      for (const auto& command : run.commands) {
        // The double braces matter: a list whose elements are all pairs starting with a string
        // becomes a JSON object, here one with a single member.
        nlohmann::json one = {{field::command, command.words}};
        if (!command.shard.empty()) one[field::shard] = command.shard;
        commands.push_back(std::move(one));
      }
      nlohmann::json one = {{field::mode, run.mode},
                            {field::commands, std::move(commands)},
                            {field::seed, run.seed},
                            {field::cycles, run.cycles}};
      if (!run.at.anyMoment()) one[field::at] = run.at.word();
      if (run.fault) one[field::fault] = *run.fault;
      if (!run.unavailable.empty()) one[field::unavailable] = escapeInvalidUtf8(run.unavailable);
      // The shard count and the missing shards are for readers of the JSON. fromJson takes neither
      // back; it restores the command lines with their shards instead.
      if (run.shardCount() > 0) one[field::shards] = run.shardCount();
      if (auto missing = run.missingShards(); !missing.empty()) one[field::missingShards] = missing;
      runs.push_back(std::move(one));
    }
    doc[field::runs] = std::move(runs);
  }
}

}  // namespace

std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results) {
  nlohmann::json guests = nlohmann::json::array();
  std::size_t passed = 0;
  for (const auto& r : results) {
    // passed() adds 1 or 0, so the count cannot exceed the number of results and the subtraction
    // for the failed ones below cannot wrap: 10 results with 7 passed give 3 failed.
    passed += r.passed();
    guests.push_back(guestJson(r));
  }
  // Some names mean different things by level: "passed" and "failed" are counts here, but a
  // boolean in a checkpoint's copy and a text in a checkpoint. The order of the assignments does
  // not show in the output, since nlohmann::json keeps an object's members sorted by name.
  nlohmann::json doc = {{field::date, info.date},
                        {field::driverVersion, info.driverVersion},
                        {field::checkpointer, escapeInvalidUtf8(info.checkpointer)},
                        {field::cycles, info.cycles},
                        {field::seed, info.seed},
                        {field::command, info.command},
                        {field::passed, passed},
                        {field::failed, results.size() - passed},
                        {field::guests, std::move(guests)}};
  if (info.seconds) doc[field::seconds] = *info.seconds;
  if (!info.shard.empty()) doc[field::shard] = info.shard;
  if (!info.checkpointerVersion.empty())
    doc[field::checkpointerVersion] = escapeInvalidUtf8(info.checkpointerVersion);
  if (!info.mode.empty()) doc[field::mode] = info.mode;
  if (!info.at.anyMoment()) doc[field::at] = info.at.word();
  if (info.fault) doc[field::fault] = *info.fault;
  if (!info.unavailable.empty()) doc[field::unavailable] = escapeInvalidUtf8(info.unavailable);
  if (info.platform.known()) doc[field::platform] = platformJson(info.platform);
  if (!info.repeatSeeds.empty()) doc[field::repeatSeeds] = info.repeatSeeds;
  // Derived from the guests, so fromJson ignores the rates; like the two counts above, they are
  // worked out afresh when the results are written again.
  if (repeated(results)) doc[field::rates] = ratesJson(results);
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
  // find gives end() on a value that is not an object, so a caller that passes one, such as
  // "processors": 4, gets the error that it has no "online" and not an exception of the JSON
  // library.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    // What makes a member required is an empty optional, not an empty value: a fallback of "", 0
    // or false is still a fallback and is returned.
    if (fallback) return *fallback;
    throw std::runtime_error(fmt::format("{} has no \"{}\"", where, key));
  }
  try {
    // get converts between kinds of number without complaint, so 2.9 read as an int gives 2; a
    // string where a number is wanted throws, and is reported below with the member's name.
    return found->get<T>();
  } catch (const json::exception&) {
    // bool has to be tested before is_arithmetic_v, which is true of it too and would have the
    // message ask for a number. The last wording is for the vectors.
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
  // member cannot serve here because two types are accepted: an integer, as toJson writes it, or a
  // string of digits, so 11 and "11" both give 11. A fraction such as 11.5 is neither and throws.
  auto found = object.find(field::fault);
  if (found == object.end() || found->is_null()) return fallback;
  if (found->is_number_integer()) return found->get<int>();
  if (!found->is_string()) throw std::runtime_error(where + "'s \"fault\" is neither a number nor a name");
  const std::string text = found->get<std::string>();
  int code = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  // Both tests are needed: from_chars stops without an error at the first character that is not a
  // digit, so "11x" would pass as 11 but for the check that the whole text was used. A number too
  // large for an int is caught by the error code.
  if (error != std::errc() || end != text.data() + text.size())
    throw std::runtime_error(fmt::format("{}'s \"fault\" is {}, not a fault code", where, text));
  return code;
}

suite::judges::Resources resourcesFrom(const json& object, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " is not an object");
  // The values are matched to Resources by position and all have the same type, so a swapped pair
  // would compile and mix up the readings.
  return {member<long>(object, field::descriptors, where), member<long>(object, field::threads, where),
          member<long>(object, field::residentKiB, where), member<long>(object, field::zombies, where)};
}

PlatformInfo platformFrom(const json& p, const std::string& where) {
  if (!p.is_object()) throw std::runtime_error(where + " is not an object");
  PlatformInfo platform;
  platform.kernel = member<std::string>(p, field::kernel, where);
  // Results without processors keep the counts PlatformInfo starts with. Once the member is there,
  // both counts must be, and a null one is refused as having no "online".
  if (auto processors = p.find(field::processors); processors != p.end()) {
    platform.processorsOnline = member<long>(*processors, field::online, where + "'s processors");
    platform.processorsUsable = member<long>(*processors, field::usable, where + "'s processors");
  }
  platform.hypervisor = member<bool>(p, field::hypervisor, where, false);
  platform.criu = member<std::string>(p, field::criu, where, "");
  platform.criuPath = member<std::string>(p, field::criuPath, where, "");
  platform.criuRelease = member<std::string>(p, field::criuRelease, where, "");
  platform.breakpoints = member<std::string>(p, field::breakpoints, where, "");
  platform.workaround = member<std::string>(p, field::workaround, where, "");
  if (auto probe = p.find(field::probe); probe != p.end()) {
    platform.probeDumpMs = member<double>(*probe, field::dumpMs, where + "'s probe");
    platform.probeRestoreMs = member<double>(*probe, field::restoreMs, where + "'s probe");
  }
  return platform;
}

// Reads back what guestJson wrote. runMode and runFault are the results' own, used for a guest
// that does not tell its mode or fault, so fromJson must have read them before it comes here.
GuestResult guestFrom(const json& g, std::size_t index, const std::string& runMode,
                      std::optional<int> runFault) {
  // Until the name is known, messages count the guests from 1: the one at index 2 is "guest 3".
  std::string where = fmt::format("guest {}", index + 1);
  if (!g.is_object()) throw std::runtime_error(where + " is not an object");
  GuestResult r;
  r.name = member<std::string>(g, field::name, where);
  where = "guest " + r.name;
  std::string verdict = member<std::string>(g, field::verdict, where);
  auto kind = kindOfJsonWord(verdict);
  if (!kind)
    throw std::runtime_error(
        fmt::format("{}'s verdict is {}, not pass, fail, not checkpointed or not reached", where, verdict));
  r.verdict = *kind;
  r.at = member<std::string>(g, field::at, where, "any");
  // Results written before each guest carried its mode have the run's.
  r.mode = member<std::string>(g, field::mode, where, runMode);
  r.fault = faultFrom(g, where, runFault);
  if (auto known = member<std::string>(g, field::known, where, ""); !known.empty()) r.markKnown(known);
  r.repetition = member<int>(g, field::repetition, where, 0);
  // The guard leaves the seed unset when it is absent, which a fallback of 0 could not express. As
  // no fallback is given, a null seed throws instead of counting as absent; the guarded members of
  // a checkpoint work the same way.
  if (g.contains(field::seed)) r.seed = member<std::uint64_t>(g, field::seed, where);
  r.reason = member<std::string>(g, field::reason, where, "");
  r.progress = member<std::int64_t>(g, field::progress, where, 0);
  r.minProgress = member<std::int64_t>(g, field::minProgress, where, 0);
  r.cycles = member<int>(g, field::cycles, where, 0);
  r.seconds = member<double>(g, field::seconds, where, 0.0);
  r.kept = member<std::string>(g, field::kept, where, "");
  // The escapes made by printable stay as text. Being plain characters, they pass through it
  // unchanged when these results are written again, as after a merge.
  r.outputTail = member<std::string>(g, field::output, where, "");
  r.errors = member<std::string>(g, field::errors, where, "");
  // The empty vector has to be spelled out: a bare {} would make an empty optional, and so turn
  // the list into a required member.
  r.dumpMs = member<std::vector<double>>(g, field::dumpMs, where, std::vector<double>{});
  r.restoreMs = member<std::vector<double>>(g, field::restoreMs, where, std::vector<double>{});
  if (auto checkpoints = g.find(field::checkpoints); checkpoints != g.end()) {
    if (!checkpoints->is_array()) throw std::runtime_error(where + "'s \"checkpoints\" is not a list");
    for (const auto& c : *checkpoints) {
      // This local is the place named in error messages, not to be confused with record.at, the
      // checkpoint's own text read below.
      std::string at = where + "'s checkpoint";
      if (!c.is_object()) throw std::runtime_error(at + " is not an object");
      CheckpointRecord record{member<int>(c, field::cycle, at), member<double>(c, field::momentMs, at)};
      if (c.contains(field::drawnMs)) record.drawnMs = member<double>(c, field::drawnMs, at);
      if (c.contains(field::dumpMs)) record.dumpMs = member<double>(c, field::dumpMs, at);
      if (c.contains(field::restoreMs)) record.restoreMs = member<double>(c, field::restoreMs, at);
      record.at = member<std::string>(c, field::at, at, "");
      record.process = member<std::string>(c, field::process, at, "");
      record.detail = member<std::string>(c, field::detail, at, "");
      if (c.contains(field::pagesWritten)) record.pagesWritten = member<long>(c, field::pagesWritten, at);
      if (c.contains(field::inspectBeforeMs))
        record.inspectBeforeMs = member<double>(c, field::inspectBeforeMs, at);
      if (c.contains(field::inspectAfterMs))
        record.inspectAfterMs = member<double>(c, field::inspectAfterMs, at);
      // A "preDumps" that is not a list is passed over as if absent, where "checkpoints" of the
      // wrong type throws; the copy below is treated in the same lenient way.
      if (auto pre = c.find(field::preDumps); pre != c.end() && pre->is_array()) {
        for (const auto& p : *pre) {
          if (!p.is_object()) throw std::runtime_error(at + "'s pre-dump is not an object");
          CheckpointRecord::PreDump one{member<double>(p, field::ms, at + "'s pre-dump")};
          if (p.contains(field::pagesWritten))
            one.pagesWritten = member<long>(p, field::pagesWritten, at + "'s pre-dump");
          record.preDumps.push_back(one);
        }
      }
      if (auto copy = c.find(field::copy); copy != c.end() && copy->is_object()) {
        std::string of = at + "'s copy";
        record.copy = CheckpointRecord::Copy{member<bool>(*copy, field::restored, of),
                                             member<bool>(*copy, field::passed, of),
                                             member<std::string>(*copy, field::reason, of, "")};
      }
      record.failed = member<std::string>(c, field::failed, at, "");
      r.checkpoints.push_back(record);
    }
  }
  if (auto soak = g.find(field::soak); soak != g.end()) {
    // Checking for both here makes the two at() calls below certain to find their member, and
    // gives an error that names the guest.
    if (!soak->is_object() || !soak->contains(field::start) || !soak->contains(field::end))
      throw std::runtime_error(where + "'s \"soak\" has no start and end");
    r.soakStart = resourcesFrom(soak->at(field::start), where + "'s soak start");
    r.soakEnd = resourcesFrom(soak->at(field::end), where + "'s soak end");
  }
  return r;
}

// The command lines of a merged run: each with its shard (results written before a merge
// kept every shard's have the one field::command of the whole).
std::vector<RunCommandLine> commandsFrom(const json& run, const std::string& where) {
  std::vector<RunCommandLine> commands;
  auto list = run.find(field::commands);
  if (list == run.end()) {
    // This yields exactly one command line, without a shard and with no words if "command" is
    // absent too. When such results are merged, withShards fills the shard in from the words where
    // they hold a --shard.
    commands.push_back(
        {member<std::vector<std::string>>(run, field::command, where, std::vector<std::string>{})});
    return commands;
  }
  if (!list->is_array()) throw std::runtime_error(where + "'s \"commands\" is not a list");
  for (const auto& command : *list) {
    const std::string of = where + "'s command";
    if (!command.is_object()) throw std::runtime_error(of + " is not an object");
    // In the list form the words are required, and an empty list gives no command lines at all.
    commands.push_back({member<std::vector<std::string>>(command, field::command, of),
                        member<std::string>(command, field::shard, of, "")});
  }
  return commands;
}

}  // namespace

RunResults fromJson(const std::string& text) {
  // With exceptions turned off, bad input gives a discarded value instead of a parse_error, so it
  // is reported as a runtime_error like the other errors here.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("not JSON");
  if (!doc.is_object() || !doc.contains(field::guests))
    throw std::runtime_error("not the results of a guest-driver run (no \"guests\")");
  const std::string where = "the results";
  RunResults results;
  // Of the run's facts, these three are required; the others fall back or stay unset when absent.
  // The cycles, the mode and the fault are needed further down as fallbacks for runs and guests,
  // so they must be read before those.
  results.info.checkpointer = member<std::string>(doc, field::checkpointer, where);
  results.info.cycles = member<int>(doc, field::cycles, where);
  results.info.seed = member<std::uint64_t>(doc, field::seed, where);
  results.info.checkpointerVersion = member<std::string>(doc, field::checkpointerVersion, where, "");
  results.info.mode = member<std::string>(doc, field::mode, where, "");
  results.info.driverVersion = member<std::string>(doc, field::driverVersion, where, "");
  results.info.date = member<std::string>(doc, field::date, where, "");
  results.info.command =
      member<std::vector<std::string>>(doc, field::command, where, std::vector<std::string>{});
  results.info.unavailable = member<std::string>(doc, field::unavailable, where, "");
  results.info.at = member<std::string>(doc, field::at, where, "any");
  results.info.fault = faultFrom(doc, where, std::nullopt);
  results.info.shard = member<std::string>(doc, field::shard, where, "");
  // Left unset rather than 0 when absent: toJunit then gives the suite no time, and a merge with
  // such an input has no wall time.
  if (doc.contains(field::seconds)) results.info.seconds = member<double>(doc, field::seconds, where);
  results.info.repeatSeeds =
      member<std::vector<std::uint64_t>>(doc, field::repeatSeeds, where, std::vector<std::uint64_t>{});
  if (auto platform = doc.find(field::platform); platform != doc.end())
    results.info.platform = platformFrom(*platform, "the results' \"platform\"");
  if (auto others = doc.find(field::otherPlatforms); others != doc.end()) {
    if (!others->is_array()) throw std::runtime_error("\"otherPlatforms\" is not a list");
    for (const auto& other : *others) {
      const std::string at = "a platform of \"otherPlatforms\"";
      // The file is required because a merge of merged results passes it on as the place this
      // platform came from.
      results.info.otherPlatforms.emplace_back(member<std::string>(other, field::from, at),
                                               platformFrom(other, at));
    }
  }
  if (auto runs = doc.find(field::runs); runs != doc.end()) {
    if (!runs->is_array()) throw std::runtime_error("\"runs\" is not a list");
    for (const auto& run : *runs) {
      if (!run.is_object()) throw std::runtime_error("a run of \"runs\" is not an object");
      const std::string at = "a run of \"runs\"";
      // The values fill ModeRun by position. A run without cycles takes the results' own, so 5
      // there means 5 here, but one without a fault has none: unlike a guest, it does not inherit
      // the results' fault.
      results.info.runs.push_back(ModeRun{member<std::string>(run, field::mode, at), commandsFrom(run, at),
                                          member<std::uint64_t>(run, field::seed, at, std::uint64_t{0}),
                                          member<std::string>(run, field::unavailable, at, ""),
                                          member<std::string>(run, field::at, at, "any"),
                                          member<int>(run, field::cycles, at, results.info.cycles),
                                          faultFrom(run, at, std::nullopt)});
    }
  }
  // On a document that is not const, [] would insert a null for a missing name; the check for
  // "guests" at the top rules that out.
  const json& guests = doc[field::guests];
  if (!guests.is_array()) throw std::runtime_error("\"guests\" is not a list");
  for (std::size_t i = 0; i < guests.size(); ++i)
    results.guests.push_back(guestFrom(guests[i], i, results.info.mode, results.info.fault));
  return results;
}

}  // namespace driver
