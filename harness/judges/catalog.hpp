// The guests a driver can run: for each one, how it is started, what it needs, how long
// a native run is judged and how much progress that window must show, and its judge.
// The libraries run inside small host programs: libatfork-echo and libatfork-thread in
// their own programs, libckpt-request in ckpt-host, the twins in twin-host.
// Each guest's entry and judge are in the judge.cpp of its folder under guests/;
// guests/guests.def lists them, in order, once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"
#include "judge.hpp"
#include "ledger/ledger.hpp"

namespace suite::judges {

struct GuestEntry {
  std::string name;
  std::string description;  // one line: the state it sets up
  std::string program;      // a deliverable, or a helper when `helper` is set
  bool helper = false;
  std::vector<std::string> args;
  std::vector<std::string> needs;  // deliverables it loads, besides its program
  Output output = Output::Pipe;
  bool opensTerminals = false;         // opens terminal pairs of its own (/dev/ptmx)
  bool privateIpc = false;             // uses fixed System V keys
  bool libraryPath = false;            // the suite's libraries on the loader's search path
  std::vector<std::string> workFiles;  // empty files made in its working directory
  Duration window{};                   // how long a native run is watched
  std::int64_t minProgress = 1;        // progress the window must show
  bool endsByItself = false;           // judged by its end rather than by a window
  bool soaks = true;                   // run by a soak, unless it ends by itself (see soaks())
  std::function<std::unique_ptr<Judge>()> judge;
  // The states a checkpoint can be aimed at in it (guest-driver run --at), each one of
  // checkpointStates(): "sleep", "read", "wait", ... as seen in its processes' system
  // calls.
  std::vector<std::string> states;
  // What its own progress changes in the ledger of its processes between a reading just
  // before a checkpoint and one right after the restore (see ledger::Allowances); any
  // other difference is the restore's fault. A guest that starts short-lived processes
  // of its own (shell commands; `childrenComeAndGo`) must keep only its main process's
  // pid across a restore.
  ledger::Allowances ledger;
};

// Every state a checkpoint can be aimed at (guest-driver run --at; the driver says how
// it holds a guest in each), in the order the driver runs them: "sleep", "read", "wait",
// "signal-handler", "fork-handler".
const std::vector<std::string>& checkpointStates();

// Every guest, in the order the driver lists and reports them.
const std::vector<GuestEntry>& catalog();
const GuestEntry* findGuest(std::string_view name);
// The judge for a guest of the catalogue, or null for an unknown name.
std::unique_ptr<Judge> makeJudge(std::string_view guest);

// The program's path, and whether it and everything it needs are built.
std::string programPath(const GuestEntry& entry);
bool isBuilt(const GuestEntry& entry);

// Whether a soak runs `entry`: a guest that loops without end, and is not left out.
bool soaks(const GuestEntry& entry);

// The options a run of `entry` starts with: output, IPC namespace, loader path and the
// working directory `workdir` (made by the caller, holding entry.workFiles). A guest run
// on a terminal, or that opens terminal pairs of its own, gets a devpts instance of its
// own (Options::ownTerminals), its terminal made there.
Options optionsFor(const GuestEntry& entry, const std::filesystem::path& workdir);

}  // namespace suite::judges
