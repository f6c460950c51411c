#include "still_tree.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "procfs.hpp"

namespace suite {

namespace {

using Clock = std::chrono::steady_clock;

// The leaders of the processes the calling thread holds.
thread_local std::set<pid_t> heldHere;

// Waits until `tid`, seized and interrupted, is in its interrupt stop: true; false when it
// ended meanwhile or the time is up (`*gone` says which). A signal that reaches it first
// is delivered as the kernel would have (the kernel takes the interrupt first, so none
// should). `*grouped` says whether the thread was in a group stop (SIGSTOP's, say): its
// interrupt stop reports the stop signal, where another's reports SIGTRAP.
bool awaitInterrupt(pid_t tid, Clock::time_point until, bool* gone, bool* grouped) {
  *gone = false;
  *grouped = false;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *gone = errno == ECHILD;
      return false;
    }
    if (got == tid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      *gone = true;
      return false;
    }
    if (got == tid && WIFSTOPPED(status)) {
      if ((status >> 16) == PTRACE_EVENT_STOP) {
        int sig = WSTOPSIG(status);
        *grouped = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
        return true;
      }
      if (ptrace(PTRACE_CONT, tid, nullptr, WSTOPSIG(status)) != 0) {
        *gone = errno == ESRCH;
        return false;
      }
      continue;
    }
    if (Clock::now() >= until) return false;
    poll(nullptr, 0, 1);
  }
}

constexpr unsigned long kExiting = 0x4;  // PF_EXITING, in the flags of /proc/TID/stat

// Why a frozen tree is not yet still.
enum class Unsettled {
  No,
  Waiting,  // a thread is in an uninterruptible wait
  Exiting,  // a thread is on its way out (the freezer leaves such a one be)
};

// The threads of `processes` and of every process in the cgroup (one forked since the
// caller listed its tree is there too), frozen; `*unsettled` says where the tree is not
// still yet, and `*which` the thread. A thread in an uninterruptible wait (a vfork's
// parent until its child, frozen before its exec, goes on) reaches no trace's stop until
// the wait ends, and neither the reading's trace nor a checkpointer's could hold it. A
// thread exiting is not frozen, and ends (or becomes a zombie) a moment later.
std::vector<pid_t> frozenThreads(const Freezer& freezer, std::vector<pid_t>* processes, Unsettled* unsettled,
                                 pid_t* which) {
  *unsettled = Unsettled::No;
  for (pid_t pid : freezer.processes()) {
    if (std::find(processes->begin(), processes->end(), pid) == processes->end()) processes->push_back(pid);
  }
  std::vector<pid_t> threads;
  for (pid_t pid : *processes) {
    for (pid_t tid : proc::threads(pid)) {
      auto state = proc::state(tid);
      if (!state || *state == 'Z' || *state == 'X') continue;
      if (*state == 'D') {
        *unsettled = Unsettled::Waiting;
        *which = tid;
        return {};
      }
      auto flags = proc::statField(tid, 9);
      if (flags && std::strtoul(flags->c_str(), nullptr, 10) & kExiting) {
        *unsettled = Unsettled::Exiting;
        *which = tid;
        return {};
      }
      threads.push_back(tid);
    }
  }
  return threads;
}

}  // namespace

