// Where the built deliverables and helpers are: the build tree's, an installed suite's
// beside the program, or the directories the environment names (see guest.hpp).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "guest.hpp"

namespace suite {

namespace {

// Where an installed program finds the suite's directory `relative` (to its own
// directory: PREFIX/bin/guest-driver finds PREFIX/lib/checkpoint-guests/suite), if it is
// installed so; nothing for a program of the build tree, which has no such directory
// beside it.
std::optional<std::filesystem::path> installedDir(const char* relative) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto dir = (self.parent_path() / relative).lexically_normal();
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return dir;
}

// $variable where it is set; else the installed directory `relative` to the program,
// where it is installed; else the build tree's `built`.
std::filesystem::path suiteDir(const char* variable, const char* relative, const char* built) {
  if (const char* dir = std::getenv(variable)) return dir;
  if (auto installed = installedDir(relative)) return *installed;
  return built;
}

}  // namespace

std::filesystem::path guestDir() {
  return suiteDir("SUITE_GUEST_DIR", SUITE_GUEST_DIR_INSTALLED, SUITE_GUEST_DIR_DEFAULT);
}

std::filesystem::path helperDir() {
  return suiteDir("SUITE_HELPER_DIR", SUITE_HELPER_DIR_INSTALLED, SUITE_HELPER_DIR_DEFAULT);
}

std::filesystem::path suiteBinary(std::string_view name) { return guestDir() / name; }
std::filesystem::path helperBinary(std::string_view name) { return helperDir() / name; }

}  // namespace suite
