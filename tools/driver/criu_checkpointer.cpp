// The criu adapter: each guest runs restorable, with a /proc of its own namespace (a
// descriptor on /proc/self/maps is saved by its path there), and each cycle dumps the
// guest's whole tree from its init into the run's image directory, in the way its mode
// says, and restores it from there as a child of the driver, its pipes and terminal
// handed back. Each restore (and each copy's) leaves the restored tree stopped, for the
// driver to read its state before any of it runs, and to continue it. A guest that calls the checkpointer's
// interface gets it too, backed by this adapter (criu_requests.hpp).
#include "criu_checkpointer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "adapters.hpp"
#include "cli_checks.hpp"
#include "criu.hpp"
#include "criu_faults.hpp"
#include "criu_log.hpp"
#include "criu_options.hpp"
#include "criu_requests.hpp"
#include "procfs.hpp"

namespace driver {

namespace {

using namespace std::chrono_literals;
using Step = suite::Criu::Step;

// A dump's time, and the pages it wrote where criu said.
CheckpointTaken recordDump(RunContext& run, const suite::Criu::Result& result) {
  run.dumpTimes.push_back(result.took);
  return {.pagesWritten = result.pagesWritten};
}

class CriuCheckpointer : public Checkpointer {
 public:
  CriuCheckpointer(suite::Criu criu, CriuSettings settings, int cycles)
      : criu_(std::move(criu)),
        settings_(settings),
        cycles_(cycles),
        fault_(settings.fault ? criuFaultOf(*settings.fault) : nullptr),
        origin_(suite::criuOrigin(criu_.path())) {}

  std::string name() const override { return "criu"; }
  std::string version() const override { return criu_.version(); }
  RunLabel label() const override {
    return {.name = name(),
            .version = version(),
            .path = origin_.path,
            .release = origin_.release,
            .mode = nameOf(settings_.mode),
            .fault = settings_.fault,
            .faultWords = fault_ ? fault_->label() : ""};
  }
  bool checkpoints() const override { return true; }
  // The request clients are checkpointed when they ask, through the interface; a
  // checkpoint drawn at random could come while one of theirs is being taken.
  bool drawsMoments(const suite::judges::GuestEntry& entry) const override { return !bindsInterface(entry); }
  bool restoresCopies() const override { return settings_.mode == CriuMode::LeaveRunning; }

  // The probe (Criu::ready): from here on every criu runs as it decided, and the guests'
  // with the run's own options and the fault asked for, which the probe does without.
  Preflight preflight(const std::filesystem::path& dir, const suite::PlatformFacts& facts) override {
    auto ready = criu_.ready(settings_.workaround, dir, facts);
    if (!ready.criu) throw CheckpointerUnavailable("checkpointer criu cannot be used here: " + ready.reason);
    if (fault_ && ready.workaround == suite::Criu::kNoBreakpoints && !fault_->goesWithoutBreakpoints())
      throw CheckpointerUnavailable(fmt::format(
          "{} cannot be injected here: on this machine criu runs without hardware breakpoints ({}), {}, and "
          "its dumps would hang under another ({})",
          fault_->label(), suite::Criu::kNoBreakpoints, oneFaultCode(), ready.note));
    criu_ = ready.criu->withOptions(settings_.options);
    if (fault_) criu_ = criu_.withFault(fault_->injection());
    Preflight done{.workaround = ready.workaround, .note = ready.note};
    if (ready.probe) {
      done.dump = ready.probe->dump;
      done.restore = ready.probe->restore;
    }
    return done;
  }

  suite::Guest launch(RunContext& run, suite::Options options) override {
    suite::Criu::prepare(options);
    // A copy restored beside the guest gets a working directory of its own in place of
    // the guest's, which must be a mount to be replaced.
    if (settings_.mode == CriuMode::LeaveRunning) options.workdirMount = true;
    if (bindsInterface(run.entry)) return launchWithInterface(run, std::move(options));
    return suite::Guest::start(suite::judges::programPath(run.entry), std::move(options));
  }

  CheckpointTaken checkpoint(RunContext& run, suite::Guest& guest, int cycle) override {
    switch (settings_.mode) {
      case CriuMode::Dump:
      case CriuMode::LazyPages:
        return dumpOrThrow(run, guest, cycle, imagesOf(run, cycle), {});
      case CriuMode::PreDump:
        return preDumpsThenDump(run, guest, cycle);
      case CriuMode::Snapshot:
        return snapshot(run, guest, cycle);
      case CriuMode::LeaveRunning:
        return dumpForCopy(run, guest, cycle);
      case CriuMode::PageServer:
        return dumpToPageServer(run, guest, cycle);
    }
    throw std::logic_error("a criu mode without a checkpoint");
  }