std::optional<StillTree> StillTree::hold(const Freezer& freezer, std::vector<pid_t> processes,
                                         std::chrono::milliseconds within, std::string* why) {
  auto until = Clock::now() + within;
  // Frozen at a moment no thread is in an uninterruptible wait, nor exiting: the tree is
  // let go on a moment where one waits (a vfork midway), and waited for where one exits.
  std::vector<pid_t> threads;
  for (bool frozen = false;;) {
    if (!frozen && !freezer.freeze(within)) {
      if (why) *why = "the tree did not freeze within " + std::to_string(within.count()) + " ms";
      return std::nullopt;
    }
    frozen = true;
    Unsettled unsettled = Unsettled::No;
    pid_t which = 0;
    threads = frozenThreads(freezer, &processes, &unsettled, &which);
    if (unsettled == Unsettled::No) break;
    if (Clock::now() >= until) {
      if (why)
        *why = "thread " + std::to_string(which) + " of the tree stayed " +
               (unsettled == Unsettled::Waiting ? "in an uninterruptible wait" : "exiting");
      return std::nullopt;
    }
    if (unsettled == Unsettled::Waiting) {
      freezer.thaw();
      frozen = false;
    }
    poll(nullptr, 0, 1);
  }
  // A thread traced already (by another tracer) cannot be held by this trace, and would
  // run while the tree is thawed for the reading's calls: then the tree is left frozen,
  // and what needs the trace is not read.
  for (pid_t tid : threads) {
    auto tracer = proc::statusField(tid, "TracerPid");
    if (tracer && *tracer != "0") {
      if (why) *why = "thread " + std::to_string(tid) + " of the tree is traced by another";
      return std::nullopt;
    }
  }
  // A frozen thread goes to the trace's stop as it is, without running: the kernel takes
  // a trap of the tracer's before the freezer's (a stopped thread goes from its stop).
  std::vector<pid_t> seized;
  for (pid_t tid : threads) {
    // One that cannot be seized is gone, or a zombie.
    if (ptrace(PTRACE_SEIZE, tid, nullptr, 0) != 0) continue;
    seized.push_back(tid);
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  }
  StillTree still(freezer, std::move(seized));
  std::vector<pid_t> held;
  for (pid_t tid : still.seized_) {
    bool gone = false;
    bool grouped = false;
    if (awaitInterrupt(tid, until, &gone, &grouped)) {
      held.push_back(tid);
      if (grouped) still.groupStopped_.push_back(tid);
    } else if (!gone) {
      still.release();
      if (why) *why = "thread " + std::to_string(tid) + " did not stop in time";
      return std::nullopt;
    }
  }
  still.seized_ = std::move(held);
  // Every thread stops in the trace now: thawed, for the calls a reading makes through it
  // (a frozen thread would go back to the freezer's trap, not to the call); frozen again
  // before it is let go.
  freezer.thaw();
  for (pid_t pid : processes) {
    if (std::find(still.seized_.begin(), still.seized_.end(), pid) != still.seized_.end())
      heldHere.insert(pid);
  }
  return still;
}

bool StillTree::holds(pid_t pid) { return heldHere.count(pid) > 0; }

StillTree::StillTree(StillTree&& other) noexcept
    : freezer_(std::exchange(other.freezer_, nullptr)),
      seized_(std::exchange(other.seized_, {})),
      groupStopped_(std::exchange(other.groupStopped_, {})) {}

StillTree::~StillTree() { release(); }

void StillTree::release() noexcept {
  if (!freezer_) return;
  // Frozen in their stops, then let go: they stay where they were, frozen.
  freezer_->freeze(std::chrono::seconds(2));
  for (pid_t tid : seized_) {
    // One that has not reached its stop yet (seized, then given up on) is waited for a
    // moment: a tracee left traced would keep its end from its parent for ever.
    if (ptrace(PTRACE_DETACH, tid, nullptr, 0) != 0 && errno == ESRCH) {
      bool gone = false;
      bool grouped = false;
      if (awaitInterrupt(tid, Clock::now() + std::chrono::milliseconds(500), &gone, &grouped))
        ptrace(PTRACE_DETACH, tid, nullptr, 0);
    }
    heldHere.erase(tid);
  }
  // A thread seized in a group stop is woken by its detach to go back into that stop,
  // and shows as running ('R') until it has had a processor to do so (long, on a loaded
  // machine): it is waited for, so that whoever reads the tree next reads it stopped,
  // as it was.
  auto until = Clock::now() + std::chrono::seconds(2);
  for (pid_t tid : groupStopped_) {
    for (;;) {
      auto state = proc::state(tid);
      if (!state || *state != 'R' || Clock::now() >= until) break;
      poll(nullptr, 0, 1);
    }
  }
  groupStopped_.clear();
  seized_.clear();
  freezer_ = nullptr;
}

}  // namespace suite
