// guest-driver run, in the steps it takes: the command line checked, the adapter made,
// the passes run side by side, the reports written.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>

#include "commands.hpp"
#include "expected.hpp"
#include "interrupt.hpp"
#include "platform.hpp"
#include "repeat.hpp"
#include "rerun.hpp"
#include "run_directory.hpp"
#include "run_root.hpp"
#include "shard.hpp"
#include "states.hpp"

namespace driver {

namespace {

using suite::judges::GuestEntry;

// The guests of shard K of N: those at places K-1, K-1+N, K-1+2N... of the selection in
// catalog order, so that the same selection splits the same way on every machine.
std::vector<const GuestEntry*> shardOf(std::vector<const GuestEntry*> selected, Shard shard) {
  const auto& all = suite::judges::catalog();
  std::sort(selected.begin(), selected.end(),
            [&](const GuestEntry* a, const GuestEntry* b) { return a - all.data() < b - all.data(); });
  std::vector<const GuestEntry*> part;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (static_cast<int>(i % static_cast<std::size_t>(shard.count)) == shard.index - 1)
      part.push_back(selected[i]);
  }
  return part;
}

// The platform as the reports carry it: the machine's facts, the checkpointer's version
// with where its program comes from (as its adapter tells them), and what its preflight
// found.
PlatformInfo platformInfo(const suite::PlatformFacts& facts, const RunLabel& label,
                          const Preflight& preflight) {
  PlatformInfo platform;
  platform.kernel = facts.kernelRelease + " " + facts.kernelVersion;
  platform.processorsOnline = facts.processorsOnline;
  platform.processorsUsable = facts.processorsUsable;
  platform.hypervisor = facts.hypervisor;
  platform.criu = label.version;
  if (!label.version.empty()) {
    platform.criuPath = label.path;
    platform.criuRelease = label.release;
  }
  if (facts.breakpoints) platform.breakpoints = facts.breakpoints->text;
  platform.workaround = preflight.workaround;
  if (preflight.dump && preflight.restore) {
    platform.probeDumpMs = static_cast<double>(preflight.dump->count());
    platform.probeRestoreMs = static_cast<double>(preflight.restore->count());
  }
  return platform;
}

// The checkpointer's preflight, in a directory of the run's own: removed after it, or,
// when it fails and `config` keeps whole directories (--keep, --keep-all), moved out of
// the run's root and named in the reason. Throws CheckpointerUnavailable as the preflight does.
Preflight preflightOf(Checkpointer& checkpointer, const suite::PlatformFacts& facts,
                      const RunConfig& config) {
  const std::filesystem::path dir = makeProbeDirectory();
  auto removed = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  try {
    auto done = checkpointer.preflight(dir, facts);
    removed();
    return done;
  } catch (const CheckpointerUnavailable& e) {
    if (!config.keepWhole) {
      removed();
      throw;
    }
    auto kept = config.keepIn.empty() ? dir : moveOut(dir, config.keepIn);
    throw CheckpointerUnavailable(fmt::format("{} [kept in {}]", e.what(), kept.string()));
  } catch (...) {
    removed();
    throw;
  }
}

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

// The live lines on a terminal, below everything printed so far, redrawn in place: the
// cursor goes back up over them, and each is cleared before it is written again. Not on
// anything else, nor where they are not `wanted`.
class LiveLines {
 public:
  explicit LiveLines(bool wanted)
      : live_(wanted && isatty(STDOUT_FILENO) != 0), width_(live_ ? terminalWidth() : 0) {}

  void clear() {
    if (!live_) return;
    for (; shown_ > 0; --shown_) say(stdout, "\033[A\r\033[K");
  }
  void draw(const std::vector<Live>& now, std::size_t done, std::size_t total) {
    if (!live_) return;
    clear();
    for (const auto& line : progressLines(now, done, total, width_ - 1)) {
      say(stdout, "{}\n", line);
      ++shown_;
    }
    std::fflush(stdout);
  }

