// What the tests that run the built guest-driver share: a run of it as a guest, a scratch
// directory that is the driver's TMPDIR, what the driver left in it, a fixture that shows
// each run's transcript once when the test fails, and a skip where the build has no tools.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest.hpp"
#include "guest_test.hpp"
#include "owned_dir.hpp"

// Built with SUITE_BUILD_TOOLS=OFF there is no driver to test.
#define SKIP_WITHOUT_DRIVER() \
  if (std::string(DRIVER_BINARY).empty()) GTEST_SKIP() << "built without the tools"

namespace suite::test {

// A scratch directory of the test's own, removed with it.
// It is an owned directory: one left by a test that died is removed by the next that
// makes one of its stem.
struct Scratch {
  explicit Scratch(const std::string& stem = "driver-test") : dir(makeOwnedTempDir(stem)), path(dir.path()) {}
  OwnedDir dir;
  std::filesystem::path path;
};

// What a run of the driver printed, and how it ended (no status: not within its time).
struct DriverRun {
  std::optional<ExitStatus> status;
  std::string output;
  std::string errors;
  std::string transcript;
};

// How the driver is run: where its output goes, how long it may take, and changes to its
// environment.
struct DriverStart {
  Output output = Output::Pipe;
  Duration timeout = 60s;
  std::map<std::string, std::optional<std::string>> env = {};
};

// Starts the driver as a guest, so that nothing it starts outlives the test, with /proc of
// its own PID namespace (it reads /proc for the guests it starts) and `tmp` as its
// temporary directory, where its run directories and its guests' directories go.
inline Guest startDriver(std::vector<std::string> args, const std::filesystem::path& tmp,
                         DriverStart how = {}) {
  how.env["TMPDIR"] = tmp.string();
  return Guest::start(
      DRIVER_BINARY,
      {.args = std::move(args), .env = std::move(how.env), .output = how.output, .ownProc = true});
}

// Waits up to `timeout` for a started driver to end: what it printed and how it ended.
inline DriverRun finishDriver(Guest& driver, Duration timeout) {
  DriverRun run;
  run.status = driver.waitForExit(timeout);
  driver.readFor(50ms);
  run.output = driver.output();
  run.errors = driver.errors();
  run.transcript = driver.transcript();
  return run;
}

// Runs the driver (see startDriver) to its end.
inline DriverRun runDriver(std::vector<std::string> args, const std::filesystem::path& tmp,
                           DriverStart how = {}) {
  Duration timeout = how.timeout;
  auto driver = startDriver(std::move(args), tmp, std::move(how));
  return finishDriver(driver, timeout);
}

// A test that runs the driver: each driver it starts is kept, and when the test has failed
// each one's transcript (what it printed, how it ended) is printed once, as GuestTest does
// for guests. Assertions on a run need no transcript of their own.
class DriverTest : public GuestTest {
 protected:
  // Starts the driver as startDriver() does, kept until the test ends.
  Guest& startDriver(std::vector<std::string> args, const std::filesystem::path& tmp, DriverStart how = {}) {
    return watch(suite::test::startDriver(std::move(args), tmp, std::move(how)));
  }
  // Runs the driver to its end, as runDriver() does; whatever it left running is killed
  // at once, its transcript kept.
  DriverRun runDriver(std::vector<std::string> args, const std::filesystem::path& tmp, DriverStart how = {}) {
    Duration timeout = how.timeout;
    Guest& driver = startDriver(std::move(args), tmp, std::move(how));
    DriverRun run = finishDriver(driver, timeout);
    driver.kill();
    return run;
  }
};

template <typename Param>
class DriverTestWithParam : public DriverTest, public ::testing::WithParamInterface<Param> {};

// The names of what is in `dir`.
inline std::set<std::string> leftIn(const std::filesystem::path& dir) {
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  return left;
}

// `text` with every `key` in it replaced by `value` (the test's own paths in a template).
inline std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The whole of a file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace suite::test
