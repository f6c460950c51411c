// Runs guests under a checkpointer adapter and judges them.
//
// One run of a guest: a fresh directory holds its working directory and the image
// directory; the guest starts through the adapter; its output and process facts go to its
// judge; at moments drawn at random within its window the adapter checkpoints and
// restarts it, and after each restore the guest must make progress again. The run ends
// at the end of its window (or when a guest that ends by itself has ended), or at the
// first fault. The guest's namespace is killed and the directory removed, unless the
// guest failed and keep is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"
#include "judges/catalog.hpp"
#include "judges/growth.hpp"
#include "owned_dir.hpp"

namespace driver {

struct RunConfig {
  int cycles = 1;  // checkpoint/restart cycles per guest, when the adapter checkpoints
  std::uint64_t seed = 0;
  int jobs = 1;
  bool keep = false;  // keep a failing guest's directory, output and errors
  // How long a restored guest may take to show progress again.
  std::chrono::milliseconds restoreGrace{15000};
  // Soak: run each looping guest this long instead of its window, and fail it when its
  // descriptors, threads, memory or zombies grow. Zero: no soak.
  std::chrono::milliseconds soak{0};
  // Set (from a signal handler) to end every run early, cleaning up as usual.
  const std::atomic<bool>* stop = nullptr;
  // Where a failing guest's directory is moved when it is kept (the run's directories
  // are made in the RunRoot); empty: it stays where it was made.
  std::filesystem::path keepIn;
  // The state each checkpoint is taken in (see states.hpp); "any": a random moment.
  std::string at = "any";
};

// Puts the rest of the driver run in a PID namespace (and mount namespace, with its own
// /proc) of its own, so that whatever the run starts ends with it however it ends: the
// kernel kills every process of a namespace when its pid 1 dies, processes re-parented
// out of reach included (a tree criu was restoring when it was killed waits for it for
// ever, as a child of nobody). The process that calls it stays outside and waits; the
// namespace's pid 1 is a small init that dies with it, reaps what is re-parented to it
// and passes SIGINT, SIGTERM and SIGHUP on to the run, its one child, which carries on
// from the call. Outside, it returns the run's exit status (128 + the signal when the
// run was killed by one); in the run it returns nullopt. Where the namespaces cannot be
// had (without CAP_SYS_ADMIN) the run goes on as it is, and nullopt is returned. Call it
// while the process has one thread.
std::optional<int> enterRunNamespace();

// The one directory all temporary directories of a driver run are made in:
// $TMPDIR/guest-driver-PID-XXXXXX, holding each guest's run directory and the
// directories the harness makes for its guests. It is locked (flock) for as long as the
// driver lives, and claim() first removes every other such directory of this user whose
// lock it can take: the driver that made it is gone (killed, say) and cannot remove it
// itself. Removed when the RunRoot goes.
class RunRoot {
 public:
  // Sweeps, makes and locks the directory, and points TMPDIR at it, so that everything
  // this process and what it starts make in the temporary directory goes there. Call it
  // before any thread is started. Throws std::runtime_error when it cannot be made.
  static RunRoot claim();
  RunRoot(RunRoot&& other) noexcept;
  RunRoot& operator=(RunRoot&&) = delete;
  ~RunRoot();

  const std::filesystem::path& path() const { return dir_.path(); }
  // The temporary directory it is in: where kept directories go.
  const std::filesystem::path& parent() const { return parent_; }
  // The directories removed because their drivers were gone.
  const std::vector<std::filesystem::path>& swept() const { return swept_; }

