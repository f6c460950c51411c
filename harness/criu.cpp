// Finding criu and the variants of one: the criu to use (Criu::find, Criu::at and the
// version it reports), what a guest needs to be dumped (Criu::prepare), the copies of a
// Criu that differ in how its runs go (leaving a restored tree stopped, without hardware
// breakpoints, a fault injected, criu options of its own added, and the environment each
// step is run with), and what `criu check` says of this kernel. The probe that proves a
// criu here is in criu_probe.cpp, the runs of criu in criu_run.cpp, the dumps, restores
// and services in criu_dump.cpp, criu_restore.cpp and criu_services.cpp.
#include "criu.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "spawn.hpp"

namespace suite {

std::optional<Criu> Criu::at(const std::string& path, std::string* why, CriuLimits limits) {
  auto probe = spawn({.argv = {path, "--version"}, .timeout = limits.probe, .interrupt = limits.interrupt});
  std::string reason;
  if (probe.launchError) {
    reason = probe.launchError->text;
  } else if (probe.timedOut) {
    reason = path + " --version did not return within " + seconds(limits.probe);
  } else if (!probe.succeeded()) {
    reason = path + " --version " + probe.status.describe();
  } else {
    auto at = probe.output.find("Version:");
    int major = at == std::string::npos ? 0 : std::atoi(probe.output.c_str() + at + 8);
    if (major >= 4) {
      // The rest of the "Version:" line, without its spaces.
      std::string version = probe.output.substr(at + 8, probe.output.find('\n', at) - (at + 8));
      version.erase(0, version.find_first_not_of(" \t"));
      version.erase(version.find_last_not_of(" \t\r") + 1);
      return Criu(path, limits, version);
    }
    reason = path + " is not criu 4 or later";
  }
  if (why) *why = reason;
  return std::nullopt;
}

std::optional<Criu> Criu::find(std::string* why, CriuLimits limits) {
  // An explicit choice is that criu or none: another one in its place would be judged
  // under the chosen one's name.
  const char* chosen = std::getenv("SUITE_CRIU");
  if (chosen && *chosen) {
    std::string reason;
    if (auto criu = at(chosen, &reason, limits)) return criu;
    if (why) *why = std::string("SUITE_CRIU=") + chosen + " cannot be used: " + reason;
    return std::nullopt;
  }
  std::vector<std::string> candidates;
  candidates.push_back("criu");
  const char* cache = std::getenv("SUITE_CACHE_DIR");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache) {
    candidates.push_back(std::string(cache) + "/criu");
  } else if (xdg) {
    candidates.push_back(std::string(xdg) + "/checkpoint-guests/criu");
  } else if (home) {
    candidates.push_back(std::string(home) + "/.cache/checkpoint-guests/criu");
  }
  for (auto& candidate : candidates) {
    if (auto criu = at(candidate, nullptr, limits)) return criu;
  }
  if (why) *why = "no criu of version 4 or later (run scripts/provision-criu.sh, or set SUITE_CRIU)";
  return std::nullopt;
}

void Criu::prepare(Options& options) {
  options.restorable = true;
  options.ownProc = true;
}

Criu Criu::leavingStopped() const {
  Criu stopped = *this;
  stopped.leaveStopped_ = true;
  return stopped;
}

namespace {

// The entry of criu's environment that sets fault `code`.
std::string faultEntry(int code) { return "CRIU_FAULT=" + std::to_string(code); }

// criu takes one fault code: `env` with `code`'s in place of any other.
std::vector<std::string> withFaultCode(std::vector<std::string> env, int code) {
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("CRIU_FAULT="); });
  env.push_back(faultEntry(code));
  return env;
}

}  // namespace

const std::string Criu::kNoBreakpoints = faultEntry(kNoBreakpointsCode);

Criu Criu::withoutBreakpoints() const {
  Criu without = *this;
  without.environment_ = withFaultCode(std::move(without.environment_), kNoBreakpointsCode);
  return without;
}

Criu Criu::withFault(const Fault& fault) const {
  Criu injected = *this;
  injected.fault_ = fault;
  return injected;
}

std::vector<std::string> Criu::environmentFor(Step step) const {
  if (!fault_ || !fault_->aimsAt(step)) return environment_;
  return withFaultCode(environment_, fault_->code);
}

Criu Criu::withOptions(ExtraOptions extra) const {
  Criu with = *this;
  with.extra_ = std::move(extra);
  return with;
}

std::string Criu::memoryTrackingMissing() const {
  std::string missing = featureMissing("mem_dirty_track");
  return missing.empty() ? missing : "this kernel does not track memory changes (" + missing + ")";
}

std::string Criu::lazyPagesMissing() const {
  std::string missing = featureMissing("uffd-noncoop");
  return missing.empty() ? missing : "no userfaultfd for lazy pages (" + missing + ")";
}

std::string Criu::featureMissing(const std::string& feature) const {
  return checkSays({"--feature", feature});
}

std::string Criu::checkFailure() const { return checkSays({}); }

std::string Criu::checkSays(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {path_, "check"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string command = "criu check";
  for (const auto& arg : args) command += " " + arg;
  auto check = spawn({.argv = std::move(argv),
                      .setEnv = environmentFor(Step::Check),
                      .timeout = limits_.probe,
                      .interrupt = limits_.interrupt});
  if (check.succeeded()) return {};
  std::string said = check.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (auto end = said.rfind('\n'); end != std::string::npos) said.erase(0, end + 1);
  // "Warn  (criu/cr-check.c:824): Dirty tracking is OFF. ...": the words after the place.
  if (auto colon = said.find("): "); colon != std::string::npos) said.erase(0, colon + 3);
  std::string how = check.launchError ? check.launchError->text
                    : check.timedOut  ? "it did not return within " + seconds(limits_.probe)
                                      : check.status.describe();
  return command + ": " + (said.empty() ? how : said);
}

}  // namespace suite
