// A reading of a ledger: each process's own state, then what ties the processes' objects
// together (one open file description, one pipe, one socket pair), numbered within the
// reading, then the System V objects of their IPC namespace.
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>

#include "ledger/ledger.hpp"
#include "ledger/reading.hpp"
#include "process_peek.hpp"
#include "procfs.hpp"

namespace suite::ledger {

namespace {

using detail::ReadDescriptor;
using detail::ReadMapping;

std::int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The threads of `pid`, their pending signals not yet read; `tids` gets their ids here.
std::vector<Thread> readThreads(pid_t pid, std::vector<pid_t>& tids) {
  std::vector<Thread> threads;
  for (pid_t tid : proc::threads(pid)) {
    Thread thread;
    thread.key = proc::namespacePid(tid);
    thread.blocked = proc::signalSet(tid, "SigBlk").value_or(0);
    thread.call = peek::blockedIn(tid);
    if (thread.key == 0) continue;
    threads.push_back(thread);
    tids.push_back(tid);
  }
  return threads;
}

void readSignals(const ProcessRef& ref, ProcessState& state) {
  if (state.zombie) return;
  if (ref.traced == Traced::ByAnother) {
    state.unread.push_back("signal actions and timers: it is traced by another");
    return;
  }
  // Through the caller's trace, the thread it traces; else one that may be asked.
  const bool caller = ref.traced == Traced::ByCaller;
  const pid_t tid = caller ? ref.pid : proc::threadToAsk(ref.pid);
  std::string why = "no thread of it may be asked (each is in a call that swaps its mask)";
  if (tid != 0)
    state.signals = proc::signalsAndTimers(tid, caller ? proc::Tracing::Caller : proc::Tracing::None, &why);
  if (!state.signals) state.unread.push_back("signal actions and timers: " + why);
}

// What was read of one process, with the identities its objects are numbered by.
struct Read {
  pid_t pid = 0;
  std::vector<ReadDescriptor> descriptors;
  std::vector<ReadMapping> mappings;
};

// The state of one process; nullopt once it is gone.
std::optional<ProcessState> readProcess(const ProcessRef& ref, detail::UnixSockets& sockets, Read& read) {
  auto letter = proc::state(ref.pid);
  if (!letter) return std::nullopt;
  ProcessState state;
  state.key = ref.key;
  state.label = ref.label;
  state.main = ref.main;
  state.ownProgram = ref.ownProgram;
  // A zombie keeps nothing but its place in the tree.
  state.zombie = *letter == 'Z';
  if (state.zombie) return state;
  const std::string base = "/proc/" + std::to_string(ref.pid);
  state.program = detail::linkOf(base + "/exe");
  detail::stripDeleted(state.program);
  state.workdir = detail::linkOf(base + "/cwd");
  // The call each thread is in, before anything is asked through a thread (which
  // interrupts the call it is in).
  std::vector<pid_t> tids;
  state.threads = readThreads(ref.pid, tids);
  read.pid = ref.pid;
  read.descriptors = detail::readDescriptors(ref.pid, sockets, state.unread);
  read.mappings = detail::readMappings(ref.pid);
  readSignals(ref, state);
  // Time goes on while a tree is held still: the pending signals are read after the
  // timers, so that an alarm expiring between the two is read armed, or pending, or
  // both, and never neither.
  for (std::size_t i = 0; i < tids.size(); ++i)
    state.threads[i].pending = proc::signalSet(tids[i], "SigPnd").value_or(0);
  state.sharedPending = proc::signalSet(ref.pid, "ShdPnd").value_or(0);
  return state;
}

// Numbers the objects (files, pipes, sockets, terminal pairs) in the order they first
// appear, processes by key and descriptors by number before mappings; ties each socket to
// its peer where the peer is the guest's; numbers the open file descriptions, descriptors
// of one object compared with kcmp.
void numberObjects(std::vector<ProcessState>& processes, std::vector<Read>& reads) {
  std::map<std::string, int> objects;
  auto number = [&](const std::string& identity) {
    return objects.emplace(identity, static_cast<int>(objects.size())).first->second;
  };
  for (auto& read : reads) {
    for (auto& d : read.descriptors) d.descriptor.object = number(d.identity);
  }
  for (auto& read : reads) {
    for (auto& m : read.mappings) {
      if (!m.identity.empty()) m.mapping.object = number(m.identity);
    }
  }
  struct Member {
    pid_t pid;
    ReadDescriptor* descriptor;
  };
  std::map<int, std::vector<Member>> descriptions;  // first members of each, by object
  int next = 0;
  for (auto& read : reads) {
    for (auto& d : read.descriptors) {
      if (d.descriptor.socket && !d.peerIdentity.empty()) {
        if (auto peer = objects.find(d.peerIdentity); peer != objects.end()) {
          d.descriptor.socket->peer = SocketFacts::Peer::Guest;
          d.descriptor.socket->peerObject = peer->second;
        }
      }
      auto& known = descriptions[d.descriptor.object];
      auto same = std::find_if(known.begin(), known.end(), [&](const Member& m) {
        return peek::sameOpenFile(m.pid, m.descriptor->descriptor.fd, read.pid, d.descriptor.fd);
      });
      if (same != known.end()) {
        d.descriptor.description = same->descriptor->descriptor.description;
      } else {
        d.descriptor.description = next++;
        known.push_back({read.pid, &d});
      }
    }
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    for (auto& d : reads[i].descriptors) processes[i].descriptors.push_back(std::move(d.descriptor));
    for (auto& m : reads[i].mappings) processes[i].mappings.push_back(std::move(m.mapping));
  }
}

void readSystemV(const std::vector<ProcessRef>& refs, Ledger& ledger) {
  if (refs.empty() || detail::sharesNamespace(refs.front().pid, "ipc")) return;
  std::string why;
  ledger.systemV = detail::readSystemV(refs.front().pid, why);
  if (!ledger.systemV) ledger.unread.push_back("System V objects: " + why);
}

}  // namespace

Ledger read(const std::vector<ProcessRef>& processes) {
  Ledger ledger;
  ledger.takenAtNs = monotonicNow();
  std::vector<ProcessRef> refs = processes;
  std::sort(refs.begin(), refs.end(), [](const ProcessRef& a, const ProcessRef& b) { return a.key < b.key; });
  std::vector<Read> reads;
  if (!refs.empty()) {
    detail::UnixSockets sockets(refs.front().pid);
    for (const auto& ref : refs) {
      Read read;
      auto state = readProcess(ref, sockets, read);
      if (!state) {
        ledger.unread.push_back(ref.label + " (process " + std::to_string(ref.key) + ") was gone when read");
        continue;
      }
      ledger.processes.push_back(std::move(*state));
      reads.push_back(std::move(read));
    }
  }
  numberObjects(ledger.processes, reads);
  readSystemV(refs, ledger);
  ledger.readingNs = monotonicNow() - ledger.takenAtNs;
  return ledger;
}

}  // namespace suite::ledger
