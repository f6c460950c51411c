#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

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
  return r.notCheckpointed ? "not checkpointed" : "fail";
}

std::string verdictLine(const GuestResult& r) {
  std::string line = fmt::format("{} {:<18} ", r.passed ? "PASS" : "FAIL", r.name);
  if (r.passed) {
    line += fmt::format("progress {} (at least {}), {} cycle(s), {:.1f} s", r.progress, r.minProgress,
                        r.cycles, r.seconds);
  } else {
    line += r.reason;
    if (!r.kept.empty()) line += fmt::format(" [kept in {}]", r.kept);
  }
  return line;
}

std::string summaryTable(const std::vector<GuestResult>& results) {
  std::string table = fmt::format("{:<18} {:<16} {:>10} {:>7} {:>7}  {}\n", "guest", "verdict", "progress",
                                  "cycles", "seconds", "reason");
  std::size_t passed = 0;
  for (const auto& r : results) {
    passed += r.passed;
    table += fmt::format("{:<18} {:<16} {:>10} {:>7} {:>7.1f}  {}\n", r.name,
                         r.passed            ? "pass"
                         : r.notCheckpointed ? "NOT CHECKPOINTED"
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
    if (!r.dumpMs.empty()) g["dumpMs"] = r.dumpMs;
    if (!r.restoreMs.empty()) g["restoreMs"] = r.restoreMs;
    if (!r.kept.empty()) g["kept"] = escapeInvalidUtf8(r.kept);
    if (!r.passed) g["errors"] = printable(headOf(r.errors, 4000));
    guests.push_back(std::move(g));
  }
  nlohmann::json doc = {{"checkpointer", escapeInvalidUtf8(info.checkpointer)},
                        {"cycles", info.cycles},
                        {"seed", info.seed},
                        {"passed", passed},
                        {"failed", results.size() - passed},
                        {"guests", std::move(guests)}};
  // Everything is valid UTF-8 by now; should anything not be, it is replaced rather than
  // thrown over.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
    xml += fmt::format("    <testcase classname=\"guests\" name=\"{}\" time=\"{:.3f}\"", xmlEscape(r.name),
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

std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const std::map<std::string, std::string>& knownFailures) {
  std::size_t passed = 0;
  for (const auto& r : results) passed += r.passed;
  char today[16] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  std::string page = fmt::format("# Guests under {}\n\n", info.checkpointer);
  page += fmt::format(
      "Generated on {} by `guest-driver run --checkpointer {} --cycles {} --seed {} --results-page FILE`: "
      "{} of {} guests passed. A verdict marked known is listed, with what is lost, in the expected-verdicts "
      "file the run was given.\n\n",
      today, info.checkpointer, info.cycles, info.seed, passed, results.size());
  page += "| guest | verdict | cycles | median dump (ms) | median restore (ms) | reason |\n";
  page += "|---|---|---|---|---|---|\n";
  for (const auto& r : results) {
    std::string verdict = verdictWord(r);
    if (!r.passed && knownFailures.count(r.name)) verdict += " (known)";
    std::string reason = r.reason;
    if (!r.passed && knownFailures.count(r.name)) reason += " — lost: " + knownFailures.at(r.name);
    page += fmt::format("| {} | {} | {} | {} | {} | {} |\n", r.name, verdict, r.cycles, median(r.dumpMs),
                        median(r.restoreMs), cell(reason));
  }
  return page;
}

}  // namespace driver