 private:
  const bool live_;
  const std::size_t width_;
  std::size_t shown_ = 0;
};

// One pass of a run: the state its checkpoints are aimed at, the guests that reach it,
// and its expected verdicts (from its own file, where the name has {state}), the known
// failures among them marked as such in its verdict lines.
struct Pass {
  CheckpointAim state;
  std::vector<const GuestEntry*> guests;
  std::string expectFile;
  Expectations expected;
  KnownFailures known;
};

class RunCommand {
 public:
  explicit RunCommand(RunOptions& options) : o_(options) {}

  int run();

 private:
  int refuse(const std::string& why) const {
    say(stderr, "guest-driver: {}\n", why);
    return 2;
  }
  bool given(const std::string& option) const { return o_.line && o_.line->count(option) > 0; }
  std::string checkCommandLine();
  std::string readRerun();
  std::string chooseRerun();
  std::string select();
  std::string exclude();
  std::string checkAdapterOptions();
  std::string planPasses();
  std::string planRerunPasses();
  std::string readExpected();
  std::string checkReportFiles() const;
  RunInfo runInfo(const Checkpointer* checkpointer, std::time_t startedAt) const;
  int unavailable(const std::string& why, const PlatformInfo& platform) const;
  Replay replayOf(const Checkpointer& checkpointer) const;
  std::vector<GuestResult> runPasses(Checkpointer& checkpointer);
  std::string repetitionOf(const GuestResult& result) const;
  std::vector<GuestResult> ofPasses(std::vector<GuestResult> results, Checkpointer& checkpointer,
                                    std::vector<std::string>& unexpected);
  const Pass& passOf(const GuestResult& result) const;

