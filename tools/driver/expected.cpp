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
  auto fail = [&](const char* why) {
    throw std::runtime_error(fmt::format("cannot read {}: {}", path, why));
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail(strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

}  // namespace

Expectations readExpectations(const std::string& path) {
  std::istringstream in(readRegularFile(path));
  Expectations expected;
  std::map<std::string, int> listedOn;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name;
    std::string verdict;
    if (!(words >> name)) continue;
    if (!(words >> verdict) || (verdict != "pass" && verdict != "fail" && verdict != "not-checkpointed")) {
      throw std::runtime_error(fmt::format(
          "{}:{}: expected \"NAME pass\", \"NAME fail REASON\" or \"NAME not-checkpointed REASON\"", path,
          number));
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
    std::getline(words >> std::ws, e.reason);
    if (!e.pass && e.reason.empty()) {
      throw std::runtime_error(fmt::format("{}:{}: a known {} needs its reason", path, number,
                                           e.notCheckpointed ? "verdict of not checkpointed" : "failure"));
    }
    expected[name] = e;
  }
  return expected;
}

std::vector<std::string> differences(const Expectations& expected, const std::vector<GuestResult>& results) {
  std::vector<std::string> found;
  for (const auto& r : results) {
    auto at = expected.find(r.name);
    bool expectPass = at == expected.end() || at->second.pass;
    bool expectNotCheckpointed = at != expected.end() && at->second.notCheckpointed;
    if (expectNotCheckpointed) {
      if (!r.notCheckpointed)
        found.push_back(fmt::format("{} {}, but is listed as not checkpointed ({})", r.name,
                                    r.passed ? "passed" : "failed: " + r.reason, at->second.reason));
    } else if (r.passed && !expectPass) {
      found.push_back(fmt::format("{} passed, but is listed as failing ({})", r.name, at->second.reason));
    } else if (r.notCheckpointed && !expectPass) {
      found.push_back(
          fmt::format("{} was not checkpointed, but is listed as failing ({})", r.name, at->second.reason));
    } else if (!r.passed && expectPass) {
      found.push_back(fmt::format("{} failed, and is expected to pass: {}", r.name, r.reason));
    }
  }
  return found;
}

}  // namespace driver
