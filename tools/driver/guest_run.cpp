#include "guest_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <exception>

#include "ledger_inspection.hpp"
#include "procfs.hpp"
#include "runs_program.hpp"
#include "states.hpp"
#include "text.hpp"

namespace driver {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using suite::judges::Facts;

constexpr std::size_t tailSize = 64 * 1024;
constexpr auto factsEvery = 250ms;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool ended(const Facts& facts) { return facts.processes.empty() && !facts.ended.empty(); }

std::filesystem::path canonicalProgram(const suite::judges::GuestEntry& entry) {
  std::error_code error;
  return std::filesystem::canonical(suite::judges::programPath(entry), error);
}

// Keeps the end of a growing text: at most twice `tailSize`, cut back to `tailSize` (on
// a character boundary).
void keepTail(std::string& into, std::string_view piece) {
  into.append(piece);
  if (into.size() > 2 * tailSize) into.erase(0, into.size() - tailOf(into, tailSize).size());
}

// Runs a checkpoint or restart step: how long it took in milliseconds, as the adapter
// measured it in `measured` when it added a figure there, else as long as the call took.
template <typename Step>
double timed(const std::vector<std::chrono::milliseconds>& measured, Step step) {
  std::size_t before = measured.size();
  auto start = Clock::now();
  step();
  if (measured.size() > before) return static_cast<double>(measured.back().count());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whether `pid` is there and not on its way out: not a zombie, not exiting, no SIGKILL
// pending (a process killed a moment ago may not have begun to exit yet).
bool standing(pid_t pid) {
  auto state = suite::proc::state(pid);
  if (!state || *state == 'Z' || *state == 'X') return false;
  constexpr unsigned long exiting = 0x4;  // PF_EXITING in the flags of /proc/PID/stat
  auto flags = suite::proc::statField(pid, 9);
  if (!flags || (std::stoul(*flags) & exiting) != 0) return false;
  for (const char* set : {"SigPnd", "ShdPnd"}) {
    if (suite::proc::contains(suite::proc::signalSet(pid, set).value_or(0), SIGKILL)) return false;
  }
  return true;
}

}  // namespace

GuestRun::GuestRun(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer,
                   const RunConfig& config, std::uint64_t rngSeed,
                   const std::function<void(std::int64_t)>& onProgress)
    : entry_(entry),
      checkpointer_(checkpointer),
      config_(config),
      rngSeed_(rngSeed),
      onProgress_(onProgress),
      soak_(config.soak.count() > 0 && suite::judges::soaks(entry)),
      program_(canonicalProgram(entry)),
      hold_(config.at, program_, config.stop),
      restoreLimits_(RestoreWatch::limitsFor(entry, config.restoreGrace)),
      copies_(entry, checkpointer, config.cycles, restoreLimits_) {
  result_.name = entry.name;
  result_.minProgress = entry.minProgress;
  result_.at = config.at;
}

GuestResult GuestRun::run() {
  guarded([&] {
    start();
    while (watch()) {
      if (!checkpointAt()) break;
    }
    finish();
  });
  guarded([&] { kill(); });
  verdict();
  record();
  if (dir_) {
    const bool kept = config_.keeps(result_.passed()) && inspection_;
    dir_->settle(result_, config_, kept ? inspection_->kept() : RunDirectory::Files{},
                 run_ ? &*run_ : nullptr);
  }
  return std::move(result_);
}

// Runs `step`; what it throws is the driver's finding, in place of any noted before.
template <typename Step>
void GuestRun::guarded(Step step) {
  try {
    step();
  } catch (...) {
    found_.driverFault = whatOf(std::current_exception());
  }
}

// A fresh directory for the run, the guest's judge, and the launch: traced from its
// first instruction where the state asked for needs it.
void GuestRun::start() {
  dir_.emplace(RunDirectory::make(entry_));
  run_.emplace(entry_, dir_->work(), dir_->images());
  if (!entry_.judge) throw std::runtime_error("no judge for " + entry_.name);
  judge_ = entry_.judge();
  if (!judge_) throw std::runtime_error("no judge for " + entry_.name);
  inspection_ =
      config_.inspection ? config_.inspection(entry_) : std::make_unique<LedgerInspection>(entry_, program_);
  auto options = suite::judges::optionsFor(entry_, run_->workdir);
  // Held still for its readings in a freezer cgroup of its own, where one can be had.
  options.freezer = suite::Freezer::unavailable().empty();
  bool trace = hold_.tracesFromStart(entry_) && checkpointsDrawn();
  options.stopAtStart = trace;
  guest_.emplace(checkpointer_.launch(*run_, std::move(options)));
  judged_.emplace(
      *guest_, *judge_, [this](const JudgedGuest::Heard& h) { heard(h); }, [this](Facts& f) { admit(f); });
  schedule_.emplace(schedule());
  if (trace) found_.driverFault = hold_.startTracing(*guest_);
}

// Whether the adapter takes checkpoints of this guest at moments the driver draws.
bool GuestRun::checkpointsDrawn() const {
  return checkpointer_.checkpoints() && config_.cycles > 0 && checkpointer_.drawsMoments(entry_);
}

// The guest's window (or the soak's length) and its checkpoints' moments: drawn at
// random, or for a handler state all at once, the handler waited for from the start and
// after each restore for the next.
CheckpointSchedule GuestRun::schedule() const {
  auto window = soak_ ? config_.soak : std::chrono::duration_cast<std::chrono::milliseconds>(entry_.window);
  std::vector<Clock::duration> moments;
  if (checkpointsDrawn()) moments = CheckpointSchedule::drawMoments(config_.cycles, window, rngSeed_);
  if (hold_.handlerState()) std::fill(moments.begin(), moments.end(), Clock::duration{0});
  return CheckpointSchedule(started_, window, std::move(moments));
}

// Reads and judges the guest until its next checkpoint is due (true), or until the run
// is over (false): at the end of its window, once the last restore has been followed by
// progress; when a guest that ends by itself has ended; at the first fault.
bool GuestRun::watch() {
  bool due = false;
  auto lookOnce = [&] {
    if (!look()) return false;
    due = schedule_->due(Clock::now());
    return !due;
  };
  if (!lookOnce()) return due;
  RestoreWatch::untilCameBack([&] { return Clock::now() < schedule_->deadline(); },
                              [&] { return restoreWatch_.awaiting() || failedWatch_.awaiting(); }, lookOnce);
  return due;
}

// One look at the guest: its output as it arrives, its copies', the checkpoints it asks
// for, its facts every `factsEvery`, and the rule of its last restore. False once the
// run is over.
bool GuestRun::look() {
  guest_->readFor(20ms);
  pump();
  copies_.watch();
  serveRequests();
  std::optional<Facts> facts;
  if (Clock::now() >= nextFacts_) {
    facts = observe();
    nextFacts_ = Clock::now() + factsEvery;
    if (entry_.endsByItself && ended(*facts) && !restartRequested()) return false;
  }
  if (!judge_->verdict().ok) {
    judgedAt_ = Clock::now();
    return false;
  }
  if (!found_.driverFault.empty()) return false;
  if (stopped()) {
    found_.driverFault = "interrupted";
    return false;
  }
  if (judge_->progress() != shownProgress_) {
    shownProgress_ = judge_->progress();
    if (onProgress_) onProgress_(shownProgress_);
  }
  return cameBack(facts ? &*facts : nullptr);
}

// At a checkpoint's moment: the guest held in the state asked for, checkpointed and
// restarted, unless nothing of it is left. The window does not count the pause. False
// when the state was not reached: the run is over.
bool GuestRun::checkpointAt() {
  StateHold::Outcome held;
  if (hold_.aimed()) {
    held = hold_.hold(*judged_, *schedule_);
    found_.notReached = held.notReached;
    if (!held.fault.empty()) found_.driverFault = held.fault;
    if (!held.held) return held.notReached.empty();
  }
  // The tree as it stands just before the checkpoint, for the restore to match.
  Facts before = observe();
  if (!judge_->verdict().ok || before.processes.empty()) return true;
  tree_.remember(before);
  int cycle = result_.cycles + failedCheckpoints_ + 1;
  auto pause = Clock::now();
  auto& record = result_.checkpoints.emplace_back(
      CheckpointRecord{cycle, std::chrono::duration<double, std::milli>(pause - started_).count()});
  if (auto drawn = schedule_->lastDue())
    record.drawnMs = std::chrono::duration<double, std::milli>(*drawn).count();
  if (held.held) {
    record.at = config_.at.state();
    record.process = held.held->role;
    record.detail = held.held->detail;
  }
  switch (takeCheckpoint(record, cycle, held.held.has_value())) {
    case Taken::EndedMeanwhile:
      return true;
    case Taken::FailedAsInjected:
      schedule_->paused(pause);
      return true;
    case Taken::Saved:
      break;
  }
  restartAfter(record, cycle, held.held.has_value());
  schedule_->paused(pause);
  if (found_.driverFault.empty()) matchTree(cycle);
  return true;
}

// Checkpoint `cycle`, inspected just before, and the copy restored from it where the
// adapter makes one. EndedMeanwhile when the guest, one that ends by itself, ended during
// it: nothing was saved of it, and the cycle is not one. FailedAsInjected when it failed
// as the fault injected into the checkpointer meant it to: see leftRunning.
GuestRun::Taken GuestRun::takeCheckpoint(CheckpointRecord& record, int cycle, bool held) {
  // The tree frozen for the reading is handed to the checkpointer frozen, and thawed once
  // the checkpoint is over, whatever came of it (a tree the checkpoint left running).
  struct Thaw {
    const suite::Guest& guest;
    void operator()() const {
      if (const suite::Freezer* freezer = guest.freezer()) freezer->thaw();
    }
    ~Thaw() { (*this)(); }
  } thaw{*guest_};
  if (inspection_) record.inspectBeforeMs = timed({}, [&] { inspectBeforeCheckpoint(cycle, held); });
  const bool frozen = guest_->freezer() && guest_->freezer()->frozen();
  savedAsRead_ = false;
  CheckpointTaken taken;
  auto begun = Clock::now();
  try {
    record.dumpMs = timed(run_->dumpTimes, [&] { taken = checkpointer_.checkpoint(*run_, *guest_, cycle); });
    thaw();
  } catch (const InjectedCheckpointFailure& e) {
    record.dumpMs = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    leftRunning(record, cycle, held, e.what());
    return Taken::FailedAsInjected;
  } catch (const CheckpointError&) {
    thaw();
    if (!endedDuringCheckpoint()) throw;
    result_.checkpoints.pop_back();
    found_.endedInCheckpoint = cycle;
    return Taken::EndedMeanwhile;
  }
  // What the guest wrote up to a checkpoint that let it run on, heard before the copy
  // restored from it takes its judge, and before what came after.
  judged_->hear({std::move(taken.output), std::move(taken.errors)});
  savedAsRead_ = frozen && taken.savedAsHanded;
  copies_.restore(*run_, *guest_, cycle, held, savedAsRead_, inspection_.get());
  pump();
  record.pagesWritten = taken.pagesWritten;
  for (const auto& pre : taken.preDumps)
    record.preDumps.push_back({static_cast<double>(pre.took.count()), pre.pages});
  return Taken::Saved;
}

// Checkpoint `cycle` failed as the fault injected into the checkpointer meant it to: the
// failure is the checkpointer's, recorded with the checkpoint, and the guest must have been
// left as it was, its processes there and running (ProcessTree::matchLeftRunning), its
// state as the inspection before read it, and from now on making progress as after a
// restore. A tree held for the checkpoint goes on first, as it would after a restore.
void GuestRun::leftRunning(CheckpointRecord& record, int cycle, bool held, std::string failure) {
  record.failed = std::move(failure);
  ++failedCheckpoints_;
  if (held) continueAll(guest_->processes());
  // Read as the failed checkpoint left it, still frozen where it was handed over frozen
  // (thawed after): a tree let run first would be read wherever its next steps took it.
  std::string changed = inspectAfterFailedCheckpoint(cycle);
  if (const suite::Freezer* freezer = guest_->freezer()) freezer->thaw();
  pump();
  std::string harmed =
      tree_.matchLeftRunning(*judged_, withMain(), entry_.ledger.childrenComeAndGo, config_.stop);
  if (harmed.empty()) harmed = changed;
  if (!harmed.empty() && found_.driverFault.empty()) {
    found_.driverFault = fmt::format("{}, at checkpoint {}", harmed, cycle);
    // Found before the judge hears of it (a child killed, say): the harm is the reason.
    found_.driverFaultFirst = judge_->verdict().ok;
  }
  failedWatch_.restored(cycle, judge_->progress(), Clock::now());
}

// Whether a checkpoint failed only because the guest, one that ends by itself, ended
// while it was being taken (a dump of a process that exits under it fails): its main
// process exited, and its judge takes that end as it takes any. A guest killed, or one
// whose end the judge refuses, is the checkpointer's fault as before.
bool GuestRun::endedDuringCheckpoint() {
  if (!entry_.endsByItself) return false;
  // The main process's end reaches the init's reports a moment after it.
  guest_->waitUntil([&] { return guest_->exitStatus().has_value(); }, 500ms);
  auto status = guest_->exitStatus();
  if (!status || !status->exited()) return false;
  observe();
  return judge_->verdict().ok;
}

// The restart from checkpoint `cycle`: the main process found again by its pid inside
// the namespace (which a faithful restore keeps), whatever the adapter; the restored
// tree inspected, and continued (it comes back stopped where it was checkpointed stopped,
// or where the adapter restores it stopped for the inspection).
void GuestRun::restartAfter(CheckpointRecord& record, int cycle, bool held) {
  // A main process the checkpoint left standing (stopped, say) is the one the restart
  // goes on with: an end of it reported from here on is the restored life's own.
  mainSurvived_ = guest_->pid() > 0 && standing(guest_->pid());
  record.restoreMs = timed(run_->restoreTimes, [&] { checkpointer_.restart(*run_, *guest_, cycle); });
  guest_->refind();
  restored(cycle);
  // A tree held for its checkpoint that its checkpointer let run again at the restart
  // (stop and continue) is read held still all the same, and no longer in its handler.
  const bool cameBackStopped = driver::cameBackStopped(guest_->processes(), std::chrono::seconds(1));
  const bool still = (held || savedAsRead_) && cameBackStopped;
  if (inspection_ && held && !still && hold_.handlerState()) inspection_->handlersLeft(cycle);
  // Nothing of the tree ran from the reading before the checkpoint to the one after the
  // restore: held stopped, or frozen and saved as it was handed over, and restored
  // stopped. Then nothing the guest's progress changes may differ.
  if (inspection_ && still) inspection_->heldStill(cycle);
  if (inspection_) record.inspectAfterMs = timed({}, [&] { inspectAfterRestore(cycle, still); });
  continueRestored(*guest_);
}

// The checkpoints the guest asks for itself, which the adapter takes as it asks: a record
// each, of the cycle its restore would be. The window does not count them either; the
// tree is matched at their restore.
void GuestRun::serveRequests() {
  auto pause = Clock::now();
  std::size_t dumps = run_->dumpTimes.size();
  int taken = 0;
  try {
    taken = checkpointer_.serve(*run_, *guest_);
  } catch (const InjectedCheckpointFailure& e) {
    // The guest has its answer, a failure, and carries on from it as its own flow says.
    auto& record = result_.checkpoints.emplace_back(
        CheckpointRecord{result_.cycles + failedCheckpoints_ + 1,
                         std::chrono::duration<double, std::milli>(pause - started_).count()});
    record.failed = e.what();
    ++failedCheckpoints_;
    schedule_->paused(pause);
    return;
  }
  if (taken == 0) return;
  for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
    auto& record = result_.checkpoints.emplace_back(CheckpointRecord{
        result_.cycles + 1, std::chrono::duration<double, std::milli>(pause - started_).count()});
    if (dumps + i < run_->dumpTimes.size())
      record.dumpMs = static_cast<double>(run_->dumpTimes[dumps + i].count());
  }
  schedule_->paused(pause);
  tree_.remember(observe());
}

