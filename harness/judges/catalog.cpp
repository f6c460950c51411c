/*
 * Builds the guest table on first use from the ids in guests.def and answers questions about its
 * entries. The include turns each listed id into a call of its entry function, so the table keeps
 * the order of that list. Lookups by name hand out pointers into the table, and making a judge
 * goes through the same lookup.
 */
#include "catalog.hpp"

#include <unistd.h>

#include "entries.hpp"

namespace suite::judges {

const std::vector<GuestEntry>& catalog() {
  // Built once and const from then on, which keeps the pointers that findGuest returns valid
  // between calls.
  static const std::vector<GuestEntry> all = {
#define SUITE_GUEST(id) id##Entry(),
#include "guests.def"
#undef SUITE_GUEST
  };
  return all;
}

const std::vector<std::string>& checkpointStates() {
  static const std::vector<std::string> states = {"sleep", "read", "wait", "signal-handler", "fork-handler"};
  return states;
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
  // The program must be executable, but what it loads need only be readable.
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
  options.ownTerminals = entry.output == Output::Terminal || entry.opensTerminals;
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