  RunOptions& o_;
  AdapterKind* adapter_ = nullptr;
  std::vector<const GuestEntry*> selected_;
  std::string shardNote_;
  // --rerun-failures: the results read, and what is run again of them.
  std::optional<RunResults> rerunResults_;
  std::optional<Rerun> rerun_;
  std::vector<Pass> passes_;
  PlatformInfo platform_;
  // --repeat N: each repetition's seed, drawn from the run's; empty for a run made once.
  std::vector<std::uint64_t> repeatSeeds_;
};

int RunCommand::run() {
  if (std::string why = checkCommandLine(); !why.empty()) return refuse(why);
  if (rerun_ && rerun_->failures.empty()) {
    say(stdout, "nothing to run again: every result of {}{} passed\n", o_.rerunFailures,
        rerun_->mode.empty() ? "" : " in mode " + rerun_->mode);
    return 0;
  }
  AdapterSetup setup{.timeout = std::chrono::milliseconds(std::lround(o_.commandTimeout * 1000)),
                     .interrupt = stopFlag(),
                     .cycles = o_.config.cycles};
  stopOnSignals();
  platform_ = platformInfo(suite::readPlatform(), {}, {});
  std::unique_ptr<Checkpointer> checkpointer;
  try {
    checkpointer = adapter_->make(setup);
  } catch (const CheckpointerUnavailable& e) {
    return unavailable(e.what(), platform_);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  o_.config.seed = o_.seed.value_or(std::random_device{}());
  if (o_.repeat > 1) repeatSeeds_ = repetitionSeeds(o_.config.seed, o_.repeat);
  o_.config.stop = stopFlag();
  // A failing guest's directory is kept unless asked not to; --keep-all keeps every
  // directory whole.
  o_.config.keep = !o_.noKeep;
  o_.config.keepWhole = o_.config.keepWhole || o_.config.keepAll;
  // The run in PID and mount namespaces of its own, which end with the driver; this
  // process waits outside and passes signals on.
  if (auto status = enterRunNamespace()) return *status;
  // Every temporary directory of the run in one, which a later run removes should this
  // one be killed before it can.
  auto root = RunRoot::claimOrSay();
  if (!root) return 1;
  o_.config.keepIn = root->parent();
  o_.config.soak = std::chrono::milliseconds(std::lround(o_.soakMinutes * 60000));
  o_.config.restoreGrace = std::chrono::milliseconds(std::lround(o_.restoreGrace * 1000));
  // The facts that take a process each only where the checkpointer is to be proved on them.
  const auto facts = adapter_->examinesPlatform() ? suite::examinePlatform() : suite::readPlatform();
  Preflight preflight;
  try {
    preflight = preflightOf(*checkpointer, facts, o_.config);
  } catch (const CheckpointerUnavailable& e) {
    return unavailable(e.what(), platformInfo(facts, checkpointer->label(), {}));
  }
  platform_ = platformInfo(facts, checkpointer->label(), preflight);
  if (!o_.quiet) {
    say(stdout, "platform: {}\n", platformLine(platform_, preflight.note.empty()));
    if (!preflight.note.empty()) say(stdout, "{}\n", preflight.note);
    int cycles = checkpointer->checkpoints() ? o_.config.cycles : 0;
    std::string rerunNote = rerun_ ? fmt::format(", what did not pass in {} ({} of {} results)",
                                                 o_.rerunFailures, rerun_->failures.size(), rerun_->results)
                                   : "";
    say(stdout, "checkpointer {}, {} cycle(s) per guest, seed {} (replay with --seed {}){}{}\n",
        checkpointer->name(), cycles, o_.config.seed, o_.config.seed, shardNote_, rerunNote);
    if (!repeatSeeds_.empty()) {
      std::string seeds;
      for (std::size_t i = 0; i < repeatSeeds_.size(); ++i)
        seeds += fmt::format("{}{}: {}", i == 0 ? "" : ", ", i + 1, repeatSeeds_[i]);
      say(stdout, "repeated {} times, each repetition's seed drawn from seed {}: {}\n", repeatSeeds_.size(),
          o_.config.seed, seeds);
    }
    if (cycles == 0 && o_.config.cycles > 0 && o_.cyclesOption && o_.cyclesOption->count() > 0)
      say(stdout, "--cycles {} is not used: checkpointer {} takes no checkpoints (the guests run natively)\n",
          o_.config.cycles, checkpointer->name());
  }
  o_.config.replay = replayOf(*checkpointer);
  // A failure the expected verdicts of its pass list, as it came, is not kept by default.
  o_.config.expectedFailure = [this](const GuestResult& r) {
    const Pass& pass = passOf(r);
    return !pass.expectFile.empty() && differences(pass.expected, {r}).empty();
  };
  const std::time_t startedAt = std::time(nullptr);
  const auto wallStart = std::chrono::steady_clock::now();
  std::fflush(stdout);
  std::vector<GuestResult> ran;
  try {
    ran = runPasses(*checkpointer);
  } catch (const std::exception& e) {
    // Showing the progress failed (standard output is gone, say); the runs have been
    // cleaned up, but there is nothing to report.
    say(stderr, "guest-driver: {}\n", e.what());
    return stoppedStatus().value_or(1);
  }
  std::vector<std::string> unexpected;
  auto results = ofPasses(std::move(ran), *checkpointer, unexpected);
  RunInfo info = runInfo(checkpointer.get(), startedAt);
  info.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return concludeRun(info, results, o_.reports, {}, o_.expect, unexpected, o_.quiet);
}

// Everything the command line asks for that can be checked before anything runs; the
// refusal, or "".
std::string RunCommand::checkCommandLine() {
  if (o_.noKeep && (o_.config.keepWhole || o_.config.keepAll))
    return fmt::format("--no-keep and {} do not go together", o_.config.keepAll ? "--keep-all" : "--keep");
  std::string why = readRerun();
  if (why.empty()) why = checkAdapterOptions();
  if (why.empty()) why = select();
  if (why.empty()) why = planPasses();
  if (why.empty()) why = readExpected();
  if (why.empty()) why = checkReportFiles();
  return why;
}

// --rerun-failures FILE: its results, and what the run takes from them where the command
// line gives none of its own: the checkpointer and the cycles.
std::string RunCommand::readRerun() {
  if (o_.rerunFailures.empty()) return "";
  const std::string& file = o_.rerunFailures;
  if (o_.all || !o_.names.empty()) return "give guest names, --all or --rerun-failures, only one of them";
  if (given("--at")) return "--rerun-failures aims each guest at the state it failed in: give no --at";
  std::string why;
  auto text = readFile(file, why);
  if (!text) return fmt::format("--rerun-failures: cannot read {}: {}", file, why);
  try {
    rerunResults_ = fromJson(*text);
  } catch (const std::runtime_error& e) {
    return fmt::format("--rerun-failures: {}: {}", file, e.what());
  }
  const RunInfo& info = rerunResults_->info;
  if (!given("--checkpointer")) {
    o_.checkpointer = info.checkpointer;
  } else if (o_.checkpointer != info.checkpointer) {
    return fmt::format("--rerun-failures: {} holds results of --checkpointer {}, not {}", file,
                       info.checkpointer, o_.checkpointer);
  }
  if (!given("--cycles")) o_.config.cycles = info.cycles;
  return "";
}

// What is run again of the results: what did not pass in the mode the command line
// names, or else in the one mode it failed in, which the adapter then takes; with the
// seed of the runs it failed in unless --seed is given.
std::string RunCommand::chooseRerun() {
  const std::string& file = o_.rerunFailures;
  Rerun rerun;
  try {
    const RunLabel asked = adapter_->label();
    rerun = rerunOf(*rerunResults_, asked.modeNamed ? asked.mode : "", asked.fault);
  } catch (const std::invalid_argument& e) {
    return fmt::format("--rerun-failures: {} {}", file, e.what());
  }
  if (std::string why = adapter_->takeMode(rerun.mode); !why.empty())
    return fmt::format("--rerun-failures: {}", why);
  for (const auto& failure : rerun.failures) {
    if (!suite::judges::findGuest(failure.guest))
      return fmt::format("--rerun-failures: {} names {}, which is no guest (see guest-driver list)", file,
                         failure.guest);
  }
  if (!o_.seed && rerun.seeds.size() > 1)
    return fmt::format("--rerun-failures: what did not pass in {} comes from runs of {} seeds: give --seed",
                       file, rerun.seeds.size());
  if (!o_.seed && !rerun.seeds.empty()) o_.seed = *rerun.seeds.begin();
  rerun_ = std::move(rerun);
  return "";
}

// The guests named, or every built one with --all (in a soak, every built one that
// loops), or those to run again; less those left out; then the shard of them asked for.
std::string RunCommand::select() {
  if (rerun_) {
    for (const auto& failure : rerun_->failures) {
      const GuestEntry* entry = suite::judges::findGuest(failure.guest);
      if (std::find(selected_.begin(), selected_.end(), entry) == selected_.end()) selected_.push_back(entry);
    }
    if (rerun_->failures.empty()) return "";
  }
  if (o_.all && !o_.names.empty()) return "give guest names or --all, not both";
  if (o_.all) {
    for (const auto& entry : suite::judges::catalog()) {
      if (suite::judges::isBuilt(entry) && (o_.soakMinutes == 0 || suite::judges::soaks(entry)))
        selected_.push_back(&entry);
    }
  }
  for (const auto& name : o_.names) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) return fmt::format("no guest named {} (see guest-driver list)", name);
    if (std::find(selected_.begin(), selected_.end(), entry) != selected_.end())
      return fmt::format("{} is named twice", name);
    selected_.push_back(entry);
  }
  if (selected_.empty()) return o_.all ? "no guest is built" : "name guests to run, or --all";
  if (std::string why = exclude(); !why.empty()) return why;
  if (auto shard = parseShard(o_.shard); shard && !o_.shard.empty()) {
    std::size_t of = selected_.size();
    selected_ = shardOf(std::move(selected_), *shard);
    shardNote_ =
        fmt::format(", shard {}/{} ({} of {} guests)", shard->index, shard->count, selected_.size(), of);
  }
  return "";
}

