// A guest run's own directory, fresh for each run: the guest's working directory (with
// the empty files it expects) and the checkpointer's image directory. Removed after the
// run, or kept, for a guest that failed, with its output, errors and verdict beside them
// and what a checkpointer's developer needs to look into the run and repeat it
// (take_home.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "checkpointer.hpp"
#include "judges/catalog.hpp"
#include "runner.hpp"

namespace driver {

class RunDirectory {
 public:
  // Makes guest-driver-NAME-XXXXXX in the temporary directory, with work/ and images/.
  // Throws std::runtime_error (or std::filesystem::filesystem_error) when it cannot.
  static RunDirectory make(const suite::judges::GuestEntry& entry);

  std::filesystem::path work() const { return base_ / "work"; }
  std::filesystem::path images() const { return base_ / "images"; }

  // Files kept beside those: a name and its text each (the ledgers read of the guest).
  using Files = std::vector<std::pair<std::string, std::string>>;

  // Keeps it, moved into `into` unless that is empty, with the guest's output, errors and
  // verdict and `files` beside the working and image directories: the path it has then.
  // Throws when it cannot.
  std::filesystem::path keep(const std::string& output, const std::string& errors, const std::string& verdict,
                             const Files& files, const std::filesystem::path& into);
  // Removes it, as far as it can be.
  void remove();
  // The run is over: the directory is kept where `config` keeps one of that verdict
  // (moved into its keepIn, and named in `result`, with `files` and the account of the
  // run, `run` holding the commands its adapter ran, and for a failure, unless
  // config.keepWhole, only its failing cycle's images), else removed. Should keeping it
  // throw, a guest that passed fails with the exception.
  void settle(GuestResult& result, const RunConfig& config, const Files& files = {},
              const RunContext* run = nullptr);

 private:
  RunDirectory(std::filesystem::path base, const suite::judges::GuestEntry& entry)
      : base_(std::move(base)), entry_(&entry) {}
  std::filesystem::path base_;
  const suite::judges::GuestEntry* entry_;
};

// A fresh directory for the probe of a checkpointer before any guest runs, in the run's
// root (the temporary directory), named as a guest's run directory is. Throws
// CheckpointerUnavailable when it cannot be made: no checkpointer can be proved then.
std::filesystem::path makeProbeDirectory();

// Moves a kept run directory out of the run's root into `into`, under a fresh name of
// the same form; the path it has then.
std::filesystem::path moveOut(const std::filesystem::path& dir, const std::filesystem::path& into);

}  // namespace driver
