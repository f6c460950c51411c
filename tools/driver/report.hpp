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
  // The driver's command line as it was run (argv), for the results page.
  std::vector<std::string> command;
};

// The guests known to fail, each with what is lost (from the expected verdicts).
using KnownFailures = std::map<std::string, std::string>;

// "pass", "fail" or "not checkpointed".
std::string verdictWord(const GuestResult& result);
// Whether the result is a failure that `known` lists: it says "FAIL (known)".
bool knownFailure(const GuestResult& result, const KnownFailures& known);
std::string verdictLine(const GuestResult& result, const KnownFailures& known = {});
std::string summaryTable(const std::vector<GuestResult>& results, const KnownFailures& known = {});
// The live lines on a terminal: a head line with how many guests are done, then one line
// per running guest with its progress, each cut to `width`.
std::vector<std::string> progressLines(const std::vector<Live>& live, std::size_t done, std::size_t total,
                                       std::size_t width);
std::string toJson(const RunInfo& info, const std::vector<GuestResult>& results);
std::string toJunit(const RunInfo& info, const std::vector<GuestResult>& results);
// A results page in Markdown: the command line that made it, each guest's verdict, the
// judge's reason, the cycles and the median checkpoint and restore times;
// `knownFailures` marks the guests known to fail.
std::string toMarkdown(const RunInfo& info, const std::vector<GuestResult>& results,
                       const KnownFailures& knownFailures);
// `words` as one line for a POSIX shell: each word that needs it in single quotes.
std::string shellQuoted(const std::vector<std::string>& words);

}  // namespace driver
