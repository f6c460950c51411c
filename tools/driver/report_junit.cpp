// The results as JUnit XML: a test case per guest (per state and repetition), the run's
// facts as properties.
#include <fmt/format.h>

#include <string_view>

#include "report.hpp"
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

}  // namespace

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

}  // namespace driver
