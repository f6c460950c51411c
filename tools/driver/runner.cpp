#include "runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "procfs.hpp"
#include "restore_watch.hpp"
#include "second_copy.hpp"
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

std::filesystem::path makeRunDirectory(const std::string& name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("guest-driver-" + name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return pattern;
}

}  // namespace

std::filesystem::path moveOut(const std::filesystem::path& dir, const std::filesystem::path& into) {
  std::string name = dir.filename().string();
  std::string stem = name.size() > 6 ? name.substr(0, name.size() - 6) : name + "-";
  std::string pattern = (into / (stem + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  // Over the empty directory just made, which keeps the name taken.
  std::filesystem::rename(dir, pattern);
  return pattern;
}

namespace {

// The moments of the checkpoints, from the start of the run: one in each of `cycles`
// equal parts of the window (the last part is left for the guest to carry on), none in
// the first 200 ms.
std::vector<Clock::duration> checkpointMoments(int cycles, std::chrono::milliseconds window,
                                               std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Clock::duration> moments;
  double part = static_cast<double>(window.count()) / (cycles + 1);
  for (int i = 0; i < cycles; ++i) {
    double from = i * part + (i == 0 ? std::min(200.0, part / 2) : 0);
    std::uniform_real_distribution<double> within(from, (i + 1) * part);
    moments.push_back(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(within(random))));
  }
  return moments;
}

std::uint64_t nameHash(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a: the same moments on every build
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What an exception says, for a reason.
std::string whatOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return *e.what() ? e.what() : "an exception without a message";
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

bool ended(const Facts& facts) { return facts.processes.empty() && !facts.ended.empty(); }

bool mainEnded(const Facts& facts) {
  return std::any_of(facts.ended.begin(), facts.ended.end(), [](const auto& e) { return e.main; });
}

// A live process of the guest by its place in the tree: its pid inside the guest's
// namespace and its parent's (0 when the parent is outside the guest).
struct Member {
  pid_t nspid = 0;
  pid_t parent = 0;
  bool main = false;
};

// The live processes of `facts` by their places in the tree. With `ended`, processes that
// have ended and are not reaped yet count too: restored, a process may end before its end
// is reported (a request client that hears it is a restart), and it came back all the same.
std::vector<Member> membersOf(const Facts& facts, bool ended = false) {
  std::map<pid_t, pid_t> inner;  // host pid to namespace pid
  for (const auto& p : facts.processes) inner[p.pid] = p.nspid;
  std::vector<Member> members;
  for (const auto& p : facts.processes) {
    if ((p.zombie && !ended) || p.nspid <= 0) continue;
    auto parent = inner.find(p.ppid);
    members.push_back({p.nspid, parent == inner.end() ? 0 : parent->second, p.main});
  }
  return members;
}

// How the process ids of the guest's tree changed between `before` a checkpoint and
// `after` the restore, in words; empty when every process came back with its own.
// A checkpointer must restore the pids a process sees: a process that comes back with
// another one (or a guest started afresh, which has new ones) is a finding. With
// `onlyMain`, the other processes come and go by themselves and only the main one counts.
std::string pidChange(const std::vector<Member>& before, const std::vector<Member>& after, bool onlyMain) {
  auto has = [](const std::vector<Member>& in, pid_t nspid) {
    return std::any_of(in.begin(), in.end(), [&](const Member& m) { return m.nspid == nspid; });
  };
  pid_t mainBefore = 0;
  for (const auto& m : before) {
    if (m.main) mainBefore = m.nspid;
  }
  std::size_t childrenBefore = 0;
  for (const auto& m : before) childrenBefore += m.parent == mainBefore && mainBefore != 0;
  // The processes that are new after the restore, in the same places of the tree.
  std::vector<Member> fresh;
  for (const auto& m : after) {
    if (!has(before, m.nspid)) fresh.push_back(m);
  }
  auto freshRoot = [&]() -> pid_t {
    for (const auto& m : fresh) {
      if (m.parent == 0 || !has(after, m.parent)) return m.nspid;
    }
    return 0;
  };
  std::vector<std::string> changes;
  for (const auto& m : before) {
    if (has(after, m.nspid) || (onlyMain && !m.main)) continue;
    std::string role = m.main ? "the main process"
                       : m.parent == mainBefore && mainBefore != 0
                           ? (childrenBefore == 1 ? "the child" : "a child")
                           : "a process";
    pid_t now = 0;
    if (m.main) {
      now = freshRoot();
    } else {
      for (const auto& f : fresh) {
        if (f.parent == m.parent || (!has(after, mainBefore) && f.parent != 0)) {
          now = f.nspid;
          break;
        }
      }
    }
    changes.push_back(now ? fmt::format("{} was {}, is now {}", role, m.nspid, now)
                          : fmt::format("{} ({}) was not restored", role, m.nspid));
  }
  std::string text;
  for (const auto& c : changes) text += (text.empty() ? "" : "; ") + c;
  if (!text.empty() && !has(after, mainBefore) && !fresh.empty()) text += ": the guest started afresh";
  return text;
}

// Keeps the end of a growing text: at most twice `tailSize`, cut back to `tailSize` (on
// a character boundary).
void keepTail(std::string& into, std::string_view piece) {
  into.append(piece);
  if (into.size() > 2 * tailSize) into.erase(0, into.size() - tailOf(into, tailSize).size());
}

// One run of one guest. run() takes the steps below in the order they happen. Should
// preparing, launching, watching or finishing throw, the steps left of those are skipped
// and the exception's text is the driver's fault; the guest is killed, judged and
// cleaned up all the same.
class GuestRun {
 public:
  GuestRun(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer, const RunConfig& config,
           std::uint64_t rngSeed, const std::function<void(std::int64_t)>& onProgress)
      : entry_(entry),
        checkpointer_(checkpointer),
        config_(config),
        rngSeed_(rngSeed),
        onProgress_(onProgress),
        soak_(config.soak.count() > 0 && suite::judges::soaks(entry)) {
    result_.name = entry.name;
    result_.minProgress = entry.minProgress;
    result_.at = config.at;
  }

  GuestResult run() {
    guarded([&] {
      prepare();
      launch();
      watch();
      finish();
    });
    guarded([&] { kill(); });
    verdict();
    record();
    keepOrRemove();
    return std::move(result_);
  }

 private:
  // Runs `step`; what it throws is the driver's fault, in place of any noted before.
  template <typename Step>
  void guarded(Step step) {
    try {
      step();
    } catch (...) {
      driverFault_ = whatOf(std::current_exception());
    }
  }

  // A fresh directory for the run, holding the guest's working directory (with the empty
  // files it expects) and the image directory; and the guest's judge.
  void prepare() {
    base_ = makeRunDirectory(entry_.name);
    run_.emplace(entry_, base_ / "work", base_ / "images");
    std::filesystem::create_directories(run_->workdir);
    std::filesystem::create_directories(run_->images);
    for (const auto& file : entry_.workFiles) std::ofstream(run_->workdir / file).flush();
    std::error_code error;
    program_ = std::filesystem::canonical(suite::judges::programPath(entry_), error);
    if (!entry_.judge) throw std::runtime_error("no judge for " + entry_.name);
    judge_ = entry_.judge();
    if (!judge_) throw std::runtime_error("no judge for " + entry_.name);
    run_->whileStopped = [this] { pump(); };
  }

  void launch() {
    auto options = suite::judges::optionsFor(entry_, run_->workdir);
    bool trace = tracedFromStart();
    options.stopAtStart = trace;
    guest_.emplace(checkpointer_.launch(*run_, std::move(options)));
    if (!trace) return;
    InHandler start;
    traced_ = traceStart(guest_->pid(), aim(), start);
    guest_->resume();
    if (!traced_)
      driverFault_ = start.error.empty() ? "the main process ended before it could be traced" : start.error;
  }

  // A handler state that the guest reaches: its main process is traced from its first
  // instruction, as the handler or the fork may come only at its start.
  bool tracedFromStart() const {
    bool handlerState = config_.at == "signal-handler" || config_.at == "fork-handler";
    return handlerState && std::count(entry_.states.begin(), entry_.states.end(), config_.at) > 0 &&
           checkpointer_.checkpoints() && config_.cycles > 0 && checkpointer_.drawsMoments(entry_);
  }

  Aim aim() const { return config_.at == "fork-handler" ? Aim::Fork : Aim::Handler; }

  // Between looks at a traced process: the output read and judged meanwhile; false to
  // give up (the guest went wrong, or the run is interrupted).
  bool readWhileTracing() {
    guest_->readFor(2ms);
    pump();
    return judge_->verdict().ok && !(config_.stop && *config_.stop);
  }

  // The main process traced from its start and not held yet is let go untraced.
  void untrace() {
    if (traced_ && guest_) traceEnd(guest_->pid());
    traced_ = false;
  }

  // Reads and judges the guest until its window is over (with every checkpoint's pause
  // added), it has ended when it ends by itself, or there is a fault: output as it
  // arrives, process facts every `factsEvery`, a checkpoint and restart at each drawn
  // moment, and after each restore progress within the grace.
  void watch() {
    auto window = soak_ ? config_.soak : std::chrono::duration_cast<std::chrono::milliseconds>(entry_.window);
    if (checkpointer_.checkpoints() && config_.cycles > 0 && checkpointer_.drawsMoments(entry_))
      moments_ = checkpointMoments(config_.cycles, window, rngSeed_);
    // A handler is waited for from the start, and after each restore for the next.
    if (config_.at == "signal-handler" || config_.at == "fork-handler")
      std::fill(moments_.begin(), moments_.end(), std::chrono::milliseconds(0));
    deadline_ = started_ + window;
    auto nextFacts = Clock::now();
    std::int64_t shown = -1;
    for (;;) {
      guest_->readFor(20ms);
      pump();
      copies_.watch();
      serveRequests();
      std::optional<Facts> facts;
      if (Clock::now() >= nextFacts) {
        facts = observe();
        nextFacts = Clock::now() + factsEvery;
        if (entry_.endsByItself && ended(*facts) && !restartRequested()) return;
      }
      if (!judge_->verdict().ok) {
        judgedAt_ = Clock::now();
        return;
      }
      if (!driverFault_.empty()) return;
      if (config_.stop && *config_.stop) {
        driverFault_ = "interrupted";
        return;
      }
      if (judge_->progress() != shown) {
        shown = judge_->progress();
        if (onProgress_) onProgress_(shown);
      }
      if (!cameBack(facts ? &*facts : nullptr)) return;
      auto now = Clock::now();
      // The moments are of the guest's own time: the pauses of earlier checkpoints are
      // not counted, so a long restore does not bring the next checkpoint on at once.
      if (nextMoment_ < moments_.size() && now >= started_ + paused_ + moments_[nextMoment_]) {
        ++nextMoment_;
        checkpointAndRestart();
        if (!notReached_.empty()) return;
        continue;
      }
      if (now >= deadline_ && !restoreWatch_.awaiting()) return;
    }
  }

  // At a drawn moment: checkpoint the guest and restart it, unless nothing of it is left.
  // The window does not count the pause.
  void checkpointAndRestart() {
    // Aimed at a state: the guest's processes are held stopped in it for the checkpoint.
    std::optional<InState> held;
    if (config_.at != "any") {
      held = holdInState();
      if (!held) return;
    }
    // The tree as it stands just before the checkpoint, for the restore to match.
    Facts before = observe();
    if (!judge_->verdict().ok || before.processes.empty()) return;
    tree_ = membersOf(before);
    int cycle = result_.cycles + 1;
    auto pause = Clock::now();
    auto& record = result_.checkpoints.emplace_back(
        CheckpointRecord{cycle, std::chrono::duration<double, std::milli>(pause - started_).count()});
    if (held) {
      record.at = config_.at;
      record.process = held->role;
      record.detail = held->detail;
    }
    try {
      record.dumpMs = timed(run_->dumpTimes, [&] { checkpointer_.checkpoint(*run_, *guest_, cycle); });
    } catch (const CheckpointError&) {
      if (!endedDuringCheckpoint()) throw;
      // Nothing was saved of a guest that was ending: the cycle is not one.
      result_.checkpoints.pop_back();
      endedInCheckpoint_ = cycle;
      return;
    }
    copies_.restore(*run_, *guest_, cycle, held.has_value());
    pump();
    if (auto pages = run_->dumpPages.find(cycle); pages != run_->dumpPages.end())
      record.pagesWritten = pages->second;
    for (const auto& pre : run_->preDumps[cycle])
      record.preDumps.push_back({static_cast<double>(pre.took.count()), pre.pages});
    // A main process the checkpoint left standing (stopped, say) is the one the restart
    // goes on with: an end of it reported from here on is the restored life's own.
    auto state = guest_->pid() > 0 ? suite::proc::state(guest_->pid()) : std::nullopt;
    mainSurvived_ = state && *state != 'Z';
    record.restoreMs = timed(run_->restoreTimes, [&] { checkpointer_.restart(*run_, *guest_, cycle); });
    // Whatever the adapter, the main process is found again by its pid inside the
    // namespace, which a faithful restore keeps.
    guest_->refind();
    // A tree checkpointed stopped comes back stopped (unless the restart continued it).
    if (held) continueAll(guest_->processes());
    afterRestore(cycle);
    deadline_ += Clock::now() - pause;
    paused_ += Clock::now() - pause;
    if (driverFault_.empty()) matchTree(cycle);
  }

  // Whether a checkpoint failed only because the guest, one that ends by itself, ended
  // while it was being taken (a dump of a process that exits under it fails): its main
  // process exited, and its judge takes that end as it takes any. A guest killed, or one
  // whose end the judge refuses, is the checkpointer's fault as before.
  bool endedDuringCheckpoint() {
    if (!entry_.endsByItself) return false;
    // The main process's end reaches the init's reports a moment after it.
    guest_->waitUntil([&] { return guest_->exitStatus().has_value(); }, 500ms);
    auto status = guest_->exitStatus();
    if (!status || !status->exited()) return false;
    observe();
    return judge_->verdict().ok;
  }

  // Waits, within the guest's window and reading its output meanwhile, until a process
  // of it is blocked in a system call of the state asked for; then stops them all and
  // checks again, stopped, that it still is (else continues them and waits on). The
  // process held, or nullopt: the state was not reached (notReached_ says why), or the
  // guest went wrong meanwhile.
  std::optional<InState> holdInState() {
    if (config_.at == "signal-handler") return holdTraced(Aim::Handler);
    if (config_.at == "fork-handler") return holdTraced(Aim::Fork);
    const std::vector<long> calls = stateCalls(config_.at);
    if (calls.empty()) {
      notReached_ = fmt::format("not reached: the driver cannot bring a guest into a {} yet", config_.at);
      return std::nullopt;
    }
    auto from = Clock::now();
    while (Clock::now() < deadline_) {
      if (config_.stop && *config_.stop) return std::nullopt;
      auto found = findInState(guest_->processes(), guest_->pid(), calls);
      if (found) {
        auto processes = guest_->processes();
        if (stopAll(processes, 2s) && taskInState(found->pid, found->tid, calls)) return found;
        continueAll(processes);
      }
      guest_->readFor(2ms);
      pump();
      if (!judge_->verdict().ok) return std::nullopt;
    }
    std::string names;
    for (long nr : calls) names += (names.empty() ? "" : ", ") + callName(nr);
    notReached_ = fmt::format(
        "not reached: no process was in a {} ({}) in the {:.1f} s from {:.1f} s to the end of its window",
        config_.at, names, secondsSince(from),
        std::chrono::duration<double>(from - started_ - paused_).count());
    return std::nullopt;
  }

  // Traces the main process until it comes to `aim` and holds it stopped there, with the
  // rest of the guest stopped too: at the start of a handler of a signal it catches, or at
  // the return of its fork of a child, the child held too, before either has run its fork
  // handlers. Checked once stopped (see inHandler, atFork).
  std::optional<InState> holdTraced(Aim aim) {
    pid_t main = guest_->pid();
    auto from = Clock::now();
    InHandler in = holdInHandler(main, aim, std::exchange(traced_, false), deadline_,
                                 [&] { return readWhileTracing(); });
    if (!in.error.empty()) {
      driverFault_ = in.error;
      return std::nullopt;
    }
    if (in.held) {
      if (!stopAll(guest_->processes(), 2s)) {
        driverFault_ = fmt::format("the guest's processes did not stop {}",
                                   aim == Aim::Fork ? "at the fork" : "in the signal handler");
        return std::nullopt;
      }
      // A launch that starts the guest without exec'ing it leaves another program as the
      // main process, whose handler or fork is not the guest's.
      if (std::string held = suite::proc::executable(main); !program_.empty() && held != program_.string()) {
        driverFault_ =
            fmt::format("the main process held is {}, not the guest's program {}", held, program_.string());
        return std::nullopt;
      }
      return aim == Aim::Fork ? atFork(main, in.child) : inHandler(main, in.signal);
    }
    if (!judge_->verdict().ok || (config_.stop && *config_.stop)) return std::nullopt;
    notReached_ = fmt::format(
        "not reached: the main process {}{} in the {:.1f} s from {:.1f} s to the end of its window",
        in.ended ? "ended and " : "", aim == Aim::Fork ? "forked no child" : "entered no handler",
        secondsSince(from), std::chrono::duration<double>(from - started_ - paused_).count());
    return std::nullopt;
  }

  // Held for `sig`: the signal is blocked, as it is in its own handler (unless SA_NODEFER).
  std::optional<InState> inHandler(pid_t main, int sig) {
    auto blocked = suite::proc::signalSet(main, "SigBlk");
    if (!blocked || !suite::proc::contains(*blocked, sig)) {
      driverFault_ =
          fmt::format("the main process stopped for {}, but not in its handler ({} is not blocked)",
                      signalName(sig), signalName(sig));
      return std::nullopt;
    }
    return InState{main, main, "main process", signalName(sig)};
  }

  // Held at the fork of `child`: both are still in the call that forked.
  std::optional<InState> atFork(pid_t main, pid_t child) {
    const std::vector<long> calls = stateCalls("fork-handler");
    auto held = findInState({child}, main, calls);
    if (!findInState({main}, main, calls) || !held) {
      driverFault_ =
          fmt::format("the {} stopped at the fork, but not at its return", held ? "main process" : "child");
      return std::nullopt;
    }
    return held;
  }

  // The checkpoints the guest asks for itself, which the adapter takes as it asks: a
  // record each, of the cycle its restore would be. The window does not count them
  // either; the tree is matched at their restore.
  void serveRequests() {
    auto pause = Clock::now();
    std::size_t dumps = run_->dumpTimes.size();
    int taken = checkpointer_.serve(*run_, *guest_);
    if (taken == 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
      auto& record = result_.checkpoints.emplace_back(CheckpointRecord{
          result_.cycles + 1, std::chrono::duration<double, std::milli>(pause - started_).count()});
      if (dumps + i < run_->dumpTimes.size())
        record.dumpMs = static_cast<double>(run_->dumpTimes[dumps + i].count());
    }
    deadline_ += Clock::now() - pause;
    paused_ += Clock::now() - pause;
    tree_ = membersOf(observe());
  }

  // The guest has ended: the adapter restores the last checkpoint it asked for, if any,
  // as a cycle of its own, and finds the restored main process again (it may end as soon
  // as it hears it is a restart). False when there is none.
  bool restartRequested() {
    int cycle = result_.cycles + 1;
    auto pause = Clock::now();
    bool restored = false;
    double took =
        timed(run_->restoreTimes, [&] { restored = checkpointer_.restartRequested(*run_, *guest_, cycle); });
    if (!restored) return false;
    if (!result_.checkpoints.empty()) {
      result_.checkpoints.back().cycle = cycle;
      result_.checkpoints.back().restoreMs = took;
    }
    afterRestore(cycle);
    deadline_ += Clock::now() - pause;
    paused_ += Clock::now() - pause;
    if (driverFault_.empty()) matchTree(cycle);
    return true;
  }

  // Runs a checkpoint or restart step: how long it took in milliseconds, as the adapter
  // measured it in `measured` when it added a figure there, else as long as the call took.
  template <typename Step>
  static double timed(const std::vector<std::chrono::milliseconds>& measured, Step step) {
    std::size_t before = measured.size();
    auto start = Clock::now();
    step();
    if (measured.size() > before) return static_cast<double>(measured.back().count());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // Right after restore `cycle`: the guest's processes must be there, each with the pid
  // it had. A restart that brought nothing back fails at once.
  void matchTree(int cycle) {
    Facts after;
    auto settle = Clock::now() + 1s;  // a moment for the restored tree, or its end, to show
    for (;;) {
      after = factsNow();
      if (!after.processes.empty() || mainEnded(after) || Clock::now() >= settle) break;
      if (config_.stop && *config_.stop) break;
      guest_->readFor(20ms);
    }
    if (after.processes.empty()) {
      if (!mainEnded(after))
        driverFault_ = fmt::format("every process of the guest is gone after restore {}{}", cycle, afresh());
      return;
    }
    // A main process whose own end was reported meanwhile (a guest that ends by itself,
    // ending just as the checkpoint came) did not change its pid: it ended.
    std::vector<Member> before = tree_;
    if (guest_->exitStatus()) std::erase_if(before, [](const Member& m) { return m.main; });
    std::string changed = pidChange(before, membersOf(after, true), entry_.childrenComeAndGo);
    if (!changed.empty()) driverFault_ = fmt::format("process ids changed at restore {}: {}", cycle, changed);
  }

  // False, with the fault, when the guest broke a rule of its restore (see RestoreWatch).
  bool cameBack(const Facts* facts) {
    auto broken = restoreWatch_.check(judge_->progress(), facts, Clock::now());
    if (!broken) return true;
    driverFault_ = broken->reason;
    if (broken->rule == RestoreWatch::Broken::Rule::AllGone) driverFault_ += afresh();
    return false;
  }

  // Where the guest's processes are gone but its program runs again in its namespace,
  // outside its session: ", and its program runs anew as 9: the guest started afresh".
  std::string afresh() const {
    std::error_code error;
    auto program = std::filesystem::canonical(suite::judges::programPath(entry_), error);
    if (error) return "";
    for (pid_t pid : guest_->namespaceProcesses()) {
      if (suite::proc::executable(pid) == program.string())
        return fmt::format(", and its program runs anew as {}: the guest started afresh",
                           suite::proc::namespacePid(pid));
    }
    return "";
  }

  // The guest is back from checkpoint `cycle`. The restored processes are new ones (or
  // the old ones, continued): what ended meanwhile belongs to the life before the
  // checkpoint. From here it must show progress within the grace.
  void afterRestore(int cycle) {
    ends_.restart(guest_->orphans().size());
    withMain_ = mainSurvived_ || !guest_->exitStatus().has_value();
    judge_->restored();
    result_.cycles = cycle;
    restoreWatch_.restored(cycle, judge_->progress(), Clock::now());
  }

  // The run is over: the last output and facts, the judge's closing checks, the kill.
  void finish() {
    untrace();
    guest_->readFor(50ms);
    pump();
    Facts facts = observe();
    // What the driver found during the run comes before what the judge can say only at
    // the end (an alarm that never fired, once nothing was restored).
    driverFaultFirst_ = judge_->verdict().ok && !driverFault_.empty();
    judge_->finish();
    guest_->kill();
    pump();
    if (entry_.endsByItself && !ended(facts) && driverFault_.empty() && judge_->verdict().ok) {
      driverFault_ = fmt::format("had not ended after {:.0f} s", secondsSince(started_));
    }
    copies_.finish(config_.stop);
  }

  // Whatever happened, the guest's namespace goes (again, if finish() killed it), and so
  // do its copies'.
  void kill() {
    untrace();
    if (guest_) guest_->kill();
    copies_.kill();
  }

  // The reason the guest failed, if it did: the judge's verdict first, then the driver's
  // fault, then too little progress, then growth in a soak.
  void verdict() {
    try {
      suite::judges::Verdict judged = judge_ ? judge_->verdict() : suite::judges::Verdict::pass();
      result_.progress = judge_ ? judge_->progress() : 0;
      if (!judged.ok && !driverFaultFirst_) {
        result_.reason = judged.reason;
        // When the guest went wrong some time after a restore, say how long after.
        auto restoredAt = restoreWatch_.restoredAt();
        if (result_.cycles > 0 && judgedAt_ > restoredAt &&
            judged.reason.find("after the restore") == std::string::npos)
          result_.reason +=
              fmt::format(" ({:.1f} s after restore {})",
                          std::chrono::duration<double>(judgedAt_ - restoredAt).count(), result_.cycles);
      } else if (!driverFault_.empty()) {
        result_.reason = driverFault_;
      } else if (!notReached_.empty()) {
        result_.notReached = true;
        result_.reason = notReached_;
      } else if (result_.progress < entry_.minProgress) {
        result_.reason = fmt::format("too little progress: {} in {:.1f} s, at least {} expected",
                                     result_.progress, secondsSince(started_), entry_.minProgress);
      } else if (std::string copy = copies_.failure(); !copy.empty()) {
        result_.reason = copy;
      } else if (soak_) {
        result_.reason = suite::judges::resourceGrowth(samples_);
      }
    } catch (...) {
      result_.reason = "driver error: " + whatOf(std::current_exception());
    }
    if (result_.reason.empty() && checkpointer_.checkpoints() && !moments_.empty() && result_.cycles == 0) {
      result_.notCheckpointed = true;
      result_.reason =
          endedInCheckpoint_ > 0
              ? fmt::format("not checkpointed: it ended during checkpoint {}, after {:.1f} s",
                            endedInCheckpoint_, secondsSince(started_))
              : fmt::format(
                    "not checkpointed: it ended after {:.1f} s, before the first checkpoint at {:.1f} s",
                    secondsSince(started_), std::chrono::duration<double>(moments_.front()).count());
    }
    result_.passed = result_.reason.empty();
  }

  // The figures of the run besides its verdict.
  void record() {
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

  // A failing guest's directory stays when asked for, with its output, errors and
  // verdict beside the working and image directories; any other is removed (as far as
  // it can be). Should either throw, a guest that passed fails with the exception.
  void keepOrRemove() {
    if (base_.empty()) return;
    try {
      if (!result_.passed && config_.keep) {
        std::ofstream(base_ / "output.txt") << result_.outputTail;
        std::ofstream(base_ / "errors.txt") << result_.errors;
        std::ofstream(base_ / "verdict.txt") << result_.reason << "\n";
        if (!config_.keepIn.empty()) base_ = moveOut(base_, config_.keepIn);
        result_.kept = base_.string();
      } else {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
      }
    } catch (...) {
      if (result_.passed) {
        result_.passed = false;
        result_.reason = "driver error: " + base_.string() + ": " + whatOf(std::current_exception());
      }
    }
  }

  // Hands the judge what has arrived since the last call. The guest keeps nothing it
  // has handed over, so a flat-out guest's output is held only as long as it takes to
  // judge it.
  void pump() {
    std::string out = guest_->takeOutput();
    if (!out.empty()) {
      judge_->feed(out);
      keepTail(output_, out);
    }
    std::string err = guest_->takeErrors();
    if (!err.empty()) {
      judge_->feedErrors(err);
      keepTail(errors_, err);
    }
    copies_.heard(out, err);
  }

  // The guest's facts now. guest-init reaps every process of the namespace, so processes
  // that entered it from outside (a checkpointer's, ending after the restart returned)
  // are reported too: only the end of a process once seen as the guest's counts.
  // An end reported under the pid of a process of the guest that lives now belongs to
  // an earlier holder of that pid (a checkpointer's helper that held it for a moment
  // during a restore, say), and is left out for good.
  //
  // Until the main process runs the guest's program, what it starts belongs to the launch
  // (a launch command's shell running a command of its own, say) and is left out.
  Facts factsNow() {
    // The orphans are taken from the guest here, after collectFacts has read its reports.
    Facts facts = suite::judges::collectFacts(*guest_, std::numeric_limits<std::size_t>::max(), withMain_);
    if (!programRuns_) {
      auto main =
          std::find_if(facts.processes.begin(), facts.processes.end(), [](const auto& p) { return p.main; });
      if (main == facts.processes.end() || program_.empty() ||
          suite::proc::executable(main->pid) == program_.string())
        programRuns_ = true;
      else
        std::erase_if(facts.processes, [](const auto& p) { return !p.main; });
    }
    ends_.addTo(facts, guest_->orphans());
    return facts;
  }

  Facts observe() {
    Facts facts = factsNow();
    // What a process wrote before it ended is read before the judge hears of its end.
    pump();
    judge_->observe(facts);
    copies_.observed(facts);
    if (soak_ && judge_->progress() > 0) samples_.push_back(suite::judges::resourcesOf(facts));
    return facts;
  }

  const suite::judges::GuestEntry& entry_;
  Checkpointer& checkpointer_;
  const RunConfig& config_;
  const std::uint64_t rngSeed_;
  const std::function<void(std::int64_t)>& onProgress_;
  const bool soak_;
  const Clock::time_point started_ = Clock::now();

  GuestResult result_;
  std::string driverFault_;
  bool driverFaultFirst_ = false;  // found before the judge's own end of the run
  bool traced_ = false;            // the main process is traced from its start, not held yet
  int endedInCheckpoint_ = 0;      // the checkpoint the guest ended during, if it did
  std::string notReached_;         // why the state asked for was not reached, once it was not
  std::filesystem::path base_;     // the run's directory, once made
  // Declared in this order so that the guest goes before its run's descriptors.
  std::optional<RunContext> run_;
  std::unique_ptr<suite::judges::Judge> judge_;
  std::optional<suite::Guest> guest_;
  const RestoreWatch::Limits restoreLimits_ = RestoreWatch::limitsFor(entry_, config_.restoreGrace);
  RestoreWatch restoreWatch_{restoreLimits_};
  SecondCopies copies_{entry_, checkpointer_, config_.cycles, restoreLimits_};

  std::string output_;  // the end of the guest's standard output
  std::string errors_;
  std::vector<suite::judges::Resources> samples_;  // a soak's figures
  // Facts after a restore leave out what ended before it.
  suite::judges::OrphanEnds ends_;
  bool withMain_ = true;
  bool mainSurvived_ = false;  // the last checkpoint left the main process standing

  std::vector<Clock::duration> moments_;  // of the checkpoints, from the start
  std::size_t nextMoment_ = 0;
  Clock::time_point deadline_{};
  Clock::duration paused_{};       // the checkpoints' pauses so far
  std::vector<Member> tree_;       // the guest's processes just before the last checkpoint
  std::filesystem::path program_;  // the guest's program, as the main process runs it
  bool programRuns_ = false;       // the main process has run it
  Clock::time_point judgedAt_{};   // when the judge's verdict turned to a fault
};

// A run root is an owned directory guest-driver-PID-XXXXXX. Guest names start with a
// letter, so no guest's own run directory (guest-driver-NAME-XXXXXX, kept ones included)
// looks like one.
constexpr std::string_view rootStem = "guest-driver";

}  // namespace

namespace {

pid_t runProcess = -1;  // in the outer process: the run, which signals are passed on to
pid_t driverPid = 0;    // the driver as the world outside the run's namespace sees it

void passOn(int sig) {
  if (runProcess > 0) kill(runProcess, sig);
}

// The exit status a shell would give for the wait status `status`.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Pid 1 of the run's namespace, with the driver as its one child: it passes signals on
// to the driver, reaps every process re-parented to it (one whose parent died before it
// could reap it, such as a command a killed helper left), so that no zombie keeps a
// guest's namespace from ending, and ends with the driver's status. Its end ends the
// namespace.
[[noreturn]] void runInit(pid_t run, const sigset_t& mask) {
  runProcess = run;
  struct sigaction pass {};
  pass.sa_handler = passOn;
  pass.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &pass, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(-1, &status, __WALL);
    if (done == run) _exit(exitCodeOf(status));
    if (done < 0 && errno != EINTR) _exit(1);
  }
}

}  // namespace

std::optional<int> enterRunNamespace() {
  // The run learns that the outer process is gone from this pipe, should it die before
  // the run's init has set its parent-death signal.
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) return std::nullopt;
  driverPid = getpid();
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    close(alive[0]);
    close(alive[1]);
    return std::nullopt;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Blocked until each process has its handlers, so that no signal to be passed on is
  // lost.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  pid_t init = fork();
  if (init == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(alive[1]);
    pollfd outer{alive[0], POLLIN, 0};
    if (poll(&outer, 1, 0) != 0) _exit(128 + SIGKILL);  // already gone
    close(alive[0]);
    // The driver reads its guests' processes in /proc by the pids it sees: /proc of
    // this namespace, in a mount namespace of the run's own.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::fprintf(stderr, "guest-driver: cannot mount /proc for the run: %s\n", strerror(errno));
      _exit(1);
    }
    pid_t run = fork();
    if (run == 0) {
      sigprocmask(SIG_SETMASK, &before, nullptr);
      return std::nullopt;
    }
    if (run < 0) {
      std::fprintf(stderr, "guest-driver: cannot start the run: %s\n", strerror(errno));
      _exit(1);
    }
    runInit(run, before);
  }
  close(alive[0]);
  if (init < 0) {
    // No process can be made in the namespace now: the run cannot go on either way.
    std::fprintf(stderr, "guest-driver: cannot start the run: %s\n", strerror(errno));
    return 1;
  }
  runProcess = init;
  struct sigaction pass {};
  pass.sa_handler = passOn;
  pass.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &pass, nullptr);
  signal(SIGPIPE, SIG_IGN);  // the run writes the output; it hears of a reader gone
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  close(alive[1]);
  return exitCodeOf(status);
}

