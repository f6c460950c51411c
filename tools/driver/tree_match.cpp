#include "tree_match.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <map>

#include "procfs.hpp"
#include "restore_watch.hpp"
#include "runs_program.hpp"
#include "signal_action.hpp"

namespace driver {

std::vector<Member> membersOf(const suite::judges::Facts& facts, bool ended) {
  std::map<pid_t, pid_t> inner;  // host pid to namespace pid
  for (const auto& p : facts.processes) inner[p.pid] = p.nspid;
  std::vector<Member> members;
  for (const auto& p : facts.processes) {
    if ((p.zombie && !ended) || p.nspid <= 0) continue;
    auto parent = inner.find(p.ppid);
    members.push_back({p.nspid, parent == inner.end() ? 0 : parent->second, p.main});
  }
  return members;
}

std::string roleIn(const std::vector<Member>& tree, const Member& m) {
  if (m.main) return "the main process";
  pid_t main = 0;
  for (const auto& t : tree) {
    if (t.main) main = t.nspid;
  }
  if (main == 0 || m.parent != main) return "a process";
  auto children = std::count_if(tree.begin(), tree.end(), [&](const Member& t) { return t.parent == main; });
  return children == 1 ? "the child" : "a child";
}

std::string pidChange(const std::vector<Member>& before, const std::vector<Member>& after, bool onlyMain) {
  auto has = [](const std::vector<Member>& in, pid_t nspid) {
    return std::any_of(in.begin(), in.end(), [&](const Member& m) { return m.nspid == nspid; });
  };
  pid_t mainBefore = 0;
  for (const auto& m : before) {
    if (m.main) mainBefore = m.nspid;
  }
  // The processes that are new after the restore, in the same places of the tree.
  std::vector<Member> fresh;
  for (const auto& m : after) {
    if (!has(before, m.nspid)) fresh.push_back(m);
  }
  auto freshRoot = [&]() -> pid_t {
    for (const auto& m : fresh) {
      if (m.parent == 0 || !has(after, m.parent)) return m.nspid;
    }
    return 0;
  };
  std::vector<std::string> changes;
  for (const auto& m : before) {
    if (has(after, m.nspid) || (onlyMain && !m.main)) continue;
    std::string role = roleIn(before, m);
    pid_t now = 0;
    if (m.main) {
      now = freshRoot();
    } else {
      for (const auto& f : fresh) {
        if (f.parent == m.parent || (!has(after, mainBefore) && f.parent != 0)) {
          now = f.nspid;
          break;
        }
      }
    }
    changes.push_back(now ? fmt::format("{} was {}, is now {}", role, m.nspid, now)
                          : fmt::format("{} ({}) was not restored", role, m.nspid));
  }
  std::string text;
  for (const auto& c : changes) text += (text.empty() ? "" : "; ") + c;
  if (!text.empty() && !has(after, mainBefore) && !fresh.empty()) text += ": the guest started afresh";
  return text;
}

std::string ProcessTree::changes(const suite::judges::Facts& after, bool mainEnded, bool onlyMain) const {
  std::vector<Member> before = members_;
  if (mainEnded) std::erase_if(before, [](const Member& m) { return m.main; });
  return pidChange(before, membersOf(after, true), onlyMain);
}

std::string afresh(const suite::Guest& guest, const std::filesystem::path& program) {
  if (program.empty()) return "";
  for (pid_t pid : guest.namespaceProcesses()) {
    if (runsProgram(pid, program))
      return fmt::format(", and its program runs anew as {}: the guest started afresh",
                         suite::proc::namespacePid(pid));
  }
  return "";
}

std::string ProcessTree::matchRestored(int cycle, JudgedGuest& judged, bool withMain, bool onlyMain,
                                       const std::filesystem::path& program,
                                       const std::atomic<bool>* stop) const {
  auto mainEnded = [](const suite::judges::Facts& facts) {
    return std::any_of(facts.ended.begin(), facts.ended.end(), [](const auto& e) { return e.main; });
  };
  // A restored guest that ends at once (a request client told it was restarted) is gone
  // before it is looked at: its main process's end, which the namespace's init reports a
  // moment later (longer on a loaded machine), says it ended rather than vanished.
  suite::judges::Facts after;
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    after = judged.facts(withMain);
    if (!after.processes.empty() || mainEnded(after) || std::chrono::steady_clock::now() >= settle ||
        (stop && *stop))
      break;
    judged.guest().readFor(std::chrono::milliseconds(20));
  }
  if (after.processes.empty()) {
    if (mainEnded(after)) return "";
    return RestoreWatch::allGone("restore", cycle) + afresh(judged.guest(), program);
  }
  std::string changed = changes(after, judged.guest().exitStatus().has_value(), onlyMain);
  if (changed.empty()) return "";
  return fmt::format("process ids changed at restore {}: {}", cycle, changed);
}

