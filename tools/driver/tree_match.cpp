#include "tree_match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "procfs.hpp"
#include "runs_program.hpp"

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

std::string pidChange(const std::vector<Member>& before, const std::vector<Member>& after, bool onlyMain) {
  auto has = [](const std::vector<Member>& in, pid_t nspid) {
    return std::any_of(in.begin(), in.end(), [&](const Member& m) { return m.nspid == nspid; });
  };
  pid_t mainBefore = 0;
  for (const auto& m : before) {
    if (m.main) mainBefore = m.nspid;
  }
  std::size_t childrenBefore = 0;
  for (const auto& m : before) childrenBefore += m.parent == mainBefore && mainBefore != 0;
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
    std::string role = m.main ? "the main process"
                       : m.parent == mainBefore && mainBefore != 0
                           ? (childrenBefore == 1 ? "the child" : "a child")
                           : "a process";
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
  suite::judges::Facts after;
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    after = judged.facts(withMain);
    if (!after.processes.empty() || mainEnded(after) || std::chrono::steady_clock::now() >= settle ||
        (stop && *stop))
      break;
    judged.guest().readFor(std::chrono::milliseconds(20));
  }
  if (after.processes.empty()) {
    if (mainEnded(after)) return "";
    return fmt::format("every process of the guest is gone after restore {}{}", cycle,
                       afresh(judged.guest(), program));
  }
  std::string changed = changes(after, judged.guest().exitStatus().has_value(), onlyMain);
  if (changed.empty()) return "";
  return fmt::format("process ids changed at restore {}: {}", cycle, changed);
}

}  // namespace driver
