// Checkpoint and restore of a guest's whole process tree with CRIU.
//
// A guest to be checkpointed is started with Options::restorable and Options::ownProc
// (criu's code inside the guest reads the guest's own /proc), its output on a file, a
// pipe or a terminal; its tree, from the namespace's init down, is dumped into an image
// directory (which ends it) and restored from there as a child of this process, with
// the kept pipes handed back so that output and reports keep flowing to the same Guest.
//
// In parts: finding criu and its variants (criu.cpp), the probe that proves it here
// (criu_probe.cpp), one criu command run (criu_run.cpp), dumps (criu_dump.cpp),
// restores (criu_restore.cpp), the background services (criu_services.cpp); what
// they share is in criu_detail.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest.hpp"
#include "platform.hpp"
#include "spawn.hpp"

namespace suite {

// How long criu may take: a dump or a restore that runs longer is killed (criu with
// every process it started) and fails.
struct CriuLimits {
  Duration run = 120s;   // a dump or a restore
  Duration probe = 10s;  // criu --version
  // Above 0: a dump or a restore whose log has not grown for this long has stalled (a
  // slow criu still writes to its log, a hung one does not) and is killed.
  Duration stall{0};
  // Set: a criu still running is killed and its dump or restore fails.
  const std::atomic<bool>* interrupt = nullptr;
};

struct CriuReadiness;

class Criu {
 public:
  // The criu to use: $SUITE_CRIU when it is set (and not empty), else a criu of version 4
  // or later on PATH, or the one scripts/provision-criu.sh built under the cache
  // directory. nullopt, with the reason in `why`, when there is none, or when the criu
  // $SUITE_CRIU names cannot be used: no other takes its place.
  static std::optional<Criu> find(std::string* why = nullptr, CriuLimits limits = {});
  // The criu at `path` (or of that name on PATH), if it is of version 4 or later.
  static std::optional<Criu> at(const std::string& path, std::string* why = nullptr, CriuLimits limits = {});

  const std::string& path() const { return path_; }
  const CriuLimits& limits() const { return limits_; }
  // The version its --version printed ("4.1.1"), for reports.
  const std::string& version() const { return version_; }
  // What every criu it starts has set in its environment, "NAME=value" each.
  const std::vector<std::string>& environment() const { return environment_; }

  // This criu on its path without hardware breakpoints, criu's own switch for machines
  // where they never fire: every criu it starts has kNoBreakpoints in its environment.
  Criu withoutBreakpoints() const;
  // criu's fault code for it, and the entry of its environment that sets the code
  // ("CRIU_FAULT=130").
  static constexpr int kNoBreakpointsCode = 130;
  static const std::string kNoBreakpoints;
  // This criu, its restores leaving the restored tree stopped (criu --leave-stopped,
  // every process in a group stop, the namespace's init too), for the caller to look at
  // it before any of it runs and then continue it.
  Criu leavingStopped() const;

  // The steps criu is run for, as a fault injected into it is aimed at them.
  enum class Step {
    Dump,     // a dump or a pre-dump
    Restore,  // a restore, a copy's and a lazy one's alike
    Service,  // a page-server or a lazy-pages beside them
    Check,    // criu check
  };
  // A fault injected into criu through its own switch (CRIU_FAULT=code), for the steps
  // it is aimed at. criu takes one code: for those steps it replaces any other the
  // environment has (kNoBreakpoints among them).
  struct Fault {
    int code = 0;
    bool dumps = false;
    bool restores = false;
    bool services = false;
    // Whether a criu run for `step` is under it.
    bool aimsAt(Step step) const {
      return (step == Step::Dump && dumps) || (step == Step::Restore && restores) ||
             (step == Step::Service && services);
    }
  };
  // This criu with `fault` injected from here on.
  Criu withFault(const Fault& fault) const;
  // What a criu run for `step` has set in its environment: environment(), with the
  // fault's code for the steps it is aimed at.
  std::vector<std::string> environmentFor(Step step) const;
  // Options of criu's own that every dump and pre-dump (`dump`) and every restore
  // (`restore`) it runs gets after the ones it sets itself, each one word
  // ("--tcp-established", "--ghost-limit=1M").
  struct ExtraOptions {
    std::vector<std::string> dump;
    std::vector<std::string> restore;
  };
  // This criu, its dumps and restores given `extra` as well.
  Criu withOptions(ExtraOptions extra) const;

  // Makes `options` those of a guest this class can dump and restore: its pipes kept on
  // this side, and a /proc of its own PID namespace (criu's code inside the guest reads
  // /proc/self, and a descriptor on /proc/self/maps is saved by its path there).
  static void prepare(Options& options);

