#include "catalog.hpp"

#include <unistd.h>

#include "judges.hpp"

namespace suite::judges {

namespace {

// What popen-relay's working directory holds, and so what "ls *" lists every pass.
const std::vector<std::string> relayFiles = {"alpha", "beta", "gamma"};

// How often the request client's library is called in its host.
constexpr int libraryCalls = 3;

std::vector<GuestEntry> makeCatalog() {
  using namespace std::chrono_literals;
  std::vector<GuestEntry> c;
  auto add = [&](GuestEntry entry) { c.push_back(std::move(entry)); };
  add({.name = "tick-slow",
       .description = "a count in memory, printed and flushed every 2 seconds",
       .program = "tick-slow",
       .window = 7s,
       .minProgress = 3,
       .judge = tickSlowJudge});
  add({.name = "tick-fast",
       .description = "a count in memory, printed as fast as the output pipe takes it",
       .program = "tick-fast",
       .window = 3s,
       .minProgress = 100000,
       .judge = tickFastJudge});
  add({.name = "pty-echo",
       .description = "a pseudo-terminal pair, master in packet mode and non-blocking, echoing letters",
       .program = "pty-echo",
       .output = Output::Terminal,
       .window = 7s,
       .minProgress = 3,
       .judge = ptyEchoJudge});
  add({.name = "shm-pingpong",
       .description =
           "a System V shared-memory segment whose first cell a parent and child pass back and forth",
       .program = "shm-pingpong",
       .privateIpc = true,
       .window = 9s,
       .minProgress = 3,
       .judge = shmPingpongJudge});
  add({.name = "msgq-pingpong",
       .description = "a System V message queue carrying numbered requests and replies",
       .program = "msgq-pingpong",
       .privateIpc = true,
       .window = 7s,
       .minProgress = 3,
       .judge = msgqPingpongJudge});
  add({.name = "mapped-counter",
       .description = "shared mappings of an unlinked temporary file holding a counter",
       .program = "mapped-counter",
       .window = 9s,
       .minProgress = 3,
       .judge = mappedCounterJudge});
  add({.name = "pair-drain",
       .description = "a socket pair holding 256 queued bytes whose writer has closed every descriptor",
       .program = "pair-drain",
       .output = Output::Terminal,
       .window = 8s,
       .minProgress = 3,
       .judge = pairDrainJudge});
  add({.name = "pair-records",
       .description = "a socket pair carrying a stream of 32-byte records",
       .program = "pair-records",
       .output = Output::Terminal,
       .window = 8s,
       .minProgress = 3,
       .judge = pairRecordsJudge});
  add({.name = "popen-relay",
       .description = "popen pipes to two shell commands, with device descriptors open around them",
       .program = "popen-relay",
       .output = Output::Terminal,
       .workFiles = relayFiles,
       .window = 8s,
       .minProgress = 2,
       .judge = [] { return popenRelayJudge(relayFiles); }});
  add({.name = "maps-scan",
       .description = "one descriptor on /proc/self/maps, its offset shared by a parent and child",
       .program = "maps-scan",
       .window = 3s,
       .minProgress = 4,
       .judge = mapsScanJudge});
  add({.name = "signal-storm",
       .description =
           "handlers, handler flags and a blocked mask re-installed flat out, with a pending alarm",
       .program = "signal-storm",
       .output = Output::Terminal,
       .window = 4s,
       .minProgress = 4,
       .judge = signalStormJudge});
  add({.name = "reexec-signal",
       .description = "a parent re-executed through /proc/self/exe and its child, both signalling themselves",
       .program = "reexec-signal",
       .output = Output::Terminal,
       .window = 7s,
       .minProgress = 6,
       .judge = reexecSignalJudge});
  add({.name = "sigchld-guard",
       .description = "a SIGCHLD handler that must never run",
       .program = "sigchld-guard",
       .window = 3s,
       .minProgress = 4,
       .judge = sigchldGuardJudge});
  add({.name = "thread-own-stack",
       .description = "threads created and joined without end on one stack the program mapped",
       .program = "thread-own-stack",
       .window = 3s,
       .minProgress = 4,
       .judge = threadOwnStackJudge});
  add({.name = "atfork-echo",
       .description =
           "fork handlers registered by libatfork-echo's constructor; a counting child, a waiting parent",
       .program = "atfork-echo",
       .needs = {"libatfork-echo.so"},
       .output = Output::Terminal,
       .libraryPath = true,
       .window = 8s,
       .minProgress = 3,
       .judge = atforkEchoJudge});
  add({.name = "atfork-thread",
       .description = "as atfork-echo, with a thread started in the child by libatfork-thread's fork handler",
       .program = "atfork-thread",
       .needs = {"libatfork-thread.so"},
       .output = Output::Terminal,
       .libraryPath = true,
       .window = 8s,
       .minProgress = 3,
       .judge = atforkThreadJudge});
  add({.name = "ckpt-request",
       .description = "a process asking the checkpointer for a checkpoint through its weakly bound interface",
       .program = "ckpt-request",
       .output = Output::Terminal,
       .window = 10s,
       .minProgress = 1,
       .endsByItself = true,
       .judge = ckptRequestJudge});
  add({.name = "libckpt-request",
       .description = "libckpt-request's main, the same request flow, called three times by ckpt-host",
       .program = "ckpt-host",
       .helper = true,
       .args = {std::to_string(libraryCalls)},
       .needs = {"libckpt-request.so"},
       .output = Output::Terminal,
       .libraryPath = true,
       .window = 10s,
       .minProgress = libraryCalls,
       .endsByItself = true,
       .judge = [] { return libckptRequestJudge(libraryCalls); }});
  add({.name = "libcell",
       .description =
           "twin libraries libcell-a and libcell-b, each bumping its own cell, called by twin-host",
       .program = "twin-host",
       .helper = true,
       .args = {"cell"},
       .needs = {"libcell-a.so", "libcell-b.so"},
       .libraryPath = true,
       .window = 6s,
       .minProgress = 3,
       .judge = cellHostJudge});
  add({.name = "libctor",
       .description = "twin libraries libctor-a and libctor-b, announcing themselves through the shell",
       .program = "twin-host",
       .helper = true,
       .args = {"ctor"},
       .needs = {"libctor-a.so", "libctor-b.so"},
       .libraryPath = true,
       .window = 8s,
       .minProgress = 2,
       .judge = ctorHostJudge});
  return c;
}

}  // namespace

const std::vector<GuestEntry>& catalog() {
  static const std::vector<GuestEntry> all = makeCatalog();
  return all;
}

const GuestEntry* findGuest(std::string_view name) {
  for (const auto& entry : catalog()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string programPath(const GuestEntry& entry) {
  return (entry.helper ? helperBinary(entry.program) : suiteBinary(entry.program)).string();
}

bool isBuilt(const GuestEntry& entry) {
  if (access(programPath(entry).c_str(), X_OK) != 0) return false;
  for (const auto& lib : entry.needs) {
    if (access(suiteBinary(lib).c_str(), R_OK) != 0) return false;
  }
  return true;
}

bool soaks(const GuestEntry& entry) { return entry.soaks && !entry.endsByItself; }

Options optionsFor(const GuestEntry& entry, const std::filesystem::path& workdir) {
  Options options;
  options.args = entry.args;
  options.output = entry.output;
  options.privateIpc = entry.privateIpc;
  options.workdir = workdir;
  if (entry.libraryPath) options.env["LD_LIBRARY_PATH"] = guestDir().string();
  options.env["IS_CHILD"] = std::nullopt;  // reexec-signal sets it itself
  return options;
}

std::unique_ptr<Judge> makeJudge(std::string_view guest) {
  const GuestEntry* entry = findGuest(guest);
  return entry ? entry->judge() : nullptr;
}

}  // namespace suite::judges
