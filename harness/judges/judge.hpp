// Judges: each one reads a guest's output as it arrives, and the process facts that its
// guest is judged by, and says at any moment how far the guest has come and whether
// anything is wrong, with a reason a person understands.
//
// A judge is fed in the order things happen: standard output (feed), standard error
// (feedErrors), snapshots of the guest's processes (observe), a note when the guest has
// been restored from a checkpoint (restored), the ledger of its processes' kernel state
// read with the tree held still just before each checkpoint and right after each restore
// (inspect), and finish once the run is over, for the checks that only the end of a run
// can make ("the alarm never fired").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"
#include "ledger/ledger.hpp"

namespace suite::judges {

// Text for a reason: the piece quoted, with unprintable bytes escaped and long text cut.
std::string quote(std::string_view text, std::size_t limit = 100);

struct Verdict {
  bool ok = true;
  std::string reason;  // empty when ok

  static Verdict pass() { return {}; }
  static Verdict fail(std::string reason) { return {false, std::move(reason)}; }
};

// One live process of a guest, zombies included.
struct ProcessFacts {
  pid_t pid = 0;      // as the driver sees it
  pid_t nspid = 0;    // inside the guest's namespace
  pid_t ppid = 0;     // as the driver sees it; 0 when the parent is outside the namespace
  bool main = false;  // the process the guest was started as
  char state = '?';   // 'R', 'S', 'T', 'Z'...
  int threads = 1;
  std::optional<ExitStatus> zombie;  // a zombie's status, when it has ended unreaped
  std::uint64_t blocked = 0;         // SigBlk
  std::uint64_t caught = 0;          // SigCgt
  long cpuTicks = 0;                 // user and system time, in clock ticks
  long writes = 0;                   // write calls made (syscw of /proc/PID/io)
  long residentKiB = 0;
  int descriptors = 0;
  std::vector<std::string> environment;  // as the process was started, "NAME=value"
  // It runs the guest's own program: a launch's shell that has not yet become the guest,
  // or a command the guest started, does not, and a judge of the guest's own state may
  // pass it by. That a process runs the program it ran before a checkpoint is the ledger's
  // to compare (a restored process given another program fails the guest there).
  bool ownProgram = true;
};

// A process of the guest that has ended and been reaped.
struct EndedProcess {
  bool main = false;
  ExitStatus status;
  pid_t nspid = 0;  // inside the guest's namespace
};

struct Facts {
  std::vector<ProcessFacts> processes;  // the main process first, then in pid order
  std::vector<EndedProcess> ended;      // since the start, or since the last restore
};

// Reads the facts of `guest` now. Feed the judge the output read after this call before
// the facts, so that what a process wrote before it ended comes before its end. Orphans reaped before
// `orphansFrom` are left out, and so is the main process's end when `withMain` is false (after a restore the
// processes are new ones; what ended before belongs to the old life).
Facts collectFacts(Guest& guest, std::size_t orphansFrom = 0, bool withMain = true);

// The ends of a guest's processes among the orphans its init reaps, as a run judges them:
// only the end of a process once seen among the guest's counts, never one under the pid
// of a process of the guest alive now (an earlier holder of that pid, such as a
// checkpointer's helper during a restore), and none from before the last restart().
class OrphanEnds {
 public:
  // Adds to `facts`, read without orphans of their own (collectFacts with `orphansFrom`
  // past the end), the ends among `orphans` so far.
  void addTo(Facts& facts, const std::vector<Reaped>& orphans);
  // A restore: the orphans reaped so far, `reaped` of them, belong to the life before it.
  void restart(std::size_t reaped);