// The guest has ended: the adapter restores the last checkpoint it asked for, if any,
// as a cycle of its own, and finds the restored main process again (it may end as soon
// as it hears it is a restart). False when there is none.
bool GuestRun::restartRequested() {
  int cycle = result_.cycles + 1;
  auto pause = Clock::now();
  bool restarted = false;
  double took =
      timed(run_->restoreTimes, [&] { restarted = checkpointer_.restartRequested(*run_, *guest_, cycle); });
  if (!restarted) return false;
  if (!result_.checkpoints.empty()) {
    result_.checkpoints.back().cycle = cycle;
    result_.checkpoints.back().restoreMs = took;
  }
  restored(cycle);
  schedule_->paused(pause);
  if (found_.driverFault.empty()) matchTree(cycle);
  return true;
}

// The guest is back from checkpoint `cycle`. The restored processes are new ones (or the
// old ones, continued): what ended meanwhile belongs to the life before the checkpoint.
// From here on it is held to the rule of a restore.
void GuestRun::restored(int cycle) {
  judged_->restored();
  ++result_.cycles;
  restoreWatch_.restored(cycle, judge_->progress(), Clock::now());
}

// Right after restore `cycle`: the guest's processes must be there, each with the pid it
// had (see ProcessTree::matchRestored).
void GuestRun::matchTree(int cycle) {
  std::string wrong = tree_.matchRestored(cycle, *judged_, withMain(), entry_.ledger.childrenComeAndGo,
                                          program_, config_.stop);
  if (!wrong.empty()) found_.driverFault = wrong;
}

