// Proving a criu on this machine before any guest runs: the probe (a small process tree
// dumped and restored, each step watched for a stalled log), what its failure says when
// read beside the platform's facts (a dump that hangs waiting for a task to trap, where
// hardware breakpoints never fire), and the choice of the criu to use (Criu::ready), with
// criu's own way around such breakpoints tried where it is allowed.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "criu.hpp"
#include "procfs.hpp"

namespace suite {

namespace {

// Whether the log has a line holding `text`.
bool logSays(const std::filesystem::path& log, const std::string& text) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether the log ends where criu waits for a task to trap on a hardware breakpoint, as
// it takes its code out of a task caught in a system call ("Waiting for 3 to trap").
bool endsWaitingForTrap(const std::filesystem::path& log) {
  static const std::regex waiting("Waiting for [0-9]+ to trap");
  return std::regex_search(Criu::logTail(log, 3), waiting);
}

// The probe's step `step` that failed, as criu's result and its log tell.
Criu::Probe failedStep(const std::string& step, const Criu::Result& result,
                       const std::filesystem::path& log) {
  std::string error = result.error.substr(0, result.error.find('\n'));
  Criu::Probe probe;
  probe.failure = error.starts_with("criu ") ? error : "criu " + step + " failed: " + error;
  probe.log = log;
  probe.stalled = result.stalled;
  probe.waitingForTrap = endsWaitingForTrap(log);
  probe.breakpointsNoticed = logSays(log, "Hardware breakpoints don't seem to work");
  return probe;
}

}  // namespace

Criu::Probe Criu::probe(const std::filesystem::path& dir) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits_.run;
  auto left = [&] {
    return std::max(Duration{1}, std::chrono::duration_cast<Duration>(deadline - Clock::now()));
  };
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  std::filesystem::create_directories(dir, error);
  if (error) return {.failure = "cannot make " + dir.string() + ": " + error.message()};
  Options options;
  prepare(options);
  std::optional<Guest> tree;
  try {
    tree.emplace(Guest::start(helperBinary("criu-probe-tree").string(), std::move(options)));
  } catch (const std::exception& e) {
    return {.failure = std::string("cannot start the probe's process tree: ") + e.what()};
  }
  if (!tree->waitForOutput("ready\n", left()))
    return {.failure = "the probe's process tree did not start: " + tree->transcript()};
  Criu stepping = *this;
  stepping.limits_.stall = kProbeStall;
  const auto images = dir / "images";
  stepping.limits_.run = left();
  auto dumped = stepping.dump(*tree, images);
  if (!dumped.ok) return failedStep("dump", dumped, images / "dump.log");
  stepping.limits_.run = left();
  auto restored = stepping.restore(*tree, images);
  if (!restored.ok) return failedStep("restore", restored, images / "restore.log");
  Probe probe{.ok = true, .dump = dumped.took, .restore = restored.took};
  probe.breakpointsNoticed = logSays(images / "dump.log", "Hardware breakpoints don't seem to work");
  auto processes = tree->processes();
  auto alive = std::count_if(processes.begin(), processes.end(),
                             [](pid_t pid) { return proc::state(pid).value_or('Z') != 'Z'; });
  if (tree->pid() <= 0 || alive != 2) {
    probe.ok = false;
    probe.failure =
        "criu restore returned, but " + std::to_string(alive) + " of the tree's 2 processes came back";
    probe.log = images / "restore.log";
  }
  tree->kill();
  return probe;
}

