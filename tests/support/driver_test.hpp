// What the tests that run the built guest-driver share: a scratch directory that is the
// driver's TMPDIR, what the driver left in it, and a skip where the build has no tools.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

// Built with SUITE_BUILD_TOOLS=OFF there is no driver to test.
#define SKIP_WITHOUT_DRIVER() \
  if (std::string(DRIVER_BINARY).empty()) GTEST_SKIP() << "built without the tools"

namespace suite::test {

// A scratch directory of the test's own, removed with it.
struct Scratch {
  explicit Scratch(const std::string& stem = "driver-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", pattern, {});
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path path;
};

// The names of what is in `dir`.
inline std::set<std::string> leftIn(const std::filesystem::path& dir) {
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  return left;
}

// The whole of a file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace suite::test