 private:
  RunRoot() = default;
  suite::OwnedDir dir_;
  std::filesystem::path parent_;
  std::vector<std::filesystem::path> swept_;
};

// Moves a kept run directory out of the run's root into `into`, under a fresh name of
// the same form; the path it has then.
std::filesystem::path moveOut(const std::filesystem::path& dir, const std::filesystem::path& into);

// One checkpoint of a guest: its cycle (from 1), when it began, in milliseconds from the
// start of the guest's run, and how long the checkpoint and the restart took (the
// adapter's own figure where it measures one, else the time the call took); a step that
// failed or was not reached has no time.
struct CheckpointRecord {
  int cycle = 0;
  double momentMs = 0;
  std::optional<double> dumpMs;
  std::optional<double> restoreMs;
  // Where it was aimed (run --at): the state, the role of the process held in it ("main
  // process", "child") and what it was in ("nanosleep"); empty for a random moment.
  std::string at;
  std::string process;
  std::string detail;
  std::optional<long> pagesWritten;  // by the dump, where the checkpointer says
  struct PreDump {
    double ms = 0;
    std::optional<long> pagesWritten;
  };
  std::vector<PreDump> preDumps;  // before the dump, in order (criu's pre-dump mode)
  // The second copy restored from this checkpoint beside the guest left running (criu's
  // leave-running), judged on its own to the end of the window: whether it was restored,
  // and whether it passed, or why not.
  struct Copy {
    bool restored = false;
    bool passed = false;
    std::string reason;
  };
  std::optional<Copy> copy;
};

struct GuestResult {
  std::string name;
  bool passed = false;
  std::string reason;  // why it failed
  // It passed its judge, but no checkpoint was taken of it although the checkpointer
  // takes checkpoints (it ended before the first moment): not a pass.
  bool notCheckpointed = false;
  // The state its checkpoints were aimed at ("any": a random moment), and whether the
  // guest never reached it within its window: not a pass either, the reason says why.
  std::string at = "any";
  bool notReached = false;
  std::int64_t progress = 0;
  std::int64_t minProgress = 0;
  int cycles = 0;  // checkpoint/restart cycles completed
  double seconds = 0;
  std::string kept;        // the directory kept for a failing guest
  std::string outputTail;  // the end of its standard output, for reports
  std::string errors;
  // Each cycle's checkpoint and restore, in milliseconds, where the adapter measures them.
  std::vector<double> dumpMs;
  std::vector<double> restoreMs;
  std::vector<CheckpointRecord> checkpoints;  // every checkpoint begun, in order
  // A soak's first and last figures, once the guest had made progress.
  std::optional<suite::judges::Resources> soakStart;
  std::optional<suite::judges::Resources> soakEnd;
  // How the checkpointer took its checkpoints (criu's --mode); empty where it has no modes.
  std::string mode;
  // For a failure that the run's expected verdicts list: what is lost, as they say.
  std::string known;
};

// Live progress of the guests running now, for the progress line.
struct Live {
  std::string name;
  std::int64_t progress = 0;
  std::int64_t minProgress = 0;
};

// Runs one guest. `rngSeed` draws its checkpoint moments; `onProgress` hears of each new
// progress figure, from the calling thread. Whatever goes wrong in the run (its
// directory cannot be made, the judge cannot be had, the launch, a checkpoint or reading
// the guest's processes throws) is the guest's failure reason, and the guest is killed
// and its directory cleaned up all the same.
GuestResult runGuest(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer,
                     const RunConfig& config, std::uint64_t rngSeed,
                     const std::function<void(std::int64_t)>& onProgress = {});

// The order runAll starts `guests` in: indices into `guests`, the longest expected run
// first (its window, or the soak's length, plus a guess for each cycle where the adapter
// `checkpoints`), guests expected to take as long in the order given.
std::vector<std::size_t> longestFirst(const std::vector<const suite::judges::GuestEntry*>& guests,
                                      bool checkpoints, const RunConfig& config);

// Runs the guests, `config.jobs` at a time on worker threads, the longest expected first
// (see longestFirst); results in the order given.
// An exception that escapes a guest's run anyway fails that guest ("driver error: ...")
// and the other runs go on. Guests not started because the run was stopped fail with
// "not run: interrupted".
//
// `onLive` is called about every 200 ms with the guests running, from the calling thread;
// `onDone` once a guest has run (not for one that was not started), from the worker that
// ran it. Both are called with the runner's lock held, so never at the same time as each
// other, and `onLive` is given exactly the guests started whose `onDone` has not come
// yet. They must return soon (every run's progress waits on that lock) and must not call
// back into the runner (runGuest, runAll). If either throws, neither is called again and no more
// guests are started; the runs under way go to their end and are cleaned up as usual,
// and runAll then throws that first exception from the calling thread.
//
// `states`, when given, holds one state per guest, the one its checkpoints are aimed at in
// place of `config.at`: a guest may come more than once, once per state.
std::vector<GuestResult> runAll(const std::vector<const suite::judges::GuestEntry*>& guests,
                                Checkpointer& checkpointer, const RunConfig& config,
                                const std::function<void(const std::vector<Live>&)>& onLive,
                                const std::function<void(const GuestResult&)>& onDone,
                                const std::vector<std::string>& states = {});

}  // namespace driver