namespace {

// Why a dump waits for a task to trap, as the tracer found (see breakpointsFire).
std::string trapCause(const PlatformFacts& facts) {
  if (!facts.breakpoints) return "and hardware breakpoints were not tried";
  switch (facts.breakpoints->kind) {
    case Breakpoints::Kind::Fire:
      return "though hardware breakpoints fire here";
    case Breakpoints::Kind::NeverFire:
      return "and hardware breakpoints are accepted but never fire on this machine";
    default:
      return "and hardware breakpoints are " + facts.breakpoints->text;
  }
}

// The probe's failure, with what the platform's facts say of it.
std::string explained(const Criu::Probe& probe, const PlatformFacts& facts) {
  std::string why = probe.failure;
  if (probe.waitingForTrap) why += "; it was waiting for a task to trap, " + trapCause(facts);
  if (probe.breakpointsNoticed) why += "; criu says hardware breakpoints don't seem to work";
  if (!facts.ptraceWorks()) why += "; ptrace: " + facts.ptrace;
  if (!facts.namespacesWork()) why += "; " + facts.namespaces;
  return why;
}

// "; its log ends: A | B | C", or nothing where there is no log to quote.
std::string logEnd(const Criu::Probe& probe) {
  if (probe.log.empty()) return "";
  std::string tail = Criu::logTail(probe.log, 3);
  if (tail.empty()) return "";
  for (auto at = tail.find('\n'); at != std::string::npos; at = tail.find('\n', at))
    tail.replace(at, 1, " | ");
  return "; its log ends: " + tail;
}

// The line that says criu runs without hardware breakpoints because its dumps hung
// waiting for a task to trap.
std::string withoutBreakpointsNote(const PlatformFacts& facts) {
  std::string how = std::string("criu runs without them (") + Criu::kNoBreakpoints + ")";
  if (facts.breakpoints && facts.breakpoints->kind == Breakpoints::Kind::NeverFire)
    return "criu: hardware breakpoints do not fire on this machine; " + how;
  if (facts.breakpoints && facts.breakpoints->kind == Breakpoints::Kind::Fire)
    return "criu: dumps hang waiting for a task to trap though hardware breakpoints fire here; " + how;
  return "criu: dumps hang waiting for a task to trap (hardware breakpoints: " +
         (facts.breakpoints ? facts.breakpoints->text : std::string("not tried")) + "); " + how;
}

// A fault injected by the environment this process was given, which every criu inherits.
std::string inheritedFault() {
  const char* fault = std::getenv("CRIU_FAULT");
  return fault && *fault ? std::string("CRIU_FAULT=") + fault + " (from the environment)" : "";
}

}  // namespace

CriuReadiness Criu::ready(Workaround how, const std::filesystem::path& dir,
                          const PlatformFacts& facts) const {
  if (how == Workaround::NoBreakpoints) {
    return {
        .criu = withoutBreakpoints(),
        .workaround = kNoBreakpoints,
        .note = std::string("criu: runs without hardware breakpoints (") + kNoBreakpoints + "), as asked"};
  }
  CriuReadiness ready{.probe = probe(dir / "probe")};
  const Probe& first = *ready.probe;
  if (first.ok) {
    ready.criu = *this;
    ready.workaround = inheritedFault();
    if (first.breakpointsNoticed) {
      ready.workaround = "criu's own: it runs without hardware breakpoints";
      ready.note =
          "criu: hardware breakpoints do not fire on this machine; criu found it out itself and runs "
          "without them";
    }
    return ready;
  }
  std::string why = explained(first, facts);
  if (first.waitingForTrap && how == Workaround::Auto) {
    Criu without = withoutBreakpoints();
    Probe retry = without.probe(dir / "probe-without-breakpoints");
    if (retry.ok) {
      return {.criu = without,
              .probe = retry,
              .workaround = kNoBreakpoints,
              .note = withoutBreakpointsNote(facts)};
    }
    ready.reason = why + logEnd(first) + "; and without hardware breakpoints (" + kNoBreakpoints +
                   "): " + retry.failure + logEnd(retry);
    ready.probe = retry;
    return ready;
  }
  if (first.waitingForTrap)
    why += std::string("; criu's way around it, running without hardware breakpoints (") + kNoBreakpoints +
           "), is off";
  ready.reason = why + logEnd(first);
  return ready;
}

}  // namespace suite