  void restart(RunContext& run, suite::Guest& guest, int cycle) override {
    // A guest left running has nothing to come back from.
    if (leftRunning(cycle)) return;
    if (settings_.mode == CriuMode::LazyPages) return restartLazily(run, guest, cycle);
    auto result = criu_.leavingStopped().restore(guest, imagesOf(run, cycle), interfaceEnds(run));
    if (!result.ok)
      throwFailed(fmt::format("restart {}", cycle), failure(result, imagesOf(run, cycle) / "restore.log"),
                  fault_, Step::Restore);
    run.restoreTimes.push_back(result.took);
  }

  int serve(RunContext& run, suite::Guest& guest) override {
    return serveRequests(criu_, run, guest, fault_);
  }

  bool restartRequested(RunContext& run, suite::Guest& guest, int cycle) override {
    return driver::restartRequested(criu_, run, guest, cycle, fault_);
  }

  std::optional<suite::Guest> restoreCopy(RunContext& run, const suite::Guest& guest, int cycle) override {
    if (settings_.mode != CriuMode::LeaveRunning) return std::nullopt;
    auto workdir = copyWorkdirOf(run, cycle);
    if (!std::filesystem::is_directory(workdir))
      throw CheckpointError("no copy of the working directory was taken at the checkpoint");
    suite::Guest copy = suite::Guest::copyOf(guest, workdir);
    auto images = imagesOf(run, cycle);
    auto result = criu_.leavingStopped().restoreCopy(copy, images, workdir, guest);
    if (!result.ok)
      throwFailed("restoring it", failure(result, images / "restore-copy.log"), fault_, Step::Restore);
    return copy;
  }

 private:
  // Where the copy restored from checkpoint `cycle` has its working directory.
  static std::filesystem::path copyWorkdirOf(const RunContext& run, int cycle) {
    return run.workdir.parent_path() / fmt::format("work-copy-{}", cycle);
  }

  // Where cycle `cycle` is restored from: the end of its chain of images.
  static std::filesystem::path imagesOf(const RunContext& run, int cycle) {
    return run.images / fmt::format("cycle-{}", cycle);
  }

  // Whether checkpoint `cycle` left the guest running, with nothing to restart.
  bool leftRunning(int cycle) const {
    return settings_.mode == CriuMode::LeaveRunning ||
           (settings_.mode == CriuMode::Snapshot && cycle < cycles_);
  }

  CheckpointTaken dumpOrThrow(RunContext& run, suite::Guest& guest, int cycle,
                              const std::filesystem::path& images, const suite::Criu::DumpMode& how) {
    auto result = criu_.dump(guest, images, how);
    if (!result.ok)
      throwFailed(fmt::format("checkpoint {}", cycle), failure(result, images / "dump.log"), fault_,
                  Step::Dump);
    CheckpointTaken taken = recordDump(run, result);
    // criu takes a tree from its frozen cgroup as it is, but where it thaws the cgroup to
    // seize the tasks one by one (its interrupt-only mode says so in its log).
    taken.savedAsHanded = guest.freezer() &&
                          suite::proc::readText(images / "dump.log").value_or("").find("unfreezing cgroup") ==
                              std::string::npos;
    return taken;
  }

  // Pre-dumps in cycle-N-pre-1, -2, ..., each against the one before, then the dump
  // against the last; criu links each to its parent.
  CheckpointTaken preDumpsThenDump(RunContext& run, suite::Guest& guest, int cycle) {
    std::string prev;
    std::vector<CheckpointTaken::PreDump> preDumps;
    for (int i = 1; i <= settings_.preDumps; ++i) {
      auto pre = run.images / fmt::format("cycle-{}-pre-{}", cycle, i);
      auto result = criu_.preDump(guest, pre, prev);
      if (!result.ok)
        throwFailed(fmt::format("pre-dump {} of checkpoint {}", i, cycle),
                    failure(result, pre / "pre-dump.log"), fault_, Step::Dump);
      preDumps.push_back({result.took, result.pagesWritten});
      prev = "../" + pre.filename().string();
    }
    auto taken = dumpOrThrow(run, guest, cycle, imagesOf(run, cycle), {.trackMem = true, .prevImages = prev});
    taken.preDumps = std::move(preDumps);
    // The tree ran on between the pre-dumps.
    taken.savedAsHanded = taken.savedAsHanded && taken.preDumps.empty();
    return taken;
  }

