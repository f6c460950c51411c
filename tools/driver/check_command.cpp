/*
 * Examines the machine and the criu on it, and reports whether the two work together.
 * checkCommand() sets up signals, the namespace and the run root, in that order; checkFacts() then
 * gathers everything into one CheckFacts, which checkText() and checkJson() only format.
 * notUsable() is the single judge of the outcome: both reports and the exit status ask it, so they
 * agree. Where no criu is found, only the platform facts and the reason for its absence are
 * reported.
 */
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "criu_checkpointer.hpp"
#include "interrupt.hpp"
#include "platform.hpp"
#include "run_directory.hpp"
#include "run_root.hpp"

namespace driver {

namespace {

// What `guest-driver check` found.
struct CheckFacts {
  suite::PlatformFacts platform;
  std::string criuPath;
  std::string criuVersion;
  std::string criuMissing;                                 // why there is no criu to use, where there is none
  std::string criuCheck;                                   // what `criu check` said, empty when it passed
  std::vector<std::pair<std::string, std::string>> modes;  // each mode, and why it is not available
  // Both reports read this without testing it whenever criuMissing is empty, so it must be set in
  // that case.
  std::optional<suite::CriuReadiness> ready;
};

CheckFacts checkFacts(const CheckOptions& options, const std::filesystem::path& dir) {
  CheckFacts facts;
  // Comes first because the criu probe below is given these facts.
  facts.platform = suite::examinePlatform();
  // The option is in seconds, with fractions: 2.5 becomes 2500 ms.
  suite::CriuLimits limits{.run = std::chrono::milliseconds(std::lround(options.commandTimeout * 1000)),
                           .interrupt = stopFlag()};
  // The probe may not take longer than any single command is allowed: a command timeout shorter
  // than the probe's own limit shortens the probe too.
  limits.probe = std::min(limits.probe, limits.run);
  auto criu = suite::Criu::find(&facts.criuMissing, limits);
  if (!criu) return facts;
  facts.criuPath = criu->path();
  facts.criuVersion = criu->version();
  // The value() relies on the workaround being a name that criuWorkaroundNamed() knows.
  facts.ready = criu->ready(criuWorkaroundNamed(options.workaround).value(), dir, facts.platform);
  // Asked as the run would ask them: with the way around a fault the probe took.
  const suite::Criu& used = facts.ready->criu ? *facts.ready->criu : *criu;
  facts.criuCheck = used.checkFailure();
  // Each mode is listed, the available ones with an empty reason, so the reports can show both
  // kinds.
  for (const auto& mode : criuModes())
    facts.modes.emplace_back(mode, criuModeMissing(used, *criuModeNamed(mode)));
  return facts;
}

// Why criu cannot be used here, or "" when it can.
std::string notUsable(const CheckFacts& facts) {
  if (!facts.criuMissing.empty()) return "checkpointer criu is not available: " + facts.criuMissing;
  // Unlike a missing criu, this one was found but readiness gave back none to run with; its path,
  // version and modes are still reported.
  if (facts.ready && !facts.ready->criu)
    return "checkpointer criu cannot be used here: " + facts.ready->reason;
  return "";
}

// The environment every criu of a run gets, as NAME: value.
std::map<std::string, std::string> criuEnvironment(const CheckFacts& facts) {
  std::map<std::string, std::string> env;
  if (!facts.ready || !facts.ready->criu) return env;
  for (const auto& entry : facts.ready->criu->environment()) {
    // Splits at the first equals sign, so "CRIU_FAULT=130" gives CRIU_FAULT with 130, and further
    // equals signs stay in the value.
    auto equals = entry.find('=');
    env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return env;
}

std::string checkText(const CheckFacts& facts) {
  const auto& p = facts.platform;
  std::string text;
  auto line = [&](const std::string& label, const std::string& value) {
    // Labels are padded to 12 columns so that the values line up; a longer label would push its
    // value to the right.
    text += fmt::format("{:<12} {}\n", label, value);
  };
  line("kernel", p.kernelRelease + " " + p.kernelVersion);
  line("processors",
       fmt::format("{} online, {} usable by the driver", p.processorsOnline, p.processorsUsable));
  line("hypervisor", p.hypervisor ? "yes (the cpuinfo flag)" : "no");
  line("ptrace", (p.ptraceScope.empty() ? std::string("no yama") : "yama ptrace_scope " + p.ptraceScope) +
                     "; " + p.ptrace);
  line("namespaces", p.namespaces);
  line("breakpoints", p.breakpoints ? p.breakpoints->text : "not tried");
  if (!facts.criuMissing.empty()) {
    line("criu", "none: " + facts.criuMissing);
  } else {
    line("criu", facts.criuPath + ", version " + facts.criuVersion);
    line("criu check", facts.criuCheck.empty() ? "passes" : facts.criuCheck);
    for (const auto& [mode, missing] : facts.modes)
      line("mode",
           fmt::format("{:<14} {}", mode, missing.empty() ? "available" : "not available: " + missing));
    const auto& ready = *facts.ready;
    // Three outcomes are told apart: a probe that passed, with its times; one that ran and failed;
    // and none at all, where the workaround was given by name.
    if (ready.probe && ready.probe->ok) {
      line("probe",
           fmt::format("dump {} ms, restore {} ms", ready.probe->dump.count(), ready.probe->restore.count()));
    } else if (ready.probe) {
      line("probe", "failed: " + ready.probe->failure);
    } else {
      line("probe", "not run (--platform-workaround no-breakpoints)");
    }
    line("workaround", ready.workaround.empty() ? "none" : ready.workaround);
    if (!ready.note.empty()) text += ready.note + "\n";
  }
  // The verdict closes the text, after the facts it rests on.
  std::string why = notUsable(facts);
  text += why.empty() ? "criu can be used here\n" : why + "\n";
  return text;
}

std::string checkJson(const CheckFacts& facts) {
  const auto& p = facts.platform;
  nlohmann::json doc = {
      {"kernel", {{"release", p.kernelRelease}, {"version", p.kernelVersion}}},
      {"processors", {{"online", p.processorsOnline}, {"usable", p.processorsUsable}}},
      {"hypervisor", p.hypervisor},
      {"ptrace", {{"scope", p.ptraceScope}, {"seize", p.ptrace}}},
      {"namespaces", p.namespaces},
      {"breakpoints", p.breakpoints ? p.breakpoints->text : ""},
  };
  if (facts.criuMissing.empty()) {
    // Made an object explicitly, since a default json value is null and would be written so if
    // there were no modes.
    nlohmann::json modes = nlohmann::json::object();
    for (const auto& [mode, missing] : facts.modes) modes[mode] = missing.empty() ? "available" : missing;
    doc["criu"] = {{"path", facts.criuPath},
                   {"version", facts.criuVersion},
                   {"check", facts.criuCheck.empty() ? "passes" : facts.criuCheck},
                   {"modes", std::move(modes)}};
    const auto& ready = *facts.ready;
    // The "probe" key is present only for a probe that passed; readers of the JSON must allow for
    // its absence.
    if (ready.probe && ready.probe->ok)
      doc["probe"] = {{"dumpMs", ready.probe->dump.count()}, {"restoreMs", ready.probe->restore.count()}};
    doc["workaround"] = ready.workaround;
    doc["note"] = ready.note;
  } else {
    doc["criu"] = nullptr;
  }
  // Written whether or not criu was found; it is an empty object when there is no usable criu.
  doc["environment"] = criuEnvironment(facts);
  std::string why = notUsable(facts);
  doc["usable"] = why.empty();
  doc["reason"] = why;
  // The kernel's and criu's texts may hold bytes that are not UTF-8; the replace handler
  // substitutes them, where the default one would throw and lose the report.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// guest-driver check: 0 when criu can be used here (with or without a way around a fault
// of the platform), 77 when it cannot, with the reason; 1 when the facts cannot be had.
int checkCommand(const CheckOptions& options) {
  // Tested before any work, so that a path that cannot be written is refused at once and not after
  // the probe has run.
  if (!options.json.empty()) {
    if (std::string why = whyNotWritable(options.json); !why.empty()) {
      say(stderr, "guest-driver: --json: cannot write {}: {}\n", options.json, why);
      return 2;
    }
  }
  stopOnSignals();
  // The probe starts a process tree and criu: in the run's namespaces, as a run does.
  if (auto status = enterRunNamespace()) return *status;
  // Kept in a local until the command returns, so it outlives the probe.
  auto root = RunRoot::claimOrSay();
  if (!root) return 1;
  CheckFacts facts;
  try {
    facts = checkFacts(options, makeProbeDirectory());
  } catch (const CheckpointerUnavailable& e) {
    say(stderr, "guest-driver: {}\n", e.what());
    return 1;
  }
  // Printed before the status is settled, so a machine where criu cannot be used still gets its
  // full report.
  say(stdout, "{}", checkText(facts));
  if (!options.json.empty() && !writeFile(options.json, checkJson(facts))) return 1;
  // An interruption takes precedence over 0 and 77: a probe cut short by a signal says nothing
  // about the machine.
  if (auto stopped = stoppedStatus()) return *stopped;
  return notUsable(facts).empty() ? 0 : 77;
}

}  // namespace driver
