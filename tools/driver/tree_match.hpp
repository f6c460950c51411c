// The guest's process tree just before a checkpoint, matched against the tree its restore
// brought back. A checkpointer must restore the pids a process sees inside the guest's
// namespace: a process that comes back with another one (or a guest started afresh, which
// has new ones) is a finding, in words ("the child was 3, is now 7").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "judged_guest.hpp"
#include "judges/judge.hpp"

namespace driver {

// A live process of the guest by its place in the tree: its pid inside the guest's
// namespace and its parent's (0 when the parent is outside the guest).
struct Member {
  pid_t nspid = 0;
  pid_t parent = 0;
  bool main = false;
};

// The live processes of `facts` by their places in the tree. With `ended`, processes that
// have ended and are not reaped yet count too: restored, a process may end before its end
// is reported (a request client that hears it is a restart), and it came back all the same.
std::vector<Member> membersOf(const suite::judges::Facts& facts, bool ended = false);

// What `m` is in `tree` (the processes it is one of), as a reason names it: "the main
// process", "the child" (the main process's only one), "a child" or "a process".
std::string roleIn(const std::vector<Member>& tree, const Member& m);

// How the process ids of the tree changed between `before` a checkpoint and `after` the
// restore, in words; empty when every process came back with its own. With `onlyMain`,
// the other processes come and go by themselves and only the main one counts.
std::string pidChange(const std::vector<Member>& before, const std::vector<Member>& after, bool onlyMain);

// Where the guest's processes are gone but its program runs again in its namespace,
// outside its session: ", and its program runs anew as 9: the guest started afresh";
// else "".
std::string afresh(const suite::Guest& guest, const std::filesystem::path& program);

class ProcessTree {
 public:
  // The tree as it stands just before a checkpoint.
  void remember(const suite::judges::Facts& before) { members_ = membersOf(before); }
  // How the tree of `after` differs from the one remembered, in words ("" when each
  // process came back with its own pid). `mainEnded`: the main process's own end was
  // reported meanwhile (a guest that ends by itself, ending just as the checkpoint came),
  // so it did not change its pid: it ended. `onlyMain` as for pidChange.
  std::string changes(const suite::judges::Facts& after, bool mainEnded, bool onlyMain) const;
  // Right after restore `cycle` of `judged`'s guest: what is wrong with the tree it
  // brought back, in words ("" for nothing). Its processes must be there, after a moment
  // for them (or for the main process's end) to show, each with the pid it had; a
  // restart that brought nothing back fails at once. `withMain` as for
  // JudgedGuest::facts, `program` the guest's for afresh(), `stop` ends the wait.
  std::string matchRestored(int cycle, JudgedGuest& judged, bool withMain, bool onlyMain,
                            const std::filesystem::path& program, const std::atomic<bool>* stop) const;
  // Right after a dump of `judged`'s guest failed and left it running: what the failed
  // dump did to the tree, in words ("" for nothing). Each process must still be there
  // with its pid, and running again after a moment for the checkpointer to let go of it
  // ("the failed dump left the main process stopped", "the failed dump killed the child
  // (SIGKILL)"); one with a SIGSTOP pending is stopped, as a frozen tree holds a stop sent
  // into it till it is thawed. `withMain`, `onlyMain` and `stop` as for matchRestored.
  std::string matchLeftRunning(JudgedGuest& judged, bool withMain, bool onlyMain,
                               const std::atomic<bool>* stop) const;

 private:
  std::vector<Member> members_;
};

}  // namespace driver
