// guest-driver run, start to end (RunCommand::run): the command line checked, the adapter
// made, the run's namespaces and root directory claimed, the checkpointer's preflight,
// the passes run side by side, and the run concluded with its reports. The steps it
// takes are in run_plan.cpp, run_passes.cpp and run_conclude.cpp (run_command_detail.hpp
// holds what they share); here too the defaults of the run's command line (-j, --shard).
#include <algorithm>
#include <cmath>
#include <random>

#include "commands.hpp"
#include "interrupt.hpp"
#include "platform.hpp"
#include "repeat.hpp"
#include "run_command_detail.hpp"
#include "run_directory.hpp"
#include "run_root.hpp"
#include "shard.hpp"

namespace driver {

namespace run_detail {

namespace {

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

}  // namespace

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

}  // namespace run_detail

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

int runCommand(RunOptions& options) { return run_detail::RunCommand(options).run(); }

}  // namespace driver
