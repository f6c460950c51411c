#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "states.hpp"
#include "text.hpp"

namespace driver {

namespace {

// Text as XML 1.0 can carry it, in attributes and elements alike: the markup characters
// as entities; bytes that are not UTF-8, control characters other than tab and newline,
// and the non-characters U+FFFE and U+FFFF (none of which XML allows) as \xNN text.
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

std::string verdictWord(const GuestResult& r) {
  if (r.passed) return "pass";
  return r.notCheckpointed ? "not checkpointed" : r.notReached ? "not reached" : "fail";
}

bool knownFailure(const GuestResult& r, const KnownFailures& known) {
  return !r.passed && !r.notCheckpointed && !r.notReached && known.count(r.name) > 0;
}

std::string verdictLine(const GuestResult& r, const KnownFailures& known) {
  std::string line = fmt::format("{} {:<18} ",
                                 r.passed                 ? "PASS"
                                 : r.notReached           ? "NOT REACHED"
                                 : knownFailure(r, known) ? "FAIL (known)"
                                                          : "FAIL",
                                 r.name);
  // Aimed at a state: the line says which.
  if (r.at != "any" && !r.at.empty()) line += fmt::format("at {}: ", r.at);
  if (r.passed) {
    line += fmt::format("progress {} (at least {}), {} cycle(s), {:.1f} s", r.progress, r.minProgress,
                        r.cycles, r.seconds);
  } else {
    line += r.reason;
    if (!r.kept.empty()) line += fmt::format(" [kept in {}]", r.kept);
  }
  return line;
}

std::string summaryTable(const std::vector<GuestResult>& results, const KnownFailures& known) {
  std::string table = fmt::format("{:<18} {:<16} {:>10} {:>7} {:>7}  {}\n", "guest", "verdict", "progress",
                                  "cycles", "seconds", "reason");
  std::size_t passed = 0;
  for (const auto& r : results) {
    passed += r.passed;
    table += fmt::format("{:<18} {:<16} {:>10} {:>7} {:>7.1f}  {}\n", r.name,
                         r.passed                 ? "pass"
                         : r.notCheckpointed      ? "NOT CHECKPOINTED"
                         : r.notReached           ? "NOT REACHED"
                         : knownFailure(r, known) ? "FAIL (known)"
                                                  : "FAIL",
                         r.progress, r.cycles, r.seconds, r.reason);
  }
  table += fmt::format("{} of {} guests passed\n", passed, results.size());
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
  std::string moments;
  for (const auto& c : r.checkpoints)
    moments += fmt::format("{}{:.2f} s", moments.empty() ? "" : ", ", c.momentMs / 1000);
  return " [checkpoint" + std::string(r.checkpoints.size() > 1 ? "s" : "") + " at " + moments + "]";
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

std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results) {
  nlohmann::json guests = nlohmann::json::array();
  std::size_t passed = 0;
  for (const auto& r : results) {
    passed += r.passed;
    nlohmann::json g = {{"name", escapeInvalidUtf8(r.name)},
                        {"verdict", verdictWord(r)},
                        {"reason", escapeInvalidUtf8(r.reason)},
                        {"progress", r.progress},
                        {"minProgress", r.minProgress},
                        {"cycles", r.cycles},
                        {"seconds", r.seconds}};
    if (r.at != "any" && !r.at.empty()) g["at"] = r.at;
    if (!r.dumpMs.empty()) g["dumpMs"] = r.dumpMs;
    if (!r.restoreMs.empty()) g["restoreMs"] = r.restoreMs;
    nlohmann::json checkpoints = nlohmann::json::array();
    for (const auto& c : r.checkpoints) {
      nlohmann::json record = {{"cycle", c.cycle}, {"momentMs", c.momentMs}};
      if (c.dumpMs) record["dumpMs"] = *c.dumpMs;
      if (c.restoreMs) record["restoreMs"] = *c.restoreMs;
      if (!c.at.empty()) {
        record["at"] = c.at;
        record["process"] = c.process;
        record["detail"] = escapeInvalidUtf8(c.detail);
      }
      if (c.pagesWritten) record["pagesWritten"] = *c.pagesWritten;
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
      checkpoints.push_back(std::move(record));
    }
    g["checkpoints"] = std::move(checkpoints);
    if (r.soakStart && r.soakEnd)
      g["soak"] = {{"start", resourcesJson(*r.soakStart)}, {"end", resourcesJson(*r.soakEnd)}};
    if (!r.kept.empty()) g["kept"] = escapeInvalidUtf8(r.kept);
    g["output"] = printable(tail(r.outputTail, 4000));
    g["errors"] = printable(tail(r.errors, 4000));
    guests.push_back(std::move(g));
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
  if (!info.checkpointerVersion.empty())
    doc["checkpointerVersion"] = escapeInvalidUtf8(info.checkpointerVersion);
  if (!info.mode.empty()) doc["mode"] = info.mode;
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

suite::judges::Resources resourcesFrom(const json& object, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " is not an object");
  return {member<long>(object, "descriptors", where), member<long>(object, "threads", where),
          member<long>(object, "residentKiB", where), member<long>(object, "zombies", where)};
}

GuestResult guestFrom(const json& g, std::size_t index) {
  std::string where = fmt::format("guest {}", index + 1);
  if (!g.is_object()) throw std::runtime_error(where + " is not an object");
  GuestResult r;
  r.name = member<std::string>(g, "name", where);
  where = "guest " + r.name;
  std::string verdict = member<std::string>(g, "verdict", where);
  if (verdict != "pass" && verdict != "fail" && verdict != "not checkpointed" && verdict != "not reached")
    throw std::runtime_error(
        fmt::format("{}'s verdict is {}, not pass, fail, not checkpointed or not reached", where, verdict));
  r.passed = verdict == "pass";
  r.notCheckpointed = verdict == "not checkpointed";
  r.notReached = verdict == "not reached";
  r.at = member<std::string>(g, "at", where, "any");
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
      if (c.contains("dumpMs")) record.dumpMs = member<double>(c, "dumpMs", at);
      if (c.contains("restoreMs")) record.restoreMs = member<double>(c, "restoreMs", at);
      record.at = member<std::string>(c, "at", at, "");
      record.process = member<std::string>(c, "process", at, "");
      record.detail = member<std::string>(c, "detail", at, "");
      if (c.contains("pagesWritten")) record.pagesWritten = member<long>(c, "pagesWritten", at);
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
  const json& guests = doc["guests"];
  if (!guests.is_array()) throw std::runtime_error("\"guests\" is not a list");
  for (std::size_t i = 0; i < guests.size(); ++i) results.guests.push_back(guestFrom(guests[i], i));
  return results;
}

RunResults mergeResults(const std::vector<std::pair<std::string, RunResults>>& shards) {
  if (shards.empty()) throw std::invalid_argument("no results to merge");
  const auto& [firstFile, first] = shards.front();
  RunResults merged;
  merged.info = first.info;
  // The command that runs the whole of what the shards ran: the first one's, without its
  // --shard.
  merged.info.command.clear();
  for (std::size_t i = 0; i < first.info.command.size(); ++i) {
    const auto& arg = first.info.command[i];
    if (arg == "--shard") {
      ++i;
      continue;
    }
    if (!arg.starts_with("--shard=")) merged.info.command.push_back(arg);
  }
  std::map<std::string, std::string> fileOf;  // guest name to the file it came from
  for (const auto& [file, shard] : shards) {
    auto differs = [&](const std::string& what, const auto& mine, const auto& theirs) {
      if (mine == theirs) return;
      throw std::invalid_argument(
          fmt::format("{} and {} come from different {}: {} and {}", firstFile, file, what, theirs, mine));
    };
    differs("checkpointers", shard.info.checkpointer, first.info.checkpointer);
    differs("checkpointer versions",
            shard.info.checkpointerVersion.empty() ? "none" : shard.info.checkpointerVersion,
            first.info.checkpointerVersion.empty() ? "none" : first.info.checkpointerVersion);
    differs("modes", shard.info.mode.empty() ? "none" : shard.info.mode,
            first.info.mode.empty() ? "none" : first.info.mode);
    differs("numbers of cycles", shard.info.cycles, first.info.cycles);
    differs("seeds (give every shard the same --seed)", shard.info.seed, first.info.seed);
    if (!shard.info.date.empty() && (merged.info.date.empty() || shard.info.date < merged.info.date))
      merged.info.date = shard.info.date;
    for (const auto& r : shard.guests) {
      auto [at, fresh] = fileOf.emplace(r.name, file);
      if (!fresh) {
        throw std::invalid_argument(at->second == file
                                        ? fmt::format("{} holds {} twice", file, r.name)
                                        : fmt::format("{} is in both {} and {}", r.name, at->second, file));
      }
      merged.guests.push_back(r);
    }
  }
  // In catalog order, as a single run reports them; names it does not know go last.
  auto rank = [](const GuestResult& r) {
    const auto& all = suite::judges::catalog();
    auto at = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.name == r.name; });
    return at - all.begin();
  };
  std::stable_sort(merged.guests.begin(), merged.guests.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return merged;
}

std::string toJunit(const RunInfo& info, const std::vector<GuestResult>& results) {
  std::size_t failures = 0;
  double total = 0;
  for (const auto& r : results) {
    failures += !r.passed;
    total += r.seconds;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format("<testsuites tests=\"{}\" failures=\"{}\" time=\"{:.3f}\">\n", results.size(), failures,
                     total);
  xml += fmt::format(
      "  <testsuite name=\"guests ({}, seed {})\" tests=\"{}\" failures=\"{}\" time=\"{:.3f}\">\n",
      xmlEscape(info.checkpointer), info.seed, results.size(), failures, total);
  for (const auto& r : results) {
    // A guest run once per state is a test case per state.
    std::string name = r.at.empty() || r.at == "any" ? r.name : r.name + " at " + r.at;
    xml += fmt::format("    <testcase classname=\"guests\" name=\"{}\" time=\"{:.3f}\"", xmlEscape(name),
                       r.seconds);
    if (r.passed) {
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

std::string median(std::vector<double> values) {
  if (values.empty()) return "";
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  double m = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return fmt::format("{:.0f}", m);
}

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

// The command line of the run for its results page: as it was run, with the page's own
// file shown as FILE, and the seed added where the run drew one, so that it runs again
// as written and makes the same checkpoints.
std::string reproduceLine(const RunInfo& info) {
  std::vector<std::string> words;
  bool seeded = false;
  for (std::size_t i = 0; i < info.command.size(); ++i) {
    const std::string& word = info.command[i];
    seeded = seeded || word == "--seed" || word.starts_with("--seed=");
    if (word == "--results-page" && i + 1 < info.command.size()) {
      words.insert(words.end(), {word, "FILE"});
      ++i;
    } else if (word.starts_with("--results-page=")) {
      words.push_back("--results-page=FILE");
    } else {
      words.push_back(word);
    }
  }
  if (!seeded) words.insert(words.end(), {"--seed", std::to_string(info.seed)});
  return shellQuoted(words);
}

// `text` as a Markdown code span, whatever backticks it holds.
std::string codeSpan(const std::string& text) {
  std::string fence = "`";
  while (text.find(fence) != std::string::npos) fence += '`';
  return fence.size() == 1 ? fence + text + fence : fence + " " + text + " " + fence;
}

}  // namespace

namespace {

// A run aimed at states (run --at): each guest's verdict in each state it was run in, a
// row per guest and a column per state; empty when every checkpoint was at a random
// moment.
std::string statesMatrix(const std::vector<GuestResult>& results) {
  std::vector<std::string> states;
  for (const auto& state : stateNames()) {
    if (std::any_of(results.begin(), results.end(), [&](const GuestResult& r) { return r.at == state; }))
      states.push_back(state);
  }
  if (states.empty()) return "";
  std::vector<std::string> guests;
  std::map<std::pair<std::string, std::string>, std::string> verdicts;
  for (const auto& r : results) {
    if (std::find(guests.begin(), guests.end(), r.name) == guests.end()) guests.push_back(r.name);
    verdicts[{r.name, r.at}] = verdictWord(r);
  }
  std::string matrix = "\n## Guests × states\n\n| guest |";
  for (const auto& state : states) matrix += fmt::format(" {} |", state);
  matrix += "\n|---|";
  for (std::size_t i = 0; i < states.size(); ++i) matrix += "---|";
  matrix += "\n";
  for (const auto& guest : guests) {
    matrix += fmt::format("| {} |", guest);
    for (const auto& state : states) {
      auto found = verdicts.find({guest, state});
      matrix += fmt::format(" {} |", found == verdicts.end() ? std::string("—") : found->second);
    }
    matrix += "\n";
  }
  return matrix;
}

}  // namespace

std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures) {
  std::size_t passed = 0;
  for (const auto& r : results) passed += r.passed;
  char today[16] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  std::string page = fmt::format("# Guests under {}{}\n\n", info.checkpointer,
                                 info.mode.empty() ? "" : " (mode " + info.mode + ")");
  page += fmt::format(
      "Generated on {} by {}: {} of {} guests passed. A verdict marked known is listed, with what is lost, "
      "in the expected-verdicts file the run was given.\n\n",
      today, codeSpan(reproduceLine(info)), passed, results.size());
  page +=
      "| guest | verdict | cycles | median dump (ms) | median restore (ms) | median pages written | reason "
      "|\n";
  page += "|---|---|---|---|---|---|---|\n";
  for (const auto& r : results) {
    std::string verdict = verdictWord(r);
    if (!r.passed && knownFailures.count(r.name)) verdict += " (known)";
    std::string reason = r.reason;
    if (!r.passed && knownFailures.count(r.name)) reason += " — lost: " + knownFailures.at(r.name);
    std::string name = r.at.empty() || r.at == "any" ? r.name : r.name + " at " + r.at;
    // What each dump wrote, and before it what its pre-dumps wrote ("12 after 340 + 25").
    std::vector<double> pages;
    std::vector<double> prePages;
    for (const auto& c : r.checkpoints) {
      if (c.pagesWritten) pages.push_back(static_cast<double>(*c.pagesWritten));
      double pre = 0;
      for (const auto& p : c.preDumps) pre += static_cast<double>(p.pagesWritten.value_or(0));
      if (!c.preDumps.empty()) prePages.push_back(pre);
    }
    std::string written = median(pages);
    if (!prePages.empty()) written += " after " + median(prePages) + " pre-dumped";
    page += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", name, verdict, r.cycles, median(r.dumpMs),
                        median(r.restoreMs), written, cell(reason));
  }
  return page + statesMatrix(results);
}

}  // namespace driver