RunRoot RunRoot::claim() {
  RunRoot root;
  root.parent_ = std::filesystem::temp_directory_path();
  root.swept_ = suite::sweepOwnedDirs(root.parent_, rootStem);
  root.dir_ = suite::OwnedDir::make(root.parent_, rootStem, driverPid > 0 ? driverPid : getpid());
  setenv("TMPDIR", root.path().c_str(), 1);
  return root;
}

RunRoot::RunRoot(RunRoot&& other) noexcept
    : dir_(std::move(other.dir_)), parent_(std::move(other.parent_)), swept_(std::move(other.swept_)) {}

RunRoot::~RunRoot() {
  if (!dir_) return;
  dir_.remove();
  setenv("TMPDIR", parent_.c_str(), 1);
}

GuestResult runGuest(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer,
                     const RunConfig& config, std::uint64_t rngSeed,
                     const std::function<void(std::int64_t)>& onProgress) {
  return GuestRun(entry, checkpointer, config, rngSeed, onProgress).run();
}

std::vector<std::size_t> longestFirst(const std::vector<const suite::judges::GuestEntry*>& guests,
                                      bool checkpoints, const RunConfig& config) {
  // What a checkpoint and restart add to a run, as a rough guess: the pause and the wait
  // for progress after it.
  constexpr std::chrono::milliseconds perCycle{300};
  std::vector<std::chrono::milliseconds> expected;
  for (const auto* entry : guests) {
    bool soak = config.soak.count() > 0 && suite::judges::soaks(*entry);
    auto window = soak ? config.soak : std::chrono::duration_cast<std::chrono::milliseconds>(entry->window);
    expected.push_back(window + (checkpoints ? config.cycles * perCycle : std::chrono::milliseconds{0}));
  }
  std::vector<std::size_t> order(guests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return expected[a] > expected[b]; });
  return order;
}