  struct Result {
    bool ok = false;
    std::chrono::milliseconds took{0};
    // When !ok: the log's error lines, or what else went wrong ("criu dump did not
    // return within 120 s", "criu exited with status 1 and wrote no error to its log").
    std::string error;
    // A dump's or pre-dump's "Memory pages written" (criu's --display-stats), when told.
    std::optional<long> pagesWritten;
    // Killed because its log stopped growing (CriuLimits::stall).
    bool stalled = false;
  };

  // Saves the guest's tree into `images` (created if needed) and ends it.
  Result dump(Guest& guest, const std::filesystem::path& images) const;
  // Restores the tree saved in `images` and hands it back to `guest`.
  Result restore(Guest& guest, const std::filesystem::path& images) const;

  // Saves the guest's tree into `images` (created if needed) and leaves it running, as
  // it was: for a checkpoint the guest asked for and carries on from.
  Result dumpLeavingRunning(Guest& guest, const std::filesystem::path& images) const;
  // A descriptor of this process handed to the restored tree in place of what the image
  // names `name` ("pipe:[1234]"), as the guest's kept pipes are.
  struct Inherited {
    int fd;
    std::string name;
  };
  // As restore(), also handing each of `extra` to the restored tree.
  Result restore(Guest& guest, const std::filesystem::path& images,
                 const std::vector<Inherited>& extra) const;

  // A dump other than the plain one: the guest left running, memory changes tracked
  // for a later dump, pages only of what changed since an earlier image, pages sent to
  // a page server.
  struct DumpMode {
    bool leaveRunning = false;
    bool trackMem = false;
    // --prev-images-dir: the earlier image, relative to this one's directory ("../pre-1").
    std::string prevImages;
    // Above 0: the pages go to a page server on 127.0.0.1 at this port.
    int pageServerPort = 0;
    // Saved for copies restored beside the guest (restoreCopy()): its working directory,
    // a mount of its own (Options::workdirMount), is saved as an external mount, for a
    // copy to have its own in its place.
    bool forCopies = false;
    // Called once the dump is complete and before criu lets the tree go on (from its
    // post-dump action script), while every process of the tree is still stopped: for
    // what must be taken as it was at the dump (a copy of the working directory, the
    // output written up to it). criu waits for it within its run limit.
    std::function<void()> whileStopped;
  };
  Result dump(Guest& guest, const std::filesystem::path& images, const DumpMode& mode) const;
  // Saves the guest's memory into `images` while it runs on (criu pre-dump), with its
  // changes tracked from there; `prevImages` as in DumpMode.
  Result preDump(Guest& guest, const std::filesystem::path& images, const std::string& prevImages) const;
  // As restore() with extra, the pages brought back on demand by a `criu lazy-pages`
  // that serves `images` (see lazyPages()).
  Result restoreLazily(Guest& guest, const std::filesystem::path& images,
                       const std::vector<Inherited>& extra) const;

  // Restores the tree saved in `images` once more, beside the tree still running (saved
  // with DumpMode::leaveRunning and forCopies): `copy` (see Guest::copyOf) gets the
  // restored processes, in fresh PID, IPC and mount namespaces of their own, with
  // `workdir` bound where the working directory was, and, for a guest with terminals of
  // its own (Options::ownTerminals), a fresh devpts instance on /dev/pts, where the
  // terminal pairs of the tree come back under their indexes (the running tree holds
  // them in its own instance). Its log is restore-copy.log. A restore
  // that names `original`'s init as the copy's has restored no copy, and fails.
  Result restoreCopy(Guest& copy, const std::filesystem::path& images, const std::filesystem::path& workdir,
                     const Guest& original) const;

  // Whether this criu can dump and restore a process tree here: the helper program
  // criu-probe-tree (a parent and its child, both asleep) started as a guest, dumped and
  // restored with images and logs in `dir` (made if needed), each step killed once its
  // log has stalled for kProbeStall, the whole within the run limit; then both processes
  // must be there again, and the tree is killed.
  struct Probe {
    bool ok = false;
    std::chrono::milliseconds dump{0};
    std::chrono::milliseconds restore{0};
    std::string failure;          // when !ok: the step that failed, and how
    std::filesystem::path log;    // the log of the step that failed
    bool stalled = false;         // that step's log stopped growing
    bool waitingForTrap = false;  // its log ends waiting for a task to trap
    // criu found by itself that hardware breakpoints do not work here (and did without).
    bool breakpointsNoticed = false;
  };
  static constexpr Duration kProbeStall = 5s;
  Probe probe(const std::filesystem::path& dir) const;