// False, with the finding, when the guest broke the rule of its last restore (see
// RestoreWatch).
bool GuestRun::cameBack(const Facts* facts) {
  auto broken = restoreWatch_.check(judge_->progress(), facts, Clock::now());
  if (!broken) broken = failedWatch_.check(judge_->progress(), facts, Clock::now());
  if (!broken) return true;
  found_.driverFault = broken->reason;
  if (broken->rule == RestoreWatch::Broken::Rule::AllGone) found_.driverFault += afresh(*guest_, program_);
  return false;
}

// Just before checkpoint `cycle`, the tree held still, its judge having heard everything
// it wrote up to then.
void GuestRun::inspectBeforeCheckpoint(int cycle, bool held) {
  if (!inspection_) return;
  whileStill(
      *guest_, held,
      [&] {
        pump();
        inspection_->beforeCheckpoint(*guest_, cycle, *judge_);
        return std::string();
      },
      /*keep=*/true);
}

// Right after restore `cycle`, as before the checkpoint. What the restore lost is the
// driver's finding, and comes before whatever the judge finds after it.
void GuestRun::inspectAfterRestore(int cycle, bool held) {
  if (!inspection_) return;
  std::string lost = whileStill(*guest_, held, [&] {
    pump();
    return inspection_->afterRestore(*guest_, cycle, false, *judge_);
  });
  if (lost.empty() || !found_.driverFault.empty()) return;
  found_.driverFault = lost;
  found_.driverFaultFirst = judge_->verdict().ok;
}