// --exclude: the guests it names left out of those selected.
std::string RunCommand::exclude() {
  for (const auto& name : o_.exclude) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) return fmt::format("--exclude: no guest named {} (see guest-driver list)", name);
    std::erase(selected_, entry);
  }
  if (selected_.empty()) return "--exclude leaves out every guest selected: none is left to run";
  return "";
}

// The adapter chosen, and the options of every other one left alone: given to another,
// they would be ignored, and the run would not be what was asked for. For a rerun, the
// adapter takes the mode of what is run again before its options are weighed together.
std::string RunCommand::checkAdapterOptions() {
  for (const auto& kind : o_.adapters) {
    if (kind->name() == o_.checkpointer) {
      adapter_ = kind.get();
      continue;
    }
    for (const auto* option : kind->options()) {
      if (option->count() > 0)
        return fmt::format("{} is for --checkpointer {} (this run's is {})", option->get_name(), kind->name(),
                           o_.checkpointer);
    }
  }
  if (!adapter_) return "unknown checkpointer " + o_.checkpointer;
  if (rerunResults_) {
    if (std::string why = chooseRerun(); !why.empty()) return why;
  }
  return adapter_->refusal();
}

// The passes of the run: one per state asked for, each with the guests that reach it.
std::string RunCommand::planPasses() {
  if (rerun_) return planRerunPasses();
  // Aimed at a state, a run must take checkpoints: else it would pass without one.
  const CheckpointAim asked(o_.at);
  if (!asked.anyMoment() && (!adapter_->takesCheckpoints() || o_.config.cycles == 0))
    return fmt::format("--at {} needs checkpoints: a checkpointer other than none, and --cycles 1 or more",
                       o_.at);
  if (!asked.everyState()) {
    passes_.push_back({.state = asked, .guests = selected_});
    return "";
  }
  if (!o_.expect.empty() && o_.expect.find("{state}") == std::string::npos)
    return "--expect holds one state's verdicts: give it with --at STATE, or name a file per state with "
           "{state}";
  for (const auto& state : stateNames()) {
    std::vector<const GuestEntry*> reaching;
    for (const auto* entry : selected_) {
      if (std::find(entry->states.begin(), entry->states.end(), state) != entry->states.end())
        reaching.push_back(entry);
    }
    if (!reaching.empty()) passes_.push_back({.state = state, .guests = std::move(reaching)});
  }
  if (passes_.empty()) return "none of the guests named reaches a state (see guest-driver list)";
  return "";
}

