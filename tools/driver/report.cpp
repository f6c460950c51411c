#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace driver {

namespace {

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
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
        // XML 1.0 allows no control characters but tab and newline.
        if (c < 32 && c != '\t' && c != '\n') {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// JSON wants valid UTF-8: anything else is shown escaped.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 128 || (c < 32 && c != '\n' && c != '\t')) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string verdictWord(const GuestResult& r) {
  if (r.passed) return "pass";
  return r.notCheckpointed ? "not checkpointed" : "fail";
}

bool knownFailure(const GuestResult& r, const KnownFailures& known) {
  return !r.passed && !r.notCheckpointed && known.count(r.name) > 0;
}

std::string verdictLine(const GuestResult& r, const KnownFailures& known) {
  std::string line = fmt::format("{} {:<18} ",
                                 r.passed                 ? "PASS"
                                 : knownFailure(r, known) ? "FAIL (known)"
                                                          : "FAIL",
                                 r.name);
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

std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results) {
  nlohmann::json guests = nlohmann::json::array();
  std::size_t passed = 0;
  for (const auto& r : results) {
    passed += r.passed;
    nlohmann::json g = {
        {"name", r.name},         {"verdict", verdictWord(r)}, {"reason", r.reason},
        {"progress", r.progress}, {"minProgress", r.minProgress},          {"cycles", r.cycles},
        {"seconds", r.seconds}};
    if (!r.dumpMs.empty()) g["dumpMs"] = r.dumpMs;
    if (!r.restoreMs.empty()) g["restoreMs"] = r.restoreMs;
    if (!r.kept.empty()) g["kept"] = r.kept;
    if (!r.passed) g["errors"] = printable(r.errors.substr(0, 4000));
    guests.push_back(std::move(g));
  }
  nlohmann::json doc = {{"checkpointer", info.checkpointer},
                        {"cycles", info.cycles},
                        {"seed", info.seed},
                        {"passed", passed},
                        {"failed", results.size() - passed},
                        {"guests", std::move(guests)}};
  return doc.dump(2) + "\n";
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
        xmlEscape(r.reason + "\n--- end of standard output ---\n" +
                  r.outputTail.substr(r.outputTail.size() > 2000 ? r.outputTail.size() - 2000 : 0) +
                  "\n--- standard error ---\n" + r.errors.substr(0, 2000)));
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

// A table cell: no line breaks, no column separators.
std::string cell(std::string text) {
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

std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures) {
  std::size_t passed = 0;
  for (const auto& r : results) passed += r.passed;
  char today[16] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  std::string page = fmt::format("# Guests under {}\n\n", info.checkpointer);
  page += fmt::format(
      "Generated on {} by {}: {} of {} guests passed. A verdict marked known is listed, with what is lost, "
      "in the expected-verdicts file the run was given.\n\n",
      today, codeSpan(reproduceLine(info)), passed, results.size());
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