namespace {

// What became of a process of the tree remembered, as the facts now have it.
struct Fate {
  enum class How { Running, Stopped, Ended, Gone } how = How::Gone;
  std::optional<suite::ExitStatus> status;  // how it ended, where it is known
};

// Whether process `pid`, read in `state`, is stopped or bound to stop: a SIGSTOP is
// pending there. A frozen process takes no signal till it is thawed, so a stop sent into
// a tree frozen for its dump is only pending in it, and stays so after the thaw for as
// long as the process waits for a processor (long, on a loaded machine). The pending sets
// are read before the state again: a stop taken between the readings shows in the state.
bool stoppedOrStopping(pid_t pid, char state) {
  if (state == 'T' || state == 't') return true;
  for (const char* set : {"SigPnd", "ShdPnd"}) {
    auto pending = suite::proc::signalSet(pid, set);
    if (pending && suite::proc::contains(*pending, SIGSTOP)) return true;
  }
  auto now = suite::proc::state(pid);
  return now && (*now == 'T' || *now == 't');
}

Fate fateOf(const Member& m, const suite::judges::Facts& now) {
  for (const auto& p : now.processes) {
    if (p.nspid != m.nspid) continue;
    if (p.zombie) return {Fate::How::Ended, p.zombie};
    return {stoppedOrStopping(p.pid, p.state) ? Fate::How::Stopped : Fate::How::Running, std::nullopt};
  }
  for (const auto& e : now.ended) {
    if (e.nspid == m.nspid) return {Fate::How::Ended, e.status};
  }
  return {};
}

// What a failed dump did to the process of `role` that met `fate`, in words: "left the
// main process stopped", "killed the child (SIGKILL)", "ended the child (status 1)".
std::string harmDone(const std::string& role, const Fate& fate) {
  switch (fate.how) {
    case Fate::How::Running:
      return "";
    case Fate::How::Stopped:
      return "left " + role + " stopped";
    case Fate::How::Gone:
      return "left no trace of " + role;
    case Fate::How::Ended:
      break;
  }
  if (fate.status->signaled())
    return fmt::format("killed {} ({})", role, suite::proc::signalName(fate.status->signal()));
  return fmt::format("ended {} (status {})", role, fate.status->code());
}

}  // namespace

std::string ProcessTree::matchLeftRunning(JudgedGuest& judged, bool withMain, bool onlyMain,
                                          const std::atomic<bool>* stop) const {
  // The checkpointer lets go of the tree as it ends, though a process it stopped may take
  // a moment to show it runs again; a process that ended is not waited for. One with a
  // stop pending is stopped (see stoppedOrStopping): read as running before it takes the
  // stop, it would pass for one the dump left alone.
  std::vector<std::string> harmed;
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    suite::judges::Facts now = judged.facts(withMain);
    harmed.clear();
    bool onlyStopped = true;
    for (const auto& m : members_) {
      if (onlyMain && !m.main) continue;
      Fate fate = fateOf(m, now);
      onlyStopped = onlyStopped && (fate.how == Fate::How::Running || fate.how == Fate::How::Stopped);
      if (std::string harm = harmDone(roleIn(members_, m), fate); !harm.empty()) harmed.push_back(harm);
    }
    if (harmed.empty() || !onlyStopped || std::chrono::steady_clock::now() >= settle || (stop && *stop))
      break;
    judged.guest().readFor(std::chrono::milliseconds(20));
  }
  std::string text;
  for (const auto& harm : harmed) text += (text.empty() ? "the failed dump " : " and ") + harm;
  return text;
}

}  // namespace driver