  // Every cycle against the cycle before; the last one ends the guest.
  CheckpointTaken snapshot(RunContext& run, suite::Guest& guest, int cycle) {
    return dumpOrThrow(run, guest, cycle, imagesOf(run, cycle),
                       {.leaveRunning = cycle<cycles_, .trackMem = true, .prevImages = cycle> 1
                                            ? fmt::format("../cycle-{}", cycle - 1)
                                            : ""});
  }

  // While the dump holds the tree stopped: the working directory copied for the copy
  // restored from this image (the files the guest opened by path are opened again by the
  // copy at the same path, where the copy of the directory is bound), and the guest's
  // output up to the dump read, which the copy carries on from.
  CheckpointTaken dumpForCopy(RunContext& run, suite::Guest& guest, int cycle) {
    auto copy = copyWorkdirOf(run, cycle);
    std::string output, errors;
    auto whileStopped = [&] {
      std::error_code error;
      std::filesystem::copy(
          run.workdir, copy,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
      if (error)
        throw CheckpointError(fmt::format("checkpoint {} failed: cannot copy the working directory: {}",
                                          cycle, error.message()));
      output = guest.takeOutput();
      errors = guest.takeErrors();
    };
    auto taken = dumpOrThrow(run, guest, cycle, imagesOf(run, cycle),
                             {.leaveRunning = true, .forCopies = true, .whileStopped = whileStopped});
    taken.output = std::move(output);
    taken.errors = std::move(errors);
    return taken;
  }

  // The pages go into cycle-N, the page server's directory; the rest of the image into
  // cycle-N-dump, copied there after.
  CheckpointTaken dumpToPageServer(RunContext& run, suite::Guest& guest, int cycle) {
    auto images = imagesOf(run, cycle);
    auto local = run.images / fmt::format("cycle-{}-dump", cycle);
    CheckpointTaken taken;
    // The page server ends once the dump has closed its connection.
    Beside server{.step = fmt::format("checkpoint {}", cycle),
                  .mode = "page-server",
                  .within = 10s,
                  .late = "did not end after the dump"};
    std::string why;
    besideService(server, criu_.pageServer(images, &why), why, [&](const suite::Criu::Service& service) {
      taken = dumpOrThrow(run, guest, cycle, local, {.pageServerPort = service.port()});
    });
    for (const auto& file : std::filesystem::directory_iterator(local)) {
      auto to = images / file.path().filename();
      if (!std::filesystem::exists(to)) std::filesystem::copy(file.path(), to);
    }
    return taken;
  }

  // The restore with a criu lazy-pages serving the image's pages, which ends once it
  // has handed all of them back (or is killed at the run limit).
  void restartLazily(RunContext& run, suite::Guest& guest, int cycle) {
    auto images = imagesOf(run, cycle);
    Beside server{.step = fmt::format("restart {}", cycle),
                  .mode = "lazy-pages",
                  .within = criu_.limits().run,
                  .late = "did not hand back every page in time"};
    std::string why;
    besideService(server, criu_.lazyPages(images, &why), why, [&](const suite::Criu::Service&) {
      auto result = criu_.leavingStopped().restoreLazily(guest, images, interfaceEnds(run));
      if (!result.ok)
        throwFailed(server.step, failure(result, images / "restore.log"), fault_, Step::Restore);
      run.restoreTimes.push_back(result.took);
    });
  }

  // A criu service (a page-server, a lazy-pages) beside a step of a cycle: the step
  // ("checkpoint 2"), the service's mode, how long it has to end by itself once the step
  // is done, and what its failure says where it did not end in time.
  struct Beside {
    std::string step;
    std::string mode;
    std::chrono::milliseconds within;
    std::string late;
  };

  // Runs `work` with `service` beside it, nullptr where it did not start (`why`): then
  // the step fails. A service that `work` throws past is killed; else it has `within` to
  // end by itself, and one that does not end well fails the step ("criu page-server did
  // not end after the dump", or how it ended).
  template <typename Work>
  void besideService(const Beside& beside, std::unique_ptr<suite::Criu::Service> service,
                     const std::string& why, Work work) {
    if (!service) throwFailed(beside.step, why, fault_, Step::Service);
    try {
      work(*service);
    } catch (...) {
      service->finish(0ms);
      throw;
    }
    auto served = service->finish(beside.within);
    if (served.succeeded()) return;
    bool late =
        served.timedOut || served.interrupted || served.status == suite::ExitStatus::killedBy(SIGKILL);
    throwFailed(beside.step,
                fmt::format("criu {} {}", beside.mode, late ? beside.late : served.status.describe()), fault_,
                Step::Service);
  }

  suite::Criu criu_;
  const CriuSettings settings_;
  const int cycles_;
  const CriuFault* const fault_;    // injected into criu, or none
  const suite::CriuOrigin origin_;  // where the criu run comes from, for the reports
};

}  // namespace

const std::vector<std::string>& criuModes() {
  static const std::vector<std::string> modes = {"dump",          "pre-dump",    "snapshot",
                                                 "leave-running", "page-server", "lazy-pages"};
  return modes;
}

const std::string& nameOf(CriuMode mode) { return criuModes().at(static_cast<std::size_t>(mode)); }

std::optional<CriuMode> criuModeNamed(std::string_view name) {
  const auto& modes = criuModes();
  auto at = std::find(modes.begin(), modes.end(), name);
  if (at == modes.end()) return std::nullopt;
  return static_cast<CriuMode>(at - modes.begin());
}

std::string criuModeMissing(const suite::Criu& criu, CriuMode mode) {
  switch (mode) {
    case CriuMode::PreDump:
    case CriuMode::Snapshot:
      return criu.memoryTrackingMissing();
    case CriuMode::LazyPages:
      return criu.lazyPagesMissing();
    case CriuMode::Dump:
    case CriuMode::LeaveRunning:
    case CriuMode::PageServer:
      return "";
  }
  return "";
}

const std::vector<std::string>& criuWorkarounds() {
  static const std::vector<std::string> names = {"auto", "off", "no-breakpoints"};
  return names;
}

std::optional<suite::Criu::Workaround> criuWorkaroundNamed(std::string_view name) {
  const auto& names = criuWorkarounds();
  auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return std::nullopt;
  return static_cast<suite::Criu::Workaround>(at - names.begin());
}

std::unique_ptr<Checkpointer> makeCriu(const AdapterSetup& setup, const CriuSettings& settings) {
  suite::CriuLimits limits{.run = setup.timeout, .interrupt = setup.interrupt};
  limits.probe = std::min(limits.probe, setup.timeout);
  std::string why;
  auto criu = suite::Criu::find(&why, limits);
  if (!criu) throw CheckpointerUnavailable("checkpointer criu is not available: " + why);
  // Asked for, the way around a platform's fault holds for the checks of the mode too.
  if (settings.workaround == suite::Criu::Workaround::NoBreakpoints) criu = criu->withoutBreakpoints();
  if (std::string missing = criuModeMissing(*criu, settings.mode); !missing.empty())
    throw CheckpointerUnavailable("criu mode " + nameOf(settings.mode) + " is not available: " + missing);
  return std::make_unique<CriuCheckpointer>(std::move(*criu), settings, setup.cycles);
}

namespace {

// The codes --fault takes, for its help: "1 (dump early), 2 (restore root task only), ...;
// not here: 132 (...)".
std::string faultCodes() {
  std::string here, silent, notHere;
  for (const auto& f : criuFaults()) {
    std::string& list = !f.notHere.empty() ? notHere : f.silent ? silent : here;
    list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", f.code, f.name);
  }
  if (!silent.empty()) here += "; firing nowhere in the Debian builds' runs: " + silent;
  return notHere.empty() ? here : here + "; not applying to them (refused): " + notHere;
}

// --fault's check: one of criu's codes.
CLI::Validator faultCheck() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        int code = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
        if (error == std::errc() && end == text.data() + text.size() && criuFaultOf(code)) return "";
        return fmt::format("expected one of criu's fault codes (see --help), got {}", text);
      },
      "");
}

