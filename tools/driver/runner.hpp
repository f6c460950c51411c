// Runs guests under a checkpointer adapter and judges them.
//
// One run of a guest: a fresh directory holds its working directory and the image
// directory; the guest starts through the adapter; its output and process facts go to its
// judge; at moments drawn at random within its window the adapter checkpoints and
// restarts it, and after each restore the guest must make progress again. The run ends
// at the end of its window (or when a guest that ends by itself has ended), or at the
// first fault. The guest's namespace is killed and the directory removed, unless the
// guest failed and keep is set, or keepAll is; a kept directory holds what is needed to
// look into the run and repeat it (take_home.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checkpointer.hpp"
#include "inspection.hpp"
#include "judges/catalog.hpp"
#include "judges/growth.hpp"
#include "result.hpp"

namespace driver {

struct GuestResult;

// How a run was asked for, for the script that repeats a kept guest's run (take_home.hpp):
// the driver, the options of `guest-driver run` that make a guest's run what it was
// (the checkpointer and its own options, the cycles, the limits), the environment the
// driver had that changes the run (SUITE_CRIU, CRIU_FAULT), and for the kept directory's
// account of the run, the checkpointer (with its version, mode and fault) and the
// platform, in words. Empty where the run is not made by the driver's command line.
struct Replay {
  std::filesystem::path driver;
  std::vector<std::string> options;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string checkpointer;
  std::string platform;
  std::string version;  // the driver's
  // Of a repeated run (--repeat N): N, and the run's seed each repetition's is drawn from.
  int repetitions = 0;
  std::uint64_t runSeed = 0;
};

struct RunConfig {
  int cycles = 1;  // checkpoint/restart cycles per guest, when the adapter checkpoints
  std::uint64_t seed = 0;
  int jobs = 1;
  // Keep a failing guest's directory, with its output, errors, ledgers, commands and a
  // script that repeats its run, and the images of its failing cycle only (the driver's
  // command line sets it unless --no-keep is given).
  bool keep = false;
  bool keepAll = false;  // keep every guest's, a passing one's too
  // Keep every cycle's images in a directory kept, not only the failing cycle's (--keep,
  // --keep-all).
  bool keepWhole = false;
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
  // Where each checkpoint is aimed: a state it is taken in (see states.hpp), or any moment.
  CheckpointAim at;
  // Makes the inspection of a guest's tree around each of its checkpoints (see
  // inspection.hpp): where not set, the ledger of its processes (LedgerInspection);
  // none where it makes none.
  std::function<std::unique_ptr<Inspection>(const suite::judges::GuestEntry&)> inspection;
  Replay replay;
  // Whether a guest's failure is one the run's expected verdicts list, as it came: such a
  // failure is understood already, and its directory is kept only with keepWhole or
  // keepAll. Not set: none is.
  std::function<bool(const GuestResult&)> expectedFailure;

  // Whether the directory of a guest that ended so (`passed` or not) may be kept: unless
  // keepWhole or keepAll, one that was not checkpointed, did not reach its state, failed
  // as expected or was interrupted is not (RunDirectory::settle).
  bool keeps(bool passed) const { return keepAll || ((keep || keepWhole) && !passed); }
};

// One checkpoint of a guest: its cycle (from 1), when it began by the wall clock, in
// milliseconds from the start of the guest's run (the pauses of its earlier checkpoints
// included), when it was due in the guest's own time (the moment drawn from the seed,
// which the same seed draws again; none for a checkpoint the guest asked for itself), and
// how long the checkpoint and the restart took (the adapter's own figure where it
// measures one, else the time the call took); a step that failed or was not reached has
// no time.
struct CheckpointRecord {
  int cycle = 0;
  double momentMs = 0;
  std::optional<double> drawnMs;
  std::optional<double> dumpMs;
  std::optional<double> restoreMs;
  // Where it was aimed (run --at): the state, the role of the process held in it ("main
  // process", "child") and what it was in ("nanosleep"); empty for a random moment.
  std::string at;
  std::string process;
  std::string detail;
  std::optional<long> pagesWritten;  // by the dump, where the checkpointer says
  // How long the inspection (the ledger) held the tree still just before the checkpoint
  // and right after the restore, stopping and continuing it included: what it adds to
  // the checkpoint's pause.
  std::optional<double> inspectBeforeMs;
  std::optional<double> inspectAfterMs;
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
  // Where the checkpoint failed as the fault injected into the checkpointer meant it to,
  // leaving the guest running: the checkpointer's failure, in its words. No restore
  // followed, and the guest was judged on.
  std::string failed;
};

struct GuestResult {
  std::string name;
  // What the run came to, as the runner decided it (a known failure once the expected
  // verdicts are heard: markKnown); every report takes it from here (verdictKind).
  VerdictKind verdict = VerdictKind::Fail;
  std::string reason;  // why it did not pass
  // Where its checkpoints were aimed: a state, or any moment.
  CheckpointAim at;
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
  // The fault injected into the checkpointer (criu's --fault code), if any.
  std::optional<int> fault;
  // For a failure that the run's expected verdicts list: what is lost, as they say.
  std::string known;
  // Of a run repeated (run --repeat N): which repetition this is, from 1 (0: the run was
  // not repeated), and the seed that repetition drew its moments from, in place of the
  // run's.
  int repetition = 0;
  std::optional<std::uint64_t> seed;

  bool passed() const { return verdict == VerdictKind::Pass; }
  // Marks a failure as one the expected verdicts list, losing `lost`; other kinds stay.
  void markKnown(std::string lost);
};

// The kind of `result` with the failures `known` lists heard too: a failure there (or
// marked known) is a known failure; any other kind is the runner's.
VerdictKind verdictKind(const GuestResult& result, const KnownFailures& known = {});

// Live progress of the guests running now, for the progress line.
struct Live {
  std::string name;
  std::int64_t progress = 0;
  std::int64_t minProgress = 0;
};

// The seed a guest's checkpoint moments are drawn from in a run of seed `runSeed`: the
// same guest, the same moments, on every build and whatever else the run holds.
std::uint64_t guestSeed(std::uint64_t runSeed, const std::string& name);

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
// place of `config.at`: a guest may come more than once, once per state. `seeds`, when
// given, holds one run seed per guest in place of `config.seed` (a repetition's), which
// its result then carries as its `seed`.
std::vector<GuestResult> runAll(const std::vector<const suite::judges::GuestEntry*>& guests,
                                Checkpointer& checkpointer, const RunConfig& config,
                                const std::function<void(const std::vector<Live>&)>& onLive,
                                const std::function<void(const GuestResult&)>& onDone,
                                const std::vector<CheckpointAim>& states = {},
                                const std::vector<std::uint64_t>& seeds = {});

}  // namespace driver
