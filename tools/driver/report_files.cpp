/*
 * Ends a run: prints its summary, writes the reports that were asked for and turns verdicts and
 * write failures into the exit status. Two helpers look at report paths without changing existing
 * files: one tells why a path cannot be written, the other whether two paths name one regular
 * file. Writing itself truncates the target and reports its own failure on stderr, so the caller
 * only needs the returned flag.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commands.hpp"
#include "fd.hpp"
#include "interrupt.hpp"

namespace driver {

namespace {

// The file `path` names, for telling whether two options name the same regular file;
// nothing for one that is something else (/dev/stdout, say).
std::optional<std::filesystem::path> fileKey(const std::string& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // A path where nothing exists yet passes, so two options naming the same future file are still
  // caught.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return std::nullopt;
  // Makes "out.json" and "./out.json" one key, resolving links in the part of the path that
  // exists.
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  return error ? std::filesystem::path(path) : key;
}

// The last line of `text`, without its newline.
std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

// An empty answer means the path can be written. The trial open does not truncate, so an existing
// report keeps its contents.
std::string whyNotWritable(const std::string& path) {
  if (path.ends_with('/')) return strerror(EISDIR);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return strerror(EISDIR);
  // Without O_NONBLOCK, opening a FIFO that has no reader would hang here.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL ensures that the file unlinked next is one made here, not one another process created
    // in between.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) unlink(path.c_str());
  }
  if (fd < 0) return strerror(errno);
  close(fd);
  return "";
}

// Two paths to something like /dev/stdout have no key and so never count as the same file.
bool sameFile(const std::string& a, const std::string& b) {
  auto file = fileKey(a);
  return file && file == fileKey(b);
}

bool writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && suite::writeAll(fd, text.data(), text.size());
  // Saved before close, which can overwrite errno. A failing close counts as a failed write, but
  // its error is told only if nothing failed earlier.
  int error = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) say(stderr, "guest-driver: cannot write {}: {}\n", path, strerror(error));
  return ok;
}

int concludeRun(const RunInfo& info, const std::vector<GuestResult>& results, const ReportFiles& reports,
                const KnownFailures& known, const std::string& expectFile,
                const std::vector<std::string>& unexpected, bool quiet) {
  if (quiet) {
    say(stdout, "{}\n", lastLine(summaryTable(results)));
  } else {
    say(stdout, "\n{}{}", summaryTable(results), soakFigures(results));
  }
  bool written = true;
  // writeFile stands before "&& written" so that one failed report does not keep the later ones
  // from being written.
  if (!reports.json.empty()) written = writeFile(reports.json, toJson(info, results)) && written;
  if (!reports.junit.empty()) written = writeFile(reports.junit, toJunit(info, results)) && written;
  if (!reports.resultsPage.empty()) {
    // The chart beside the page, where it can be drawn; the page says why where not.
    auto chart = drawChart(timesChart(info, results), reports.resultsPage);
    PageExtras extras{.expectFile = expectFile, .chart = chart.file, .noChart = chart.whyNot};
    written = writeFile(reports.resultsPage, toMarkdown(info, results, known, extras)) && written;
  }
  if (!expectFile.empty()) {
    for (const auto& line : unexpected) say(stdout, "unexpected verdict: {}\n", line);
    if (unexpected.empty()) say(stdout, "every verdict is the expected one ({})\n", expectFile);
  }
  // An interrupted run is neither a pass nor a failure.
  if (auto stopped = stoppedStatus()) return *stopped;
  // Without an expected-verdicts file, one guest that did not pass makes the status 1, even if its
  // failure is known; no results at all count as passed. With the file, only unexpected verdicts
  // matter.
  bool expected = expectFile.empty()
                      ? std::all_of(results.begin(), results.end(), [](const auto& r) { return r.passed(); })
                      : unexpected.empty();
  return expected && written ? 0 : 1;
}

}  // namespace driver
