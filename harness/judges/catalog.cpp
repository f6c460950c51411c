#include "catalog.hpp"

#include <unistd.h>

#include "entries.hpp"

namespace suite::judges {

const std::vector<GuestEntry>& catalog() {
  // The driver lists, runs and reports the guests in this order.
  static const std::vector<GuestEntry> all = {
      tickSlowEntry(),        // tick.cpp
      tickFastEntry(),        // tick.cpp
      ptyEchoEntry(),         // pty_echo.cpp
      shmPingpongEntry(),     // shm_msgq_pingpong.cpp
      msgqPingpongEntry(),    // shm_msgq_pingpong.cpp
      mappedCounterEntry(),   // mapped_counter.cpp
      pairDrainEntry(),       // pair_drain.cpp
      pairRecordsEntry(),     // pair_records.cpp
      popenRelayEntry(),      // popen_relay.cpp
      mapsScanEntry(),        // maps_scan.cpp
      signalStormEntry(),     // signal_storm.cpp
      reexecSignalEntry(),    // reexec_signal.cpp
      sigchldGuardEntry(),    // sigchld_guard.cpp
      threadOwnStackEntry(),  // thread_own_stack.cpp
      atforkEchoEntry(),      // atfork_echo_thread.cpp
      atforkThreadEntry(),    // atfork_echo_thread.cpp
      ckptRequestEntry(),     // ckpt_request_libckpt_request.cpp
      libckptRequestEntry(),  // ckpt_request_libckpt_request.cpp
      libcellEntry(),         // libcell_libctor.cpp
      libctorEntry(),         // libcell_libctor.cpp
  };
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