// The passes of a rerun: one per state the guests selected failed in, each with the
// guests that failed in it; the run is aimed at that state, or at each (as with --at all).
std::string RunCommand::planRerunPasses() {
  for (const auto& failure : rerun_->failures) {
    const GuestEntry* entry = suite::judges::findGuest(failure.guest);
    if (std::find(selected_.begin(), selected_.end(), entry) == selected_.end()) continue;
    auto pass =
        std::find_if(passes_.begin(), passes_.end(), [&](const Pass& p) { return p.state == failure.at; });
    if (pass == passes_.end()) pass = passes_.insert(passes_.end(), Pass{.state = failure.at});
    // A guest that failed in several repetitions of a repeated run is run again once.
    if (std::find(pass->guests.begin(), pass->guests.end(), entry) == pass->guests.end())
      pass->guests.push_back(entry);
  }
  if (passes_.empty()) return "";
  o_.at = passes_.size() == 1 ? passes_.front().state.word() : "all";
  bool aimed =
      std::any_of(passes_.begin(), passes_.end(), [](const Pass& p) { return !p.state.anyMoment(); });
  if (aimed && (!adapter_->takesCheckpoints() || o_.config.cycles == 0))
    return fmt::format(
        "--rerun-failures: what did not pass in {} was aimed at a state, which needs checkpoints: "
        "--cycles 1 or more",
        o_.rerunFailures);
  if (passes_.size() > 1 && !o_.expect.empty() && o_.expect.find("{state}") == std::string::npos)
    return "--expect holds one state's verdicts, and what is run again was aimed at several: name a file per "
           "state with {state}";
  return "";
}

