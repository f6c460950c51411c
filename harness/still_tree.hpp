// A guest's tree held still for a reading that must trace its processes (the ledger asks
// each one's signal actions and timers through a thread of it, see signal_action.hpp),
// without letting any of it run a single instruction of its own.
//
// The tree is frozen in its cgroup first. Every thread of it is then seized and
// interrupted: a frozen thread goes straight to the interrupt stop, which the kernel
// takes before the freezer's trap and before it delivers any signal (one that came while
// the tree was frozen stays pending, an alarm's included). The calling thread is then the
// tracer of all of them (proc::Tracing::Caller), and the cgroup is thawed for the calls
// the reading makes through the trace. Let go, the tree is frozen again before every
// thread is detached, so it stays exactly where it was read, frozen, for a checkpointer
// to take from the cgroup or for the caller to thaw; a thread seized in a group stop is
// waited for until it shows stopped again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "freezer.hpp"

namespace suite {

class StillTree {
 public:
  // Holds the tree of `processes`, all in `freezer`'s cgroup, as above, waiting up to
  // `within` for every thread to stop; nullopt, with the cgroup frozen and the reason in
  // `why`, where it could not (then no thread is left traced). A thread traced by another
  // tracer stays frozen and untraced.
  static std::optional<StillTree> hold(const Freezer& freezer, std::vector<pid_t> processes,
                                       std::chrono::milliseconds within, std::string* why = nullptr);
  // Whether the calling thread holds process `pid` so (its leader stopped under its trace).
  static bool holds(pid_t pid);

  StillTree(StillTree&& other) noexcept;
  StillTree& operator=(StillTree&&) = delete;
  StillTree(const StillTree&) = delete;
  StillTree& operator=(const StillTree&) = delete;
  ~StillTree();  // frozen again, every thread detached

 private:
  StillTree(const Freezer& freezer, std::vector<pid_t> seized)
      : freezer_(&freezer), seized_(std::move(seized)) {}
  void release() noexcept;

  const Freezer* freezer_ = nullptr;
  std::vector<pid_t> seized_;        // the threads this thread traces
  std::vector<pid_t> groupStopped_;  // those of them seized in a group stop
};

}  // namespace suite
