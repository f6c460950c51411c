// A freezer cgroup of a guest's own: holds the guest's whole tree still, every thread of
// it at once, without a signal that the tree could see (a stop and a continue would show
// in its pending set, interrupt its sleeps and wake its parent's waits).
//
// The guest's init is moved in before it starts the guest, so every process of the tree
// is born inside; a checkpointer that restores the tree into the cgroups it was saved in
// (criu does) brings it back inside too. Freezing the cgroup stops the tree where it
// stands, in the kernel's refrigerator; a checkpointer can be handed it frozen (criu's
// --freeze-cgroup), so that what is read of the frozen tree is the very state it saves.
//
// The unified hierarchy's cgroup.freeze serves (cgroup v2, also mounted beside v1 on a
// hybrid machine): a task frozen there can still be killed, so a tree left frozen by a
// driver that died dies with its init, and a tracer can take it to a trace's stop as it
// is. cgroup v1's freezer cannot serve: its frozen tasks wait to be thawed even for
// SIGKILL. The cgroups are named
// checkpoint-guests/guest-PID-SALT-N after the process that made them, which holds a lock
// on each for as long as it lives; one left by a driver that was killed (its tree dies
// with it) is removed by the next process that makes one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"

namespace suite {

class Freezer {
 public:
  // A fresh cgroup of this process's; nullopt, with the reason in `why`, where no freezer
  // can be had here (no hierarchy mounted, or no right to make a cgroup in it).
  static std::optional<Freezer> make(std::string* why = nullptr);
  // The cgroups of ours that nobody holds any more (left by a driver that was killed).
  static std::vector<std::filesystem::path> leftBehind();
  // Why make() cannot give one here, or "" where it can; found once per process.
  static std::string unavailable();

  Freezer(Freezer&& other) noexcept;
  Freezer& operator=(Freezer&& other) noexcept;
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;
  ~Freezer();  // thaws and removes the cgroup (once its processes are gone)

  // The cgroup's directory, as criu's --freeze-cgroup takes it.
  const std::filesystem::path& path() const { return path_; }

  // Moves `pid` (a whole process) into the cgroup. Throws std::runtime_error when it
  // cannot.
  void add(pid_t pid) const;
  // The processes in the cgroup now, as this process's PID namespace sees them.
  std::vector<pid_t> processes() const;

  // Freezes the cgroup and waits up to `within` until every task of it is frozen; false,
  // with the cgroup thawed again, when they were not all frozen in time.
  bool freeze(std::chrono::milliseconds within) const;
  // Thaws the cgroup (a no-op on one that is not frozen).
  void thaw() const;
  // Whether the cgroup is frozen, every task of it.
  bool frozen() const;

 private:
  Freezer(std::filesystem::path path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  void remove() noexcept;

  std::filesystem::path path_;
  Fd lock_;  // held on the cgroup's directory: it is this process's
};

}  // namespace suite