// The expected verdicts of each pass, from its state's file where the name has {state}.
std::string RunCommand::readExpected() {
  if (o_.expect.empty()) return "";
  for (auto& pass : passes_) {
    pass.expectFile = o_.expect;
    if (auto at = pass.expectFile.find("{state}"); at != std::string::npos)
      pass.expectFile.replace(at, 7, pass.state.word());
    try {
      pass.expected = readExpectations(pass.expectFile);
    } catch (const std::runtime_error& e) {
      return fmt::format("--expect: {}", e.what());
    }
    pass.known = knownFailuresOf(pass.expected);
  }
  return "";
}

// The files written at the end are checked now, before any guest runs; no two options
// may name the same file (the expected verdicts included).
std::string RunCommand::checkReportFiles() const {
  std::vector<std::pair<std::string, std::string>> outputs;  // option, path
  for (const auto& [option, path] : {std::pair<std::string, std::string>{"--json", o_.reports.json},
                                     {"--junit", o_.reports.junit},
                                     {"--results-page", o_.reports.resultsPage}}) {
    if (path.empty()) continue;
    if (std::string why = whyNotWritable(path); !why.empty())
      return fmt::format("{}: cannot write {}: {}", option, path, why);
    outputs.emplace_back(option, path);
  }
  for (const auto& pass : passes_) {
    if (!pass.expectFile.empty()) outputs.emplace_back("--expect", pass.expectFile);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (sameFile(outputs[i].second, outputs[j].second))
        return fmt::format("{} and {} name the same file, {}", outputs[i].first, outputs[j].first,
                           outputs[j].second);
    }
  }
  return "";
}

// What the reports say of the run; of one that could not be made here, without a
// checkpointer.
RunInfo RunCommand::runInfo(const Checkpointer* checkpointer, std::time_t startedAt) const {
  int cycles = !checkpointer || checkpointer->checkpoints() ? o_.config.cycles : 0;
  RunInfo info{checkpointer ? checkpointer->name() : o_.checkpointer, cycles, o_.config.seed};
  const RunLabel label = checkpointer ? checkpointer->label() : adapter_->label();
  info.checkpointerVersion = label.version;
  info.mode = label.mode;
  info.fault = label.fault;
  info.at = o_.at;
  info.driverVersion = DRIVER_VERSION;
  info.date = isoDateUtc(startedAt);
  info.command = o_.command;
  info.shard = o_.shard;
  info.platform = platform_;
  info.repeatSeeds = repeatSeeds_;
  return info;
}

// A run whose checkpointer cannot be used here: says why, and writes the JSON and the
// results page that say so too, so that a merge of the runs of every mode shows this one
// as not available, with the reason. A distinct status, 77, lets a test run report the
// run as skipped.
int RunCommand::unavailable(const std::string& why, const PlatformInfo& platform) const {
  say(stderr, "guest-driver: {}\n", why);
  if (auto stopped = stoppedStatus()) return *stopped;
  RunInfo info = runInfo(nullptr, std::time(nullptr));
  info.seed = o_.seed.value_or(0);
  info.platform = platform;
  info.unavailable = why;
  if (!o_.reports.json.empty()) writeFile(o_.reports.json, toJson(info, {}));
  if (!o_.reports.resultsPage.empty())
    writeFile(o_.reports.resultsPage, toMarkdown(info, {}, passes_.front().known));
  return 77;
}

