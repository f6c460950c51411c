// Checkpoint and restore of a guest's whole process tree with CRIU.
//
// A guest to be checkpointed is started with Options::restorable and Options::ownProc
// (criu's code inside the guest reads the guest's own /proc), its output on a file, a
// pipe or a terminal; its tree, from the namespace's init down, is dumped into an image
// directory (which ends it) and restored from there as a child of this process, with
// the kept pipes handed back so that output and reports keep flowing to the same Guest.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "guest.hpp"

namespace suite {

class Criu {
 public:
  // The criu to use: $SUITE_CRIU, a criu of version 4 or later on PATH, or the one
  // scripts/provision-criu.sh built under the cache directory. nullopt, with the reason
  // in `why`, when there is none.
  static std::optional<Criu> find(std::string* why = nullptr);

  const std::string& path() const { return path_; }

  // Makes `options` those of a guest this class can dump and restore: its pipes kept on
  // this side, and a /proc of its own PID namespace (criu's code inside the guest reads
  // /proc/self, and a descriptor on /proc/self/maps is saved by its path there).
  static void prepare(Options& options);

  struct Result {
    bool ok = false;
    std::chrono::milliseconds took{0};
    std::string error;  // the log's error lines when !ok
  };

  // Saves the guest's tree into `images` (created if needed) and ends it.
  Result dump(Guest& guest, const std::filesystem::path& images) const;
  // Restores the tree saved in `images` and hands it back to `guest`.
  Result restore(Guest& guest, const std::filesystem::path& images) const;

 private:
  explicit Criu(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace suite
