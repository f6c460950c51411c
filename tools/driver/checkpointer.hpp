// Checkpointer adapters: how the driver starts a guest under a checkpointer, has a
// running guest checkpointed, and has it restarted from its image.
//
//  none     runs the guest natively; takes no checkpoints.
//  command  any checkpointer driven by three shell command templates (see CommandTemplates).
//  criu     CRIU 4 or later, found as suite::Criu finds it (see harness/criu.hpp).
//
// An adapter owns nothing beyond a run: the driver keeps the Guest, whose destructor
// kills the guest's whole namespace, and the run's directories.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "criu.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "platform.hpp"

namespace driver {

// What one run of one guest gives an adapter to work with.
struct RunContext {
  RunContext(const suite::judges::GuestEntry& entry, std::filesystem::path workdir,
             std::filesystem::path images)
      : entry(entry), workdir(std::move(workdir)), images(std::move(images)) {}
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const suite::judges::GuestEntry& entry;
  std::filesystem::path workdir;  // the guest's working directory
  std::filesystem::path images;   // a directory for the checkpointer's image and logs
  // Held by an adapter from the launch on, closed with the run: the guest's PID and IPC
  // namespaces, and its standard output and error.
  int pidNamespace = -1;
  int ipcNamespace = -1;
  int output = -1;
  int errors = -1;
  // How long each checkpoint and restore took, where the adapter measures it.
  std::vector<std::chrono::milliseconds> dumpTimes;
  std::vector<std::chrono::milliseconds> restoreTimes;
  // Per cycle, where the adapter knows them: the pages its dump wrote, and each pre-dump's
  // time and pages, in order.
  std::map<int, long> dumpPages;
  struct PreDump {
    std::chrono::milliseconds took{0};
    std::optional<long> pages;
  };
  std::map<int, std::vector<PreDump>> preDumps;
  // Set by the runner: called by an adapter whose dump leaves the guest running, while
  // the dump holds the guest's tree stopped, to read what the guest wrote up to the dump
  // (the image does not hold what was still unread in its pipes, and a copy restored
  // from it carries on after it).
  std::function<void()> whileStopped;
  // What an adapter keeps for this run alone, released with it (the criu adapter: the
  // channel to the checkpointer interface in the guest).
  struct State {
    virtual ~State() = default;
  };
  std::unique_ptr<State> state;
};

// A checkpointer that cannot be used on this machine (criu not installed, say).
struct CheckpointerUnavailable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A checkpoint or restart that did not work; the reason is the guest's verdict.
struct CheckpointError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What an adapter proved on this machine before any guest ran (criu: that it can dump
// and restore a small process tree here), for the reports.
struct Preflight {
  // The way around a fault of this platform the checkpointer runs with
  // ("CRIU_FAULT=130"); empty for none.
  std::string workaround;
  std::string note;  // one line for the start of the run, or empty
  // How long the proof's checkpoint and restore took, where it took one.
  std::optional<std::chrono::milliseconds> dump;
  std::optional<std::chrono::milliseconds> restore;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual std::string name() const = 0;
  // The checkpointer's own version, for reports; empty where there is none to tell
  // (none, and command, whose checkpointer is whatever its templates run).
  virtual std::string version() const { return ""; }
  // How it checkpoints, for reports (criu's --mode); empty where it has no modes.
  virtual std::string mode() const { return ""; }
  // Whether checkpoint() and restart() do anything (the `none` adapter does not).
  virtual bool checkpoints() const = 0;
  // Whether the driver draws checkpoint moments for this guest; false for a guest that
  // this checkpointer checkpoints when the guest asks for it.
  virtual bool drawsMoments(const suite::judges::GuestEntry&) const { return true; }
  // Starts the guest; throws std::runtime_error when it cannot be started.
  virtual suite::Guest launch(RunContext& run, suite::Options options) = 0;
  // Checkpoints the running guest. After it the old processes may be gone.
  virtual void checkpoint(RunContext& run, suite::Guest& guest, int cycle) = 0;
  // Brings the guest back from the image of the last checkpoint.
  virtual void restart(RunContext& run, suite::Guest& guest, int cycle) = 0;

  // For a guest that asks for checkpoints itself, through the checkpointer's interface:
  // answers what it has asked since the last call, and returns how many checkpoints were
  // taken for it (it carries on from each). The runner calls it often while the guest
  // runs; by default a guest asks nothing.
  virtual int serve(RunContext&, suite::Guest&) { return 0; }
  // Once such a guest has ended: restores it from the last checkpoint it asked for, with
  // its main process found again, and returns true; or returns false when there is none
  // left to restore. Restore `cycle` of the run.
  virtual bool restartRequested(RunContext&, suite::Guest&, int /*cycle*/) { return false; }

  // After checkpoint `cycle` left `guest` running: where the adapter restores the image
  // a second time, as a copy beside the guest (criu's leave-running), that copy, running
  // in fresh namespaces of its own with a copy of the working directory as it was at the
  // checkpoint; nullopt where it makes none. Throws CheckpointError when the copy cannot
  // be restored.
  virtual std::optional<suite::Guest> restoreCopy(RunContext&, const suite::Guest&, int /*cycle*/) {
    return std::nullopt;
  }
  // Whether it restores such a copy after each checkpoint it takes.
  virtual bool restoresCopies() const { return false; }

  // Called once before any guest runs: proves that the checkpointer works on this
  // machine, using `dir` (made, and removed after, by the caller), and takes a way
  // around a fault of the platform where it knows one; `facts` come from
  // suite::examinePlatform(). Throws CheckpointerUnavailable, with the reason, when it
  // cannot be used here. By default there is nothing to prove.
  virtual Preflight preflight(const std::filesystem::path& /*dir*/, const suite::PlatformFacts& /*facts*/) {
    return {};
  }
};

// The templates of the `command` adapter. Each is run with /bin/sh -c after these
// placeholders are replaced:
//   {guest}    the guest's command line, quoted for the shell (launch only, and needed there)
//   {pid}      the guest's main process (or its lowest-numbered process once that is gone)
//   {pids}     every process of the guest, separated by spaces
//   {images}   the run's image directory, {workdir} the guest's working directory
//   {cycle}    the number of the checkpoint, from 1
// {pid}, {pids} and {cycle} belong to the checkpoint and restart templates. The values
// come quoted for the shell: {images} bare is one word, and so is "{images}/x" or
// '{images}', since inside quotes a value is written escaped for them instead. A
// ${name} is the shell's and stays. makeCheckpointer refuses a template with a
// placeholder it does not have, and a launch template without {guest}.
// The checkpoint and restart commands run inside the guest's PID and IPC namespaces, in
// its working directory, so process ids are the namespace's own and whatever they start
// is killed with the guest. The checkpoint command's output goes to images/checkpoint-N.log;
// the restart command's standard output and error are the guest's own, so that restored
// processes can write where the guest wrote. A failing command's reason ends with the
// last of what it wrote: the checkpoint command's log, or what came on the guest's error
// channel while the restart command ran (the channel is not redirected for it, so that
// what it starts inherits the guest's own). Both must return (a restart command leaves
// the restored processes running); a non-zero status, or taking longer than `timeout`,
// fails the guest. A checkpointer that leaves the guest running after a dump is told to
// stop it in its checkpoint command, since the driver does not kill it in between.
struct CommandTemplates {
  std::string launch = "exec {guest}";
  std::string checkpoint;
  std::string restart;
  // How long any process an adapter starts for a checkpoint or a restart may take (the
  // commands, criu): then it is killed with everything it started and the cycle fails.
  std::chrono::milliseconds timeout{120000};
  // Once set (the driver is interrupted), a command or criu still running is killed at
  // once and the cycle fails as interrupted.
  const std::atomic<bool>* interrupt = nullptr;
};

std::unique_ptr<Checkpointer> makeNone();
std::unique_ptr<Checkpointer> makeCommand(CommandTemplates templates);
// Throws CheckpointerUnavailable when no usable criu is found.
std::unique_ptr<Checkpointer> makeCriu();
// The same, each criu run within `timeout` and killed once `interrupt` is set (its
// version probe within the shorter of `timeout` and 10 s).
std::unique_ptr<Checkpointer> makeCriu(std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt);
// How the criu adapter checkpoints (--mode):
//  dump           stops and dumps the tree, which ends it; restores it (the default)
//  pre-dump       first `preDumps` pre-dumps while the guest runs, each against the one
//                 before, then the dump against the last; restores it
//  snapshot       each cycle dumps leaving the guest running, memory tracked, against the
//                 cycle before; cycle `cycles` ends it and restores the end of the chain
//  leave-running  dumps leaving the guest running, which is judged on to its end, and
//                 restores each dump as a second copy beside it (restoreCopy)
//  page-server    the dump sends its pages to a criu page-server on 127.0.0.1, whose
//                 image directory the restore runs from
//  lazy-pages     the restore brings pages back on demand from a criu lazy-pages
// pre-dump and snapshot need a kernel that tracks memory changes; without it makeCriu
// throws CheckpointerUnavailable saying so.
// `workaround` says how far the preflight may get around a fault of the platform (see
// suite::Criu::ready).
struct CriuMode {
  std::string name = "dump";
  int preDumps = 2;
  int cycles = 1;
  suite::Criu::Workaround workaround = suite::Criu::Workaround::Auto;
};
// The names --platform-workaround takes, in the order of suite::Criu::Workaround.
const std::vector<std::string>& criuWorkarounds();
// Empty when `criu` can checkpoint in `mode` on this kernel, else why not.
std::string criuModeMissing(const suite::Criu& criu, const std::string& mode);
// The names --mode takes.
const std::vector<std::string>& criuModes();
std::unique_ptr<Checkpointer> makeCriu(std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt,
                                       const CriuMode& mode);
// By name; throws std::invalid_argument for an unknown checkpointer, and
// CheckpointerUnavailable for one that cannot be used here. The criu adapter takes the
// templates' timeout and interrupt too.
std::unique_ptr<Checkpointer> makeCheckpointer(const std::string& name, const CommandTemplates& templates);

}  // namespace driver