// How a guest's run is asked for, for the script its kept directory holds: this driver,
// the options that make a guest's run what it was (the checkpointer and its own options
// as given, its mode where a rerun chose it, the cycles, the limits given), and the
// environment that changes the run.
Replay RunCommand::replayOf(const Checkpointer& checkpointer) const {
  Replay replay;
  std::error_code error;
  replay.driver = std::filesystem::read_symlink("/proc/self/exe", error);
  auto& words = replay.options;
  words = {"--checkpointer", checkpointer.name()};
  for (const auto* option : adapter_->options()) {
    if (option->count() == 0) continue;
    for (const auto& value : option->results()) {
      // A value that starts as an option does would be taken for one.
      if (value.starts_with('-')) {
        words.push_back(option->get_name() + "=" + value);
      } else {
        words.insert(words.end(), {option->get_name(), value});
      }
    }
  }
  const auto implied = adapter_->impliedOptions();
  words.insert(words.end(), implied.begin(), implied.end());
  words.insert(words.end(), {"--cycles", std::to_string(o_.config.cycles)});
  if (given("--command-timeout"))
    words.insert(words.end(), {"--command-timeout", fmt::format("{}", o_.commandTimeout)});
  if (given("--restore-grace"))
    words.insert(words.end(), {"--restore-grace", fmt::format("{}", o_.restoreGrace)});
  if (o_.soakMinutes > 0) words.insert(words.end(), {"--soak", fmt::format("{}", o_.soakMinutes)});
  for (const auto& name : adapter_->environment()) {
    if (const char* value = std::getenv(name.c_str()); value && *value)
      replay.environment.emplace_back(name, value);
  }
  replay.checkpointer = checkpointer.label().text();
  replay.platform = platformLine(platform_);
  replay.version = DRIVER_VERSION;
  replay.repetitions = static_cast<int>(repeatSeeds_.size());
  replay.runSeed = o_.config.seed;
  return replay;
}

// Every pass in one run, side by side: each guest once per state it is aimed at (and per
// repetition, with --repeat), its verdict line printed as it ends, and the live lines of
// those running meanwhile. Guests named but not built fail without running, first.
std::vector<GuestResult> RunCommand::runPasses(Checkpointer& checkpointer) {
  std::vector<const GuestEntry*> runnable;
  std::vector<CheckpointAim> runnableAt;
  std::vector<std::uint64_t> runnableSeeds;
  std::vector<GuestResult> results;
  const std::size_t repetitions = std::max<std::size_t>(1, repeatSeeds_.size());
  for (std::size_t k = 0; k < repetitions; ++k) {
    for (const auto& pass : passes_) {
      for (const auto* entry : pass.guests) {
        if (suite::judges::isBuilt(*entry)) {
          runnable.push_back(entry);
          runnableAt.push_back(pass.state);
          if (!repeatSeeds_.empty()) runnableSeeds.push_back(repeatSeeds_[k]);
          continue;
        }
        GuestResult& r = results.emplace_back();
        r.name = entry->name;
        r.minProgress = entry->minProgress;
        r.at = pass.state;
        r.reason = "not built (" + suite::judges::programPath(*entry) + " or a library it loads is missing)";
        if (!repeatSeeds_.empty()) r.seed = repeatSeeds_[k];
      }
    }
  }
  for (const auto& r : results) say(stdout, "{}{}\n", repetitionOf(r), verdictLine(r, passOf(r).known));
  LiveLines lines(!o_.quiet);
  std::size_t done = 0;  // changed under the runner's lock, one callback at a time
  auto ran = runAll(
      runnable, checkpointer, o_.config,
      [&](const std::vector<Live>& now) { lines.draw(now, done, runnable.size()); },
      [&](const GuestResult& r) {
        ++done;
        lines.clear();
        if (!o_.quiet || !r.passed())
          say(stdout, "{}{}{}\n", repetitionOf(r), verdictLine(r, passOf(r).known),
              o_.verbose ? checkpointMoments(r) : "");
        std::fflush(stdout);
      },
      runnableAt, runnableSeeds);
  lines.clear();
  results.insert(results.end(), ran.begin(), ran.end());
  // Each result of a repetition knows which one it is, by its seed.
  for (auto& r : results) {
    if (!r.seed) continue;
    auto at = std::find(repeatSeeds_.begin(), repeatSeeds_.end(), *r.seed);
    r.repetition = static_cast<int>(at - repeatSeeds_.begin()) + 1;
  }
  return results;
}