std::vector<GuestResult> runAll(const std::vector<const suite::judges::GuestEntry*>& guests,
                                Checkpointer& checkpointer, const RunConfig& config,
                                const std::function<void(const std::vector<Live>&)>& onLive,
                                const std::function<void(const GuestResult&)>& onDone,
                                const std::vector<std::string>& states) {
  if (!states.empty() && states.size() != guests.size())
    throw std::invalid_argument("runAll: one state per guest, or none");
  // The longest runs start first, so that the whole run takes little more than its
  // longest guest; the results stay in the order given.
  const std::vector<std::size_t> order = longestFirst(guests, checkpointer.checkpoints(), config);
  std::vector<GuestResult> results(guests.size());
  std::vector<std::optional<Live>> live(guests.size());
  std::mutex lock;  // guards results, live, callbackError and the calls of onLive and onDone
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::exception_ptr callbackError;  // the first exception from onLive or onDone
  std::atomic<bool> callbackFailed{false};

  // Calls onLive or onDone, with the lock held. After one of them has thrown neither is
  // called again, and no more guests start.
  auto report = [&](const auto& call) {
    if (callbackError) return;
    try {
      call();
    } catch (...) {
      callbackError = std::current_exception();
      callbackFailed = true;
    }
  };
  auto configOf = [&](std::size_t i) {
    RunConfig mine = config;
    if (!states.empty()) mine.at = states[i];
    return mine;
  };
  auto notRun = [&](std::size_t i, std::string reason) {
    const auto& entry = *guests[i];
    GuestResult r;
    r.name = entry.name;
    r.at = configOf(i).at;
    r.minProgress = entry.minProgress;
    r.reason = std::move(reason);
    return r;
  };

  auto worker = [&] {
    for (std::size_t n = next++; n < guests.size(); n = next++) {
      const std::size_t i = order[n];
      const auto& entry = *guests[i];
      if ((config.stop && *config.stop) || callbackFailed) {
        std::lock_guard hold(lock);
        results[i] = notRun(i, callbackFailed ? "not run: reporting failed" : "not run: interrupted");
        ++finished;
        continue;
      }
      GuestResult result;
      try {
        {
          std::lock_guard hold(lock);
          std::string at = configOf(i).at;
          live[i] = Live{at == "any" ? entry.name : entry.name + " at " + at, 0, entry.minProgress};
        }
        result = runGuest(entry, checkpointer, configOf(i), config.seed ^ nameHash(entry.name),
                          [&](std::int64_t p) {
                            std::lock_guard hold(lock);
                            live[i]->progress = p;
                          });
      } catch (...) {
        // runGuest turns what goes wrong into the guest's reason; this is the last resort.
        result = notRun(i, "driver error: " + whatOf(std::current_exception()));
      }
      std::lock_guard hold(lock);
      live[i].reset();
      results[i] = std::move(result);
      if (onDone) report([&] { onDone(results[i]); });
      ++finished;
    }
  };
  std::vector<std::thread> workers;
  int jobs = std::max(1, std::min<int>(config.jobs, static_cast<int>(guests.size())));
  for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
  while (finished < guests.size()) {
    std::this_thread::sleep_for(200ms);
    if (!onLive) continue;
    // The guests shown as running are the ones running while onLive draws them: onDone
    // cannot come in between.
    std::lock_guard hold(lock);
    report([&] {
      std::vector<Live> now;
      for (const auto& l : live) {
        if (l) now.push_back(*l);
      }
      onLive(now);
    });
  }
  for (auto& w : workers) w.join();
  if (callbackError) std::rethrow_exception(callbackError);
  return results;
}

}  // namespace driver