 private:
  std::set<pid_t> members_;  // every pid the guest's processes have had in its namespace
  std::size_t from_ = 0;
  std::size_t next_ = 0;  // the first orphan not yet looked at
  std::vector<EndedProcess> ended_;
};

// The facts of the main process alone, for guests whose other processes (commands,
// shells) come and go by design.
Facts mainOnly(const Facts& facts);

// The processes of a ledger that run the guest's own program, in its order: for a judge of
// what the guest's own processes hold (a launch's shell, or a command, holds its own).
std::vector<const ledger::ProcessState*> ownProcesses(const ledger::Ledger& ledger);

class Judge {
 public:
  virtual ~Judge() = default;

  // Standard output, in pieces of any size.
  virtual void feed(std::string_view bytes) = 0;
  // Standard error. The default keeps it: text there is a fault unless the judge
  // explains it (a failure report that comes with an end it already reports).
  virtual void feedErrors(std::string_view bytes);
  virtual void observe(const Facts& facts);
  // The guest has been restored from a checkpoint: what follows must carry on.
  virtual void restored();
  // The ledger of the guest's processes (every one, each marked as running the guest's
  // own program or not), read with its tree held still, after everything they wrote up to
  // then has been fed: for what the guest exists for and its output cannot show (which
  // descriptors a process holds in a pause, what a queue holds against the exchange so
  // far). The default looks at nothing.
  virtual void inspect(const ledger::Ledger& ledger);
  // The run is over.
  virtual void finish();

  Verdict verdict() const;
  // Progress items seen so far (lines, counts, exchanges, or for silent guests the
  // snapshots in which they were seen busy and whole).
  std::int64_t progress() const { return progress_; }
  // The guest's standard error so far.
  const std::string& errors() const { return errors_; }

 protected:
  // Records a fault; the first one is the verdict.
  void fault(std::string reason);
  bool faulted() const { return !reason_.empty(); }
  void advance(std::int64_t items = 1);
  // " after the restore" while nothing has been seen since the last restore.
  std::string afterRestore() const { return freshRestore_ ? " after the restore" : ""; }
  // A guest's start shows again after a restore (its start-up line, a count back at its
  // first value) when the checkpointer ran the program anew instead of restoring it.
  // ": the guest started afresh" when `backAtStart` and the guest has been restored, else
  // "": the end of a reason that names what went back.
  std::string startedAfresh(bool backAtStart) const {
    return backAtStart && restores_ > 0 ? ": the guest started afresh" : "";
  }
  // The reason for a start-up line seen again after a restore.
  static std::string startUpAgain(std::string_view line) {
    return "the start-up line " + quote(line) +
           " was printed again after the restore: the guest started afresh";
  }
  // The first line of standard error, for a reason: " (standard error: ...)".
  std::string errorNote() const;
  // Reports as a fault the first process that has ended, or has died unreaped. `main`
  // and `other` name the roles ("parent", "child"); a judge calls this where no process
  // may end.
  void faultOnEnd(const Facts& facts, std::string_view main, std::string_view other);
  // Standard error is part of the story for this guest; the judge reports it itself.
  void expectErrors() { errorsExpected_ = true; }
  int restores() const { return restores_; }

 private:
  std::int64_t progress_ = 0;
  std::string reason_;
  std::string errors_;
  bool errorsExpected_ = false;
  bool freshRestore_ = false;
  int restores_ = 0;
};

// Splits a stream into lines. A terminal turns each newline into a carriage return and a
// newline, so carriage returns at the end of a line are dropped.
class LineSplitter {
 public:
  // Calls `line(std::string_view)` for every whole line in `bytes` and what came before.
  template <typename F>
  void feed(std::string_view bytes, F&& line) {
    std::size_t from = 0;
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', from)) {
      std::string_view piece = bytes.substr(from, at - from);
      from = at + 1;
      if (!partial_.empty()) {
        partial_.append(piece);
        std::string whole = std::move(partial_);
        partial_.clear();
        line(trim(whole));
      } else {
        line(trim(piece));
      }
    }
    partial_.append(bytes.substr(from));
  }
  // The start of a line not yet ended.
  const std::string& partial() const { return partial_; }

 private:
  static std::string_view trim(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string partial_;
};

}  // namespace suite::judges