  // How far the probe's failure may be got around.
  enum class Workaround {
    Auto,           // a dump that hangs waiting for a task to trap is probed again without
                    // hardware breakpoints, and that criu is taken if it passes
    Off,            // none: the probe's failure is the reason criu cannot be used
    NoBreakpoints,  // without hardware breakpoints from the start, unprobed
  };
  // Which criu to use here (see CriuReadiness), as the probe in `dir` and `how` decide;
  // `facts` (see examinePlatform) explain a failure.
  CriuReadiness ready(Workaround how, const std::filesystem::path& dir, const PlatformFacts& facts) const;

  // Empty when `criu check` passes, else what it said.
  std::string checkFailure() const;
  // Empty when the kernel tracks memory changes (criu check --feature mem_dirty_track),
  // else why not: pre-dumps and incremental snapshots need it.
  std::string memoryTrackingMissing() const;
  // Empty when criu finds userfaultfd for a tree of other processes (criu check
  // --feature uffd-noncoop), else why not: lazy pages need it.
  std::string lazyPagesMissing() const;

  // A criu that serves a dump or a restore from the background (page-server,
  // lazy-pages), within the run limit, killed with everything it started when stopped
  // or destroyed.
  class Service {
   public:
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();
    // Waits up to `within` for it to end by itself, then kills it; what it did.
    SpawnResult finish(Duration within);
    int port() const { return port_; }

   private:
    friend class Criu;
    Service() = default;
    std::atomic<bool> stop_{false};
    std::future<SpawnResult> run_;
    int port_ = 0;
  };
  // `criu page-server` on 127.0.0.1 at a free port, writing into `images`, once it
  // listens; nullptr, with the reason in `why`, when it does not start.
  std::unique_ptr<Service> pageServer(const std::filesystem::path& images, std::string* why) const;
  // `criu lazy-pages` serving the pages of `images`, once it is ready.
  std::unique_ptr<Service> lazyPages(const std::filesystem::path& images, std::string* why) const;

  // How criu names the terminal at `path` when it lies outside the saved tree
  // ("tty[8800:1a]"): the name --external and --inherit-fd take. Empty if it cannot be read.
  static std::string terminalName(const std::string& path);
  // The last `lines` lines of a criu log, for a verdict, one a line; empty when there is
  // no log. Empty lines and lines criu writes here without any fault (see errorLines in
  // criu_run.cpp) are left out.
  static std::string logTail(const std::filesystem::path& log, std::size_t lines = 5);

 private:
  // Empty when `criu check --feature FEATURE` passes, else what it said.
  std::string featureMissing(const std::string& feature) const;
  // Empty when `criu check ARGS...` passes, else "criu check ARGS...: " and its last words.
  std::string checkSays(const std::vector<std::string>& args) const;
  struct RestoreHow {
    bool lazy = false;
    // A copy's: bound in place of the working directory saved as external.
    std::filesystem::path workdir;
    std::string name = "restore";  // of the log and the pid file
    pid_t running = 0;             // the init of a tree still running, which is no restored one
  };
  Result restoreWith(Guest& guest, const std::filesystem::path& images, const std::vector<Inherited>& extra,
                     const RestoreHow& how) const;
  std::unique_ptr<Service> startService(const std::string& mode, std::vector<std::string> args,
                                        const std::filesystem::path& images, std::string* why) const;
  Criu(std::string path, CriuLimits limits, std::string version)
      : path_(std::move(path)), limits_(limits), version_(std::move(version)) {}
  std::string path_;
  CriuLimits limits_;
  std::string version_;
  std::vector<std::string> environment_;
  bool leaveStopped_ = false;
  std::optional<Fault> fault_;
  ExtraOptions extra_;
};

// Each criu run (a dump, pre-dump or restore, a page server or lazy-pages) is noted, as it is started,
// in kCriuCommandsFile of the directory its log is written to (its image directory): a
// line "# WHEN" (UTC, to the millisecond), then its command line for a POSIX shell, the
// environment criu is given first ("CRIU_FAULT=130 /usr/sbin/criu dump -t 4242 ..."), so
// that a checkpointer's developer can see every criu command a run made.
inline constexpr const char* kCriuCommandsFile = "criu-commands.txt";
void noteCriuCommand(const std::filesystem::path& dir, const std::vector<std::string>& env,
                     const std::vector<std::string>& argv);
// Now, as the notes write it: "2025-01-31T17:04:05.123Z".
std::string noteTime();

// The criu to use on this machine, and how it came to be chosen.
struct CriuReadiness {
  std::optional<Criu> criu;          // empty when none can be used here
  std::optional<Criu::Probe> probe;  // the probe that decided, where one ran
  // The way around a fault of this platform that criu runs with ("CRIU_FAULT=130"), or
  // empty for none.
  std::string workaround;
  std::string note;    // one line for the start of a run that says so, or empty
  std::string reason;  // when criu is empty: why, with the last lines of criu's log
};

}  // namespace suite
