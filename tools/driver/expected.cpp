/*
 * Reads a list of expected verdicts, one guest a line, and compares a run's results with it. The
 * file is read whole, then each line is cut at its comment, split into name, verdict and the rest,
 * and checked, and the first bad line ends the reading with an exception. A pattern is taken off
 * the front of the reason and compiled at that point, so the comparison later only has to search
 * with it. The parsed map feeds two independent readers: one extracts the known failures for
 * reports, the other words each unexpected verdict.
 */
#include "expected.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "judges/catalog.hpp"

namespace driver {

namespace {

// The whole of the regular file `path`; throws std::runtime_error saying why it cannot be
// read (a directory, say, which would otherwise read as an empty list).
std::string readRegularFile(const std::string& path) {
  // Does not return: the code after each check relies on the throw.
  auto fail = [&](const char* why) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path, why));
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail(strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
  // the stat.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno; the descriptor has no owner that would close
      // it when fail throws.
      int error = errno;
      close(fd);
      fail(strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// Reads a /pattern/ at the start of `rest` (after the verdict) into `e`, and removes it
// from `rest`; an error message when it is not closed, empty or not a regular expression.
std::string readPattern(std::string& rest, Expectation& e) {
  // No pattern is no error: the matcher stays unset, and matches() then accepts whatever reason
  // the guest gives.
  if (rest.empty() || rest[0] != '/') return "";
  std::size_t at = 1;
  for (; at < rest.size() && rest[at] != '/'; ++at) {
    // Only an escaped slash loses its backslash. From "/a\/b\\/ x" the pattern is "a/b\\" and "x"
    // stays in rest.
    if (rest[at] == '\\' && at + 1 < rest.size() && rest[at + 1] == '/') {
      e.pattern += '/';
      ++at;
    } else {
      e.pattern += rest[at];
      // Any other escape is copied as a pair, so the second backslash of "\\" cannot escape a
      // slash after it, and that slash closes the pattern.
      if (rest[at] == '\\' && at + 1 < rest.size()) e.pattern += rest[++at];
    }
  }
  if (at >= rest.size()) return "the pattern has no closing /";
  if (e.pattern.empty()) return "the pattern is empty";
  try {
    e.matcher.emplace(e.pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& error) {
    return fmt::format("/{}/ is not a regular expression: {}", e.pattern, error.what());
  }
  rest.erase(0, at + 1);
  rest.erase(0, rest.find_first_not_of(" \t"));  // all of it when nothing follows
  return "";
}

// A search, not a full match: the pattern may fit any part of the reason unless it is anchored
// itself.
bool matches(const Expectation& e, const std::string& reason) {
  return !e.matcher || std::regex_search(reason, *e.matcher);
}

// How a listed entry reads in a message: "(/pattern/ what is lost)".
std::string listed(const Expectation& e) {
  return e.pattern.empty() ? e.reason : fmt::format("/{}/ {}", e.pattern, e.reason);
}

}  // namespace

Expectations readExpectations(const std::string& path) {
  std::istringstream in(readRegularFile(path));
  Expectations expected;
  // The line each name was first seen on, for the message about a duplicate.
  std::map<std::string, int> listedOn;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Cut before anything is parsed, so a # inside a pattern starts a comment too: "/a#b/ lost" is
    // left as "/a" and refused as not closed.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name;
    std::string verdict;
    // A blank or comment-only line is skipped but still counted, which keeps the numbers in
    // messages true to the file.
    if (!(words >> name)) continue;
    if (!(words >> verdict) ||
        (verdict != "pass" && verdict != "fail" && verdict != "sometimes" && verdict != "not-checkpointed")) {
      throw std::runtime_error(fmt::format(
          "{}:{}: expected \"NAME pass\", \"NAME fail [/PATTERN/] REASON\", \"NAME sometimes /PATTERN/ "
          "REASON\" or \"NAME not-checkpointed [/PATTERN/] REASON\"",
          path, number));
    }
    if (!suite::judges::findGuest(name)) {
      throw std::runtime_error(
          fmt::format("{}:{}: no guest named {} (see guest-driver list)", path, number, name));
    }
    if (auto [at, added] = listedOn.emplace(name, number); !added) {
      throw std::runtime_error(
          fmt::format("{}:{}: {} is listed already, on line {}", path, number, name, at->second));
    }
    Expectation e;
    e.pass = verdict == "pass";
    e.notCheckpointed = verdict == "not-checkpointed";
    e.sometimes = verdict == "sometimes";
    // With nothing after the verdict the reason stays empty, which the checks below count on.
    std::getline(words >> std::ws, e.reason);
    if (e.pass && !e.reason.empty() && e.reason[0] == '/')
      throw std::runtime_error(
          fmt::format("{}:{}: a pattern is for a failure or a verdict of not checkpointed", path, number));
    // The reason is passed as the text to shorten as well as inside e; readPattern writes only the
    // pattern and matcher through e, so the two do not clash. Afterwards the reason holds just the
    // words behind the pattern, and a pattern alone leaves it empty.
    if (std::string why = e.pass ? "" : readPattern(e.reason, e); !why.empty())
      throw std::runtime_error(fmt::format("{}:{}: {}", path, number, why));
    if (e.sometimes && e.pattern.empty())
      throw std::runtime_error(fmt::format(
          "{}:{}: a failure at some moments needs the /PATTERN/ its reason matches", path, number));
    if (!e.pass && e.reason.empty()) {
      throw std::runtime_error(fmt::format("{}:{}: a known {} needs its reason", path, number,
                                           e.notCheckpointed ? "verdict of not checkpointed" : "failure"));
    }
    expected[name] = e;
  }
  return expected;
}

KnownFailures knownFailuresOf(const Expectations& expected) {
  KnownFailures known;
  for (const auto& [name, e] : expected) {
    // Entries marked "sometimes" have pass false as well, so they count as known failures here.
    if (!e.pass && !e.notCheckpointed) known[name] = e.reason;
  }
  return known;
}

// Goes by the results, in their order: a listed guest that has no result is not mentioned.
std::vector<std::string> differences(const Expectations& expected, const std::vector<GuestResult>& results) {
  std::vector<std::string> found;
  for (const auto& r : results) {
    auto at = expected.find(r.name);
    // Where this is false the guest is listed, so the branches below that require it false may
    // dereference the entry.
    bool expectPass = at == expected.end() || at->second.pass;
    const VerdictKind kind = r.verdict;
    const bool passed = kind == VerdictKind::Pass;
    // Settled before the rest, because such an entry has pass false and a passing guest would
    // otherwise be reported as a difference.
    if (at != expected.end() && at->second.sometimes) {
      // Either way but another failure, and never a guest not checkpointed.
      if (kind == VerdictKind::NotCheckpointed)
        found.push_back(fmt::format("{} was not checkpointed, but is listed as failing at some moments ({})",
                                    r.name, listed(at->second)));
      else if (!passed && !matches(at->second, r.reason))
        found.push_back(fmt::format("{} failed another way than listed: {} (listed: {})", r.name, r.reason,
                                    listed(at->second)));
      continue;
    }
    bool expectNotCheckpointed = at != expected.end() && at->second.notCheckpointed;
    if (expectNotCheckpointed) {
      if (kind != VerdictKind::NotCheckpointed)
        found.push_back(fmt::format("{} {}, but is listed as not checkpointed ({})", r.name,
                                    passed ? "passed" : "failed: " + r.reason, listed(at->second)));
      else if (!matches(at->second, r.reason))
        found.push_back(fmt::format("{} was not checkpointed another way than listed: {} (listed: {})",
                                    r.name, r.reason, listed(at->second)));
    } else if (passed && !expectPass) {
      found.push_back(fmt::format("{} passed, but is listed as failing ({})", r.name, listed(at->second)));
    } else if (kind == VerdictKind::NotCheckpointed && !expectPass) {
      // Tested ahead of the pattern: a guest not checkpointed has not passed either, and a reason
      // that happened to match would hide it.
      found.push_back(
          fmt::format("{} was not checkpointed, but is listed as failing ({})", r.name, listed(at->second)));
    } else if (!passed && !expectPass && !matches(at->second, r.reason)) {
      found.push_back(fmt::format("{} failed another way than listed: {} (listed: {})", r.name, r.reason,
                                  listed(at->second)));
    } else if (!passed && expectPass) {
      // A guest expected to pass but not checkpointed ends up here too, and is worded as a
      // failure.
      found.push_back(fmt::format("{} failed, and is expected to pass: {}", r.name, r.reason));
    }
  }
  return found;
}

}  // namespace driver
