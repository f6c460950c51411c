/*
 * Makes a guest's directory, writes what its run left into it, and then moves or deletes it.
 * make() comes first, and settle() ends the run by calling keep() or remove(). They share base_,
 * which keep() repoints after moveOut(), so paths taken earlier from work() or images() no longer
 * hold. No destructor deletes the directory.
 */
#include "run_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "checkpointer.hpp"
#include "verdict.hpp"

namespace driver {

RunDirectory RunDirectory::make(const suite::judges::GuestEntry& entry) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("guest-driver-" + entry.name + "-XXXXXX")).string();
  // mkdtemp() replaces the six X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  RunDirectory dir(pattern);
  try {
    std::filesystem::create_directories(dir.work());
    std::filesystem::create_directories(dir.images());
    for (const auto& file : entry.workFiles) std::ofstream(dir.work() / file).flush();
  } catch (...) {
    // No caller has the object yet, so what was made so far must go here.
    dir.remove();
    throw;
  }
  return dir;
}

std::filesystem::path RunDirectory::keep(const std::string& output, const std::string& errors,
                                         const std::string& verdict, const Files& files,
                                         const std::filesystem::path& into) {
  std::ofstream(base_ / "output.txt") << output;
  std::ofstream(base_ / "errors.txt") << errors;
  std::ofstream(base_ / "verdict.txt") << verdict << "\n";
  for (const auto& [name, text] : files) std::ofstream(base_ / name) << text << "\n";
  // Moved last, so that the files written above go along; if moveOut() throws, base_ still names
  // the old place.
  if (!into.empty()) base_ = moveOut(base_, into);
  return base_;
}

void RunDirectory::remove() {
  // With an error code, remove_all() does not throw on file system errors, so make() can still
  // rethrow its first exception.
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

void RunDirectory::settle(GuestResult& result, const RunConfig& config, const Files& files) {
  try {
    if (config.keeps(result.passed)) {
      result.kept =
          keep(result.outputTail, result.errors, result.passed ? "pass" : result.reason, files, config.keepIn)
              .string();
    } else {
      remove();
    }
  } catch (...) {
    // A guest that already failed keeps its own reason.
    if (result.passed) {
      result.passed = false;
      result.reason = "driver error: " + base_.string() + ": " + whatOf(std::current_exception());
    }
  }
}

std::filesystem::path makeProbeDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "guest-driver-criu-probe-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw CheckpointerUnavailable("cannot make " + pattern + ": " + strerror(errno));
  return pattern;
}

// `into` must exist, on the same file system as `dir`, since rename() does not copy.
std::filesystem::path moveOut(const std::filesystem::path& dir, const std::filesystem::path& into) {
  std::string name = dir.filename().string();
  // The old random ending is cut: guest-driver-echo-a1B2c3 gives guest-driver-echo- and six new
  // characters. A name of six characters or fewer stays whole: run gives run-.
  std::string stem = name.size() > 6 ? name.substr(0, name.size() - 6) : name + "-";
  std::string pattern = (into / (stem + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  // Over the empty directory just made, which keeps the name taken.
  std::filesystem::rename(dir, pattern);
  return pattern;
}

}  // namespace driver