// The words of a list: "a, b or c".
std::string oneOf(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

// criu's options: its mode, the pre-dumps of its pre-dump mode, how it may get around a
// fault of the platform, and criu's own options for its dumps and restores.
class CriuKind : public AdapterKind {
 public:
  CriuKind() : AdapterKind("criu", "CRIU 4 or later, in one of its modes (--mode)") {}

  void addOptions(CLI::App& run) override {
    const auto& modes = criuModes();
    std::vector<std::string> others(modes.begin() + 1, modes.end());
    modeOption_ = own(run.add_option("--mode", mode_,
                                     "how criu checkpoints (--checkpointer criu): " + modes.front() +
                                         " (default), " + oneOf(others))
                          ->check(CLI::IsMember(modes)));
    preDumpsOption_ =
        own(run.add_option("--pre-dumps", preDumps_, "pre-dumps before each dump (--mode pre-dump)")
                ->capture_default_str()
                ->check(wholeFrom(1, 20)));
    own(run.add_option(
               "--platform-workaround", workaround_,
               "how criu may get around a fault of this machine (--checkpointer criu): auto (a dump "
               "that hangs waiting for a task to trap is probed again without hardware breakpoints, " +
                   suite::Criu::kNoBreakpoints +
                   "), off (none: the probe's failure stops the run), no-breakpoints "
                   "(without them from the start, unprobed)")
            ->capture_default_str()
            ->check(CLI::IsMember(criuWorkarounds())));
    own(run.add_option("--criu-option", criuOptions_,
                       "one of criu's own options, given to the dumps, the restores or both as criu takes it "
                       "(--checkpointer criu; repeatable): --criu-option --tcp-established, "
                       "--criu-option --ghost-limit=1M")
            ->type_name("OPT")
            ->allow_extra_args(false)
            ->take_all()
            ->check(CLI::Validator([](const std::string& option) { return criuOptionRefusal(option); }, "")));
    own(run.add_option(
               "--fault", fault_,
               "a fault criu injects into itself in every guest's cycles (CRIU_FAULT): " + faultCodes())
            ->type_name("CODE")
            ->check(faultCheck()));
  }

  std::string refusal() const override {
    if (preDumpsOption_->count() > 0 && mode_ != nameOf(CriuMode::PreDump))
      return fmt::format("--pre-dumps is for --mode pre-dump (this run's is {})", mode_);
    if (!fault_) return "";
    const CriuFault& fault = *criuFaultOf(*fault_);
    if (!fault.notHere.empty())
      return fmt::format("--fault {}: {} does not apply here: {}", fault.code, fault.label(), fault.notHere);
    if (workaround_ == "no-breakpoints" && !fault.goesWithoutBreakpoints())
      return fmt::format(
          "--fault {} and --platform-workaround no-breakpoints do not go together: {}, and running without "
          "hardware breakpoints is code {}",
          fault.code, oneFaultCode(), suite::Criu::kNoBreakpointsCode);
    const char* inherited = std::getenv("CRIU_FAULT");
    if (inherited && *inherited)
      return fmt::format("--fault {} and CRIU_FAULT={} from the environment do not go together: {}",
                         fault.code, inherited, oneFaultCode());
    return "";
  }

  RunLabel label() const override {
    const CriuFault* fault = fault_ ? criuFaultOf(*fault_) : nullptr;
    return {.name = name(),
            .mode = mode_,
            .modeNamed = modeOption_->count() > 0,
            .fault = fault_,
            .faultWords = fault ? fault->label() : ""};
  }
  std::vector<std::string> impliedOptions() const override {
    if (modeOption_->count() > 0) return {};
    return {"--mode", mode_};
  }
  std::vector<std::string> environment() const override { return {"SUITE_CRIU", "CRIU_FAULT"}; }
  std::vector<std::string> modes() const override { return criuModes(); }
  bool runsOn(const std::string& mode) const override { return mode == nameOf(CriuMode::LeaveRunning); }
  std::optional<FaultWords> faultWords(int code) const override {
    const CriuFault* fault = criuFaultOf(code);
    if (!fault) return std::nullopt;
    return FaultWords{fault->label(), fault->what};
  }
  std::string faultInjector() const override { return "criu injected into itself (CRIU_FAULT)"; }
  std::string takeMode(const std::string& mode) override {
    if (mode.empty()) return "";
    if (!criuModeNamed(mode)) return "criu has no mode " + mode;
    if (modeOption_->count() > 0 && mode != mode_) return fmt::format("--mode is {}, not {}", mode_, mode);
    mode_ = mode;
    return "";
  }
  // criu is proved on a small tree before any guest runs, with the platform's facts.
  bool examinesPlatform() const override { return true; }

  std::unique_ptr<Checkpointer> make(const AdapterSetup& setup) const override {
    return makeCriu(setup, {.mode = criuModeNamed(mode_).value(),
                            .preDumps = preDumps_,
                            .workaround = criuWorkaroundNamed(workaround_).value(),
                            .options = placeCriuOptions(criuOptions_),
                            .fault = fault_});
  }

 private:
  std::string mode_ = nameOf(CriuMode::Dump);
  int preDumps_ = CriuSettings{}.preDumps;
  std::string workaround_ = criuWorkarounds().front();
  std::vector<std::string> criuOptions_;
  const CLI::Option* modeOption_ = nullptr;
  const CLI::Option* preDumpsOption_ = nullptr;
  std::optional<int> fault_;
};

}  // namespace

std::unique_ptr<AdapterKind> criuKind() { return std::make_unique<CriuKind>(); }

}  // namespace driver