// Where a verdict line of a repeated run begins: "run 3 of 40 (seed 1234): ".
std::string RunCommand::repetitionOf(const GuestResult& result) const {
  if (!result.seed || repeatSeeds_.empty()) return "";
  auto at = std::find(repeatSeeds_.begin(), repeatSeeds_.end(), *result.seed);
  return fmt::format("run {} of {} (seed {}): ", at - repeatSeeds_.begin() + 1, repeatSeeds_.size(),
                     *result.seed);
}

// The results pass by pass, each against its own expected verdicts, repetition by
// repetition (what was not the expected one into `unexpected`); each result keeps its
// mode and fault, and what its known failure loses, for a merge of runs.
std::vector<GuestResult> RunCommand::ofPasses(std::vector<GuestResult> all, Checkpointer& checkpointer,
                                              std::vector<std::string>& unexpected) {
  std::vector<GuestResult> results;
  const int repetitions = static_cast<int>(repeatSeeds_.size());
  for (const auto& pass : passes_) {
    std::vector<GuestResult> ofPass;
    for (auto& r : all) {
      if (r.at != pass.state) continue;
      const RunLabel label = checkpointer.label();
      r.mode = label.mode;
      r.fault = label.fault;
      if (auto listed = pass.known.find(r.name); listed != pass.known.end()) r.markKnown(listed->second);
      ofPass.push_back(r);
    }
    // In the order of the repetitions, each held to the expected verdicts on its own.
    std::stable_sort(ofPass.begin(), ofPass.end(),
                     [](const GuestResult& a, const GuestResult& b) { return a.repetition < b.repetition; });
    for (int k = repetitions > 0 ? 1 : 0; k <= repetitions && !pass.expectFile.empty(); ++k) {
      std::vector<GuestResult> ofRepetition;
      std::copy_if(ofPass.begin(), ofPass.end(), std::back_inserter(ofRepetition),
                   [&](const GuestResult& r) { return r.repetition == k; });
      std::string where = passes_.size() > 1 ? fmt::format("at {}: ", pass.state.word()) : "";
      if (k > 0)
        where = fmt::format("run {} of {} (seed {}): {}", k, repetitions, repeatSeeds_[k - 1], where);
      for (auto& line : differences(pass.expected, ofRepetition)) unexpected.push_back(where + line);
    }
    results.insert(results.end(), ofPass.begin(), ofPass.end());
  }
  return results;
}

// The pass a result belongs to: the one of its state.
const Pass& RunCommand::passOf(const GuestResult& result) const {
  for (const auto& pass : passes_) {
    if (pass.state == result.at) return pass;
  }
  return passes_.front();
}

}  // namespace

CLI::Validator shardCheck() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (parseShard(text)) return "";
        return fmt::format("expected K/N, the K-th of N parts with 1 <= K <= N <= {}, got {}", maxShards,
                           text);
      },
      "K/N");
}

// Guests run side by side by default: most of them sleep between their progress items,
// so two per processor the driver may use (its affinity: a run under taskset -c 0,1 has
// two), at least 4 and at most 16; a whole run then takes little more than its longest
// guest on a machine of 8 processors or more.
int defaultJobs() {
  long processors = std::max(1L, suite::readPlatform().processorsUsable);
  return static_cast<int>(std::clamp(2 * processors, 4L, 16L));
}

int runCommand(RunOptions& options) { return RunCommand(options).run(); }

}  // namespace driver
