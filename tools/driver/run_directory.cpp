/*
 * Makes the temporary directory a guest runs in and, once the run has ended, keeps or deletes it.
 * make() builds the tree, and settle() later picks keep() or remove() from the verdict and the
 * configuration. No destructor deletes anything, so a directory that is never settled or removed
 * stays on disk. base_ follows the directory when it moves, so work() and images() stay right.
 */
#include "run_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "checkpointer.hpp"
#include "take_home.hpp"
#include "verdict.hpp"

namespace driver {

RunDirectory RunDirectory::make(const suite::judges::GuestEntry& entry) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("guest-driver-" + entry.name + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so from here pattern holds the real path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  RunDirectory dir(pattern, entry);
  try {
    std::filesystem::create_directories(dir.work());
    std::filesystem::create_directories(dir.images());
    for (const auto& file : entry.workFiles) std::ofstream(dir.work() / file).flush();
  } catch (...) {
    dir.remove();
    throw;
  }
  return dir;
}

std::filesystem::path RunDirectory::keep(const std::string& output, const std::string& errors,
                                         const std::string& verdict, const Files& files,
                                         const std::filesystem::path& into) {
  // base_ changes only once the move has succeeded; if moveOut throws, it still names the old
  // place.
  if (!into.empty()) base_ = moveOut(base_, into);
  std::ofstream(base_ / "output.txt") << output;
  std::ofstream(base_ / "errors.txt") << errors;
  std::ofstream(base_ / "verdict.txt") << verdict << "\n";
  for (const auto& [name, text] : files) std::ofstream(base_ / name) << text << "\n";
  return base_;
}

void RunDirectory::remove() {
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

void RunDirectory::settle(GuestResult& result, const RunConfig& config, const Files& files,
                          const RunContext* run) {
  // Kept by default (without --keep) is a guest the checkpointer failed unexpectedly: not
  // one that was not checkpointed, did not reach its state, failed as the run's expected
  // verdicts list, or whose run was interrupted.
  const bool interrupted = config.stop && *config.stop;
  const bool passed = result.passed();
  const bool expected = !passed && config.expectedFailure && config.expectedFailure(result);
  // A pass needs only config.keeps(true). A failure needs config.keeps(false) and also keepWhole,
  // keepAll, or a Fail verdict neither expected nor interrupted.
  const bool kept =
      config.keeps(passed) && (passed || config.keepWhole || config.keepAll ||
                               (result.verdict == VerdictKind::Fail && !expected && !interrupted));
  try {
    if (kept) {
      // Taken before keep(), which may change base_.
      const std::filesystem::path was = base_;
      keep(result.outputTail, result.errors, passed ? "pass" : result.reason, files, config.keepIn);
      result.kept = base_.string();
      writeTakeHome(base_, {.entry = *entry_, .result = result, .config = config, .run = run, .was = was},
                    !passed && !config.keepWhole);
    } else {
      remove();
    }
  } catch (...) {
    // A guest that had already failed keeps its own verdict and reason; the exception is dropped.
    if (passed) {
      result.verdict = VerdictKind::Fail;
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

std::filesystem::path moveOut(const std::filesystem::path& dir, const std::filesystem::path& into) {
  std::string name = dir.filename().string();
  // Cuts off the six characters mkdtemp filled in, so guest-driver-foo-a1B2c3 gives
  // guest-driver-foo- and then a fresh suffix. A name of six characters or fewer is kept whole,
  // with a dash added.
  std::string stem = name.size() > 6 ? name.substr(0, name.size() - 6) : name + "-";
  std::string pattern = (into / (stem + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  // Over the empty directory just made, which keeps the name taken.
  std::filesystem::rename(dir, pattern);
  return pattern;
}

}  // namespace driver