// Right after checkpoint `cycle` failed and left the guest running: what the inspection
// finds changed since just before it, with the tree held still ("" for nothing).
std::string GuestRun::inspectAfterFailedCheckpoint(int cycle) {
  if (!inspection_) return "";
  return whileStill(*guest_, false, [&] {
    pump();
    return inspection_->afterFailedCheckpoint(*guest_, cycle, *judge_);
  });
}

// The run is over: the last output and facts, the judge's closing checks, the kill.
void GuestRun::finish() {
  hold_.untrace(*guest_);
  guest_->readFor(50ms);
  pump();
  Facts facts = observe();
  // What the driver found during the run comes before what the judge can say only at the
  // end (an alarm that never fired, once nothing was restored).
  found_.driverFaultFirst = found_.driverFaultFirst || (judge_->verdict().ok && !found_.driverFault.empty());
  judge_->finish();
  guest_->kill();
  pump();
  if (entry_.endsByItself && !ended(facts) && found_.driverFault.empty() && judge_->verdict().ok)
    found_.driverFault = fmt::format("had not ended after {:.0f} s", secondsSince(started_));
  copies_.finish(config_.stop);
}

// Whatever happened, the guest's namespace goes (again, if finish() killed it), and so do
// its copies'.
void GuestRun::kill() {
  if (guest_) {
    hold_.untrace(*guest_);
    guest_->kill();
  }
  copies_.kill();
}

