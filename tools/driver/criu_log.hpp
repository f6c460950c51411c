// What the criu adapter says of a criu run that failed: the lines of its log that tell
// why, in one sentence of a verdict.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "criu.hpp"
#include "text.hpp"

namespace driver {

// The first error line of criu's log, for a verdict.
inline std::string firstLine(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// The last `count` lines of `log` (as Criu::logTail gives them), joined with `separator`
// and cut to their last 400 bytes, or "" when it is empty or cannot be read.
inline std::string lastLines(const std::filesystem::path& log, std::size_t count,
                             const std::string& separator = " | ") {
  std::string joined = suite::Criu::logTail(log, count);
  for (auto at = joined.find('\n'); at != std::string::npos; at = joined.find('\n', at + separator.size()))
    joined.replace(at, 1, separator);
  return std::string(tailOf(joined, 400));
}

// Whether `line` is criu's closing summary of a failed run ("Dumping FAILED."), which
// says that it failed and not why.
inline bool summaryOnly(const std::string& line) {
  return line.find("Dumping FAILED") != std::string::npos ||
         line.find("Restoring FAILED") != std::string::npos;
}

// The `count` lines of `log` just before the first line holding `needle`, joined with
// " | " and cut to their last 400 bytes; "" when there are none.
inline std::string linesBefore(const std::filesystem::path& log, const std::string& needle,
                               std::size_t count) {
  std::ifstream in(log);
  std::deque<std::string> before;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) {
      std::string joined;
      for (const auto& kept : before) joined += (joined.empty() ? "" : " | ") + kept;
      return std::string(tailOf(joined, 400));
    }
    before.push_back(line);
    if (before.size() > count) before.pop_front();
  }
  return "";
}

// A failed dump or restore in a sentence: what criu said, and where its log has no error
// line (criu ended by a signal, say, or failing before it wrote one) its exit status
// with the last lines of the log. Where the only error is criu's closing summary, the
// lines before it say where it stopped.
inline std::string failure(const suite::Criu::Result& result, const std::filesystem::path& log) {
  std::string text = firstLine(result.error);
  if (text.empty()) text = "criu failed and said nothing";
  if (summaryOnly(text)) {
    std::string before = linesBefore(log, text, 3);
    return before.empty() ? text : text + "; before it criu's log says: " + before;
  }
  if (result.error.find("wrote no error to its log") == std::string::npos) return text;
  std::string tail = lastLines(log, 3);
  return tail.empty() ? text + " (its log is empty)" : text + "; its log ends: " + tail;
}

}  // namespace driver
