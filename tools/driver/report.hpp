// What the driver prints and writes: a verdict line per guest, the summary table, JSON
// and JUnit XML.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner.hpp"

namespace driver {

struct RunInfo {
  std::string checkpointer;
  int cycles = 0;
  std::uint64_t seed = 0;
};

// "pass", "fail" or "not checkpointed".
std::string verdictWord(const GuestResult& result);
std::string verdictLine(const GuestResult& result);
std::string summaryTable(const std::vector<GuestResult>& results);
// The live lines on a terminal: a head line with how many guests are done, then one line
// per running guest with its progress, each cut to `width`.
std::vector<std::string> progressLines(const std::vector<Live>& live, std::size_t done, std::size_t total,
                                       std::size_t width);
std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results);
std::string toJunit(const RunInfo& info, const std::vector<GuestResult>& results);
// A results page in Markdown: each guest's verdict, the judge's reason, the cycles and the
// median checkpoint and restore times; `expected` marks the guests known to fail.
std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const std::map<std::string, std::string>& knownFailures);

}  // namespace driver
