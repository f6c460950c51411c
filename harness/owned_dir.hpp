// Temporary directories that say whether their owner is still there.
//
// A process that dies without cleaning up (killed, aborted, timed out) leaves its
// temporary directories behind, and with them whatever its guests wrote there. An owned
// directory is named STEM-PID-XXXXXX after the process that made it and is locked
// (flock) for as long as it is held; the kernel drops the lock with the last descriptor
// on it however its owner ends, so a directory whose lock can be taken belongs to nobody
// and may be removed. sweepOwnedDirs does that for one stem; makeOwnedTempDir does it
// once per process before it makes its first directory of a stem.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "fd.hpp"

namespace suite {

class OwnedDir {
 public:
  // Makes and locks a fresh directory `parent`/STEM-OWNER-XXXXXX, mode 0700. Throws
  // std::runtime_error when it cannot.
  static OwnedDir make(const std::filesystem::path& parent, std::string_view stem, pid_t owner = getpid());

  OwnedDir() = default;
  OwnedDir(OwnedDir&& other) noexcept;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Removes the directory with everything in it and gives up its lock. Safe to call more
  // than once.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  Fd lock_;
};

// Removes every directory STEM-PID-XXXXXX in `parent` that belongs to this user and that
// no process holds: its owner is gone. Returns the directories removed.
std::vector<std::filesystem::path> sweepOwnedDirs(const std::filesystem::path& parent, std::string_view stem);

// An owned directory in the temporary directory ($TMPDIR, else /tmp). The first one of
// `stem` that this process makes in a temporary directory first sweeps it of those whose
// owners are gone.
OwnedDir makeOwnedTempDir(std::string_view stem);

}  // namespace suite