// The reason the guest failed, if it did (see verdictOf).
void GuestRun::verdict() {
  try {
    if (judge_) found_.judged = judge_->verdict();
    found_.progress = result_.progress = judge_ ? judge_->progress() : 0;
    found_.minProgress = entry_.minProgress;
    found_.seconds = secondsSince(started_);
    found_.cycles = result_.cycles;
    found_.failedCheckpoints = failedCheckpoints_;
    auto restoredAt = restoreWatch_.restoredAt();
    if (result_.cycles > 0 && judgedAt_ > restoredAt)
      found_.judgedAfterRestore = std::chrono::duration<double>(judgedAt_ - restoredAt).count();
    found_.copyFailure = copies_.failure();
    if (soak_) found_.soak = &samples_;
    if (checkpointer_.checkpoints() && schedule_ && schedule_->first())
      found_.firstMoment = std::chrono::duration<double>(*schedule_->first()).count();
    Verdict decided = verdictOf(found_);
    result_.reason = decided.reason;
    result_.verdict = decided.kind;
  } catch (...) {
    result_.reason = "driver error: " + whatOf(std::current_exception());
    result_.verdict = VerdictKind::Fail;
  }
}

// The figures of the run besides its verdict.
void GuestRun::record() {
  result_.seconds = secondsSince(started_);
  if (run_) {
    for (auto took : run_->dumpTimes) result_.dumpMs.push_back(static_cast<double>(took.count()));
    for (auto took : run_->restoreTimes) result_.restoreMs.push_back(static_cast<double>(took.count()));
  }
  copies_.record(result_.checkpoints);
  result_.outputTail = tailOf(output_, tailSize);
  result_.errors = errors_;
  if (!samples_.empty()) {
    result_.soakStart = samples_.front();
    result_.soakEnd = samples_.back();
  }
}

