// The run as a whole: the namespaces it runs in, which end with it however it ends, and
// the one directory every temporary directory of it is made in.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "owned_dir.hpp"

namespace driver {

// Puts the rest of the driver run in a PID namespace (and mount namespace, with its own
// /proc) of its own, so that whatever the run starts ends with it however it ends: the
// kernel kills every process of a namespace when its pid 1 dies, processes re-parented
// out of reach included (a tree criu was restoring when it was killed waits for it for
// ever, as a child of nobody). The process that calls it stays outside and waits; the
// namespace's pid 1 is a small init that dies with it, reaps what is re-parented to it
// and passes SIGINT, SIGTERM and SIGHUP on to the run, its one child, which carries on
// from the call. Outside, it ends the process with the run's exit status (128 + the
// signal when the run was killed by one), through _exit: nothing can be forked there once
// the namespace has ended; in the run it returns nullopt. Where the namespaces cannot be
// had (without CAP_SYS_ADMIN) the run goes on as it is, and nullopt is returned. Call it
// while the process has one thread.
std::optional<int> enterRunNamespace();

// The one directory all temporary directories of a driver run are made in:
// $TMPDIR/guest-driver-PID-XXXXXX, holding each guest's run directory and the
// directories the harness makes for its guests. It is locked (flock) for as long as the
// driver lives, and claim() first removes every other such directory of this user whose
// lock it can take: the driver that made it is gone (killed, say) and cannot remove it
// itself. Removed when the RunRoot goes.
class RunRoot {
 public:
  // Sweeps, makes and locks the directory, and points TMPDIR at it, so that everything
  // this process and what it starts make in the temporary directory goes there. Call it
  // before any thread is started. Throws std::runtime_error when it cannot be made.
  static RunRoot claim();
  // claim(), or nullopt once it has said on standard error why it cannot.
  static std::optional<RunRoot> claimOrSay();
  RunRoot(RunRoot&& other) noexcept;
  RunRoot& operator=(RunRoot&&) = delete;
  ~RunRoot();

  const std::filesystem::path& path() const { return dir_.path(); }
  // The temporary directory it is in: where kept directories go.
  const std::filesystem::path& parent() const { return parent_; }
  // The directories removed because their drivers were gone.
  const std::vector<std::filesystem::path>& swept() const { return swept_; }

 private:
  RunRoot() = default;
  suite::OwnedDir dir_;
  std::filesystem::path parent_;
  std::vector<std::filesystem::path> swept_;
};

}  // namespace driver
