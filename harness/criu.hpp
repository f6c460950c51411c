// Checkpoint and restore of a guest's whole process tree with CRIU.
//
// A guest to be checkpointed is started with Options::restorable and Options::ownProc
// (criu's code inside the guest reads the guest's own /proc), its output on a file, a
// pipe or a terminal; its tree, from the namespace's init down, is dumped into an image
// directory (which ends it) and restored from there as a child of this process, with
// the kept pipes handed back so that output and reports keep flowing to the same Guest.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guest.hpp"

namespace suite {

// How long criu may take: a dump or a restore that runs longer is killed (criu with
// every process it started) and fails.
struct CriuLimits {
  Duration run = 120s;   // a dump or a restore
  Duration probe = 10s;  // criu --version
  // Set: a criu still running is killed and its dump or restore fails.
  const std::atomic<bool>* interrupt = nullptr;
};

class Criu {
 public:
  // The criu to use: $SUITE_CRIU when it is set (and not empty), else a criu of version 4
  // or later on PATH, or the one scripts/provision-criu.sh built under the cache
  // directory. nullopt, with the reason in `why`, when there is none, or when the criu
  // $SUITE_CRIU names cannot be used: no other takes its place.
  static std::optional<Criu> find(std::string* why = nullptr, CriuLimits limits = {});
  // The criu at `path` (or of that name on PATH), if it is of version 4 or later.
  static std::optional<Criu> at(const std::string& path, std::string* why = nullptr, CriuLimits limits = {});

  const std::string& path() const { return path_; }
  const CriuLimits& limits() const { return limits_; }
  // The version its --version printed ("4.1.1"), for reports.
  const std::string& version() const { return version_; }

  // Makes `options` those of a guest this class can dump and restore: its pipes kept on
  // this side, and a /proc of its own PID namespace (criu's code inside the guest reads
  // /proc/self, and a descriptor on /proc/self/maps is saved by its path there).
  static void prepare(Options& options);

  struct Result {
    bool ok = false;
    std::chrono::milliseconds took{0};
    // When !ok: the log's error lines, or what else went wrong ("criu dump did not
    // return within 120 s", "criu exited with status 1 and wrote no error to its log").
    std::string error;
  };

  // Saves the guest's tree into `images` (created if needed) and ends it.
  Result dump(Guest& guest, const std::filesystem::path& images) const;
  // Restores the tree saved in `images` and hands it back to `guest`.
  Result restore(Guest& guest, const std::filesystem::path& images) const;

  // Saves the guest's tree into `images` (created if needed) and leaves it running, as
  // it was: for a checkpoint the guest asked for and carries on from.
  Result dumpLeavingRunning(Guest& guest, const std::filesystem::path& images) const;
  // A descriptor of this process handed to the restored tree in place of what the image
  // names `name` ("pipe:[1234]"), as the guest's kept pipes are.
  struct Inherited {
    int fd;
    std::string name;
  };
  // As restore(), also handing each of `extra` to the restored tree.
  Result restore(Guest& guest, const std::filesystem::path& images,
                 const std::vector<Inherited>& extra) const;

  // How criu names the terminal at `path` when it lies outside the saved tree
  // ("tty[8800:1a]"): the name --external and --inherit-fd take. Empty if it cannot be read.
  static std::string terminalName(const std::string& path);
  // The last `lines` lines of a criu log, for a verdict; empty when there is no log.
  static std::string logTail(const std::filesystem::path& log, std::size_t lines = 5);

 private:
  Criu(std::string path, CriuLimits limits, std::string version)
      : path_(std::move(path)), limits_(limits), version_(std::move(version)) {}
  std::string path_;
  CriuLimits limits_;
  std::string version_;
};

}  // namespace suite