// What the guest wrote, kept at its end for the reports and heard by the judges of the
// second copies still to come.
void GuestRun::heard(const JudgedGuest::Heard& heard) {
  keepTail(output_, heard.output);
  keepTail(errors_, heard.errors);
  copies_.heard(heard.output, heard.errors);
}

// Until the main process runs the guest's program the guest has not started, and only the
// main process counts (what its launch starts is not the guest's). From then on every
// process counts, whatever it runs: one that does not run the guest's program (a command
// the guest started, or a process restored with another program) is told apart in the
// facts, for the judges that ask.
void GuestRun::admit(Facts& facts) {
  for (auto& p : facts.processes) p.ownProgram = !p.zombie && runsProgram(p.pid, program_);
  if (programRuns_) return;
  auto main =
      std::find_if(facts.processes.begin(), facts.processes.end(), [](const auto& p) { return p.main; });
  if (main == facts.processes.end() || main->ownProgram)
    programRuns_ = true;
  else
    std::erase_if(facts.processes, [](const auto& p) { return !p.main; });
}

// The guest's facts now, heard by its judge and its copies' judges to come; a soak's
// figures once the guest has made progress.
Facts GuestRun::observe() {
  Facts facts = judged_->observe(withMain());
  copies_.observed(facts);
  if (soak_ && judge_->progress() > 0) samples_.push_back(suite::judges::resourcesOf(facts));
  return facts;
}

GuestResult runGuest(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer,
                     const RunConfig& config, std::uint64_t rngSeed,
                     const std::function<void(std::int64_t)>& onProgress) {
  return GuestRun(entry, checkpointer, config, rngSeed, onProgress).run();
}

}  // namespace driver
