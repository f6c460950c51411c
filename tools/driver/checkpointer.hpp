// Checkpointer adapters: how the driver starts a guest under a checkpointer, has a
// running guest checkpointed, and has it restarted from its image. The adapters the
// driver knows are listed once, in adapters.cpp, each with its name, its help, its
// options and how it is made (see adapters.hpp):
//
//  none     runs the guest natively; takes no checkpoints (makeNone, below).
//  command  any checkpointer driven by three shell command templates
//           (command_checkpointer.hpp).
//  criu     CRIU 4 or later, found as suite::Criu finds it (criu_checkpointer.hpp).
//
// An adapter owns nothing beyond a run: the driver keeps the Guest, whose destructor
// kills the guest's whole namespace, and the run's directories.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "guest.hpp"
#include "judges/catalog.hpp"
#include "platform.hpp"

namespace driver {

// What one run of one guest gives an adapter to work with.
struct RunContext {
  RunContext(const suite::judges::GuestEntry& entry, std::filesystem::path workdir,
             std::filesystem::path images)
      : entry(entry), workdir(std::move(workdir)), images(std::move(images)) {}
  ~RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const suite::judges::GuestEntry& entry;
  std::filesystem::path workdir;  // the guest's working directory
  std::filesystem::path images;   // a directory for the checkpointer's image and logs
  // How long each checkpoint and restore took, where the adapter measures it.
  std::vector<std::chrono::milliseconds> dumpTimes;
  std::vector<std::chrono::milliseconds> restoreTimes;
  // Every command the adapter ran for the run (the command adapter's templates, as
  // expanded), noted as it starts: when (UTC, to the millisecond), for which step
  // ("launch", "checkpoint 2", "restart 2") and its words. Kept with a failing guest, for
  // the checkpointer's developer; criu's own are noted beside its logs (noteCriuCommand).
  struct Command {
    std::string when;
    std::string step;
    std::vector<std::string> words;
  };
  std::vector<Command> commands;
  void noteCommand(std::string step, std::vector<std::string> words);
  // What an adapter keeps for this run alone, released with it (the command adapter: the
  // guest's namespaces and channels; the criu adapter: the channel to the checkpointer
  // interface in the guest).
  struct State {
    virtual ~State() = default;
  };
  std::unique_ptr<State> state;
};

// What a checkpoint says of itself beyond its time, where the adapter knows: the pages
// its dump wrote and the pre-dumps before it (criu's); and, where the checkpoint held the
// guest's tree stopped and let it run on after (criu's leave-running), what the guest had
// written up to the checkpoint, read while it was stopped: the image does not hold what
// was still unread in its pipes, and a copy restored from it carries on after it. The
// runner's judges hear that before anything the guest wrote after.
struct CheckpointTaken {
  std::optional<long> pagesWritten;
  struct PreDump {
    std::chrono::milliseconds took{0};
    std::optional<long> pages;
  };
  std::vector<PreDump> preDumps;  // in order
  std::string output;             // read while the tree was stopped
  std::string errors;
  // Whether the checkpointer saved the tree in the very state it was handed over in,
  // frozen in its cgroup as the reading just before left it: then the restored tree is
  // compared with that reading as it is, nothing of the guest's progress allowed. False
  // where the tree may have run before the checkpointer had it (a pre-dump lets it go on;
  // criu's interrupt-only seize thaws it first), or where the adapter cannot tell.
  bool savedAsHanded = false;
};

// A checkpointer that cannot be used on this machine (criu not installed, say).
struct CheckpointerUnavailable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A checkpoint or restart that did not work; the reason is the guest's verdict.
struct CheckpointError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A checkpoint that failed as a fault injected into the checkpointer meant it to (criu's
// --fault, a fault of its dump): a failure of the checkpointer, not of the guest, which it
// must have left running as it was. No restart follows; the guest is judged on.
struct InjectedCheckpointFailure : CheckpointError {
  using CheckpointError::CheckpointError;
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

// A checkpointer as the reports name it, told by its adapter: its name, its version,
// where its program is and what it is part of, how it checkpoints and the fault injected
// into it, each in the words the reports print.
struct RunLabel {
  std::string name;     // "criu"
  std::string version;  // "4.1.1"; empty where it tells none
  // The program it runs and the release of the system that program is of ("Debian
  // GNU/Linux trixie"), for the platform line; empty where it runs none of its own.
  std::string path;
  std::string release;
  std::string mode;          // how it checkpoints ("dump"); empty where it has no modes
  bool modeNamed = false;    // whether the command line named the mode, not a default
  std::optional<int> fault;  // the fault injected into it, if any
  std::string faultWords;    // that fault as the reports name it ("fault 3 (dump pages)")
  std::string note;          // what the account of a kept run adds, where anything

  // "criu 4.1.1, mode dump, fault 3 (dump pages)", then the note.
  std::string text() const;
};

// What every adapter is made with.
struct AdapterSetup {
  // How long any process the adapter starts for a checkpoint or a restart may take (a
  // command, criu): then it is killed with everything it started and the cycle fails.
  std::chrono::milliseconds timeout{120000};
  // Once set (the driver is interrupted), a command or criu still running is killed at
  // once and the cycle fails as interrupted.
  const std::atomic<bool>* interrupt = nullptr;
  // The checkpoints each guest gets (criu's snapshot mode ends the guest at the last).
  int cycles = 1;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual std::string name() const = 0;
  // The checkpointer's own version, for reports; empty where there is none to tell
  // (none, and command, whose checkpointer is whatever its templates run).
  virtual std::string version() const { return ""; }
  // How the reports name it; by default its name and version alone.
  virtual RunLabel label() const { return {.name = name(), .version = version()}; }
  // Whether checkpoint() and restart() do anything (the `none` adapter does not).
  virtual bool checkpoints() const = 0;
  // Whether the driver draws checkpoint moments for this guest; false for a guest that
  // this checkpointer checkpoints when the guest asks for it.
  virtual bool drawsMoments(const suite::judges::GuestEntry&) const { return true; }
  // Starts the guest; throws std::runtime_error when it cannot be started.
  virtual suite::Guest launch(RunContext& run, suite::Options options) = 0;
  // Checkpoints the running guest. After it the old processes may be gone. Throws
  // CheckpointError when it fails, InjectedCheckpointFailure when it fails as the fault
  // injected into it meant it to.
  virtual CheckpointTaken checkpoint(RunContext& run, suite::Guest& guest, int cycle) = 0;
  // Brings the guest back from the image of the last checkpoint. The tree may come back
  // stopped (criu's does, for the runner to read its state before any of it runs); the
  // runner continues it (continueRestored, states.hpp).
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

// Runs the guest natively and takes no checkpoints.
std::unique_ptr<Checkpointer> makeNone();

}  // namespace driver
