#include "criu.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "procfs.hpp"
#include "spawn.hpp"

namespace suite {

namespace {

// Whether a line of a criu log is one criu writes here without any fault, and goes on:
// never the reason for a failure. Every reason taken from a criu log leaves these out.
bool harmless(const std::string& line) {
  // Raising RLIMIT_NOFILE needs CAP_SYS_RESOURCE, which the driver need not have.
  return line.find("Can't setup RLIMIT_NOFILE") != std::string::npos;
}

// The error lines of a criu log.
std::string errorLines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  std::string errors;
  while (std::getline(in, line)) {
    if (line.find("Error") != std::string::npos && !harmless(line)) errors += line + "\n";
  }
  return errors;
}

// The size of the file at `path`, 0 while there is none.
std::uintmax_t sizeOf(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

}  // namespace

std::string noteTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  char when[32] = "";
  if (gmtime_r(&seconds, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", when, static_cast<int>(ms));
  return stamp;
}

namespace {

// `text` as one word for /bin/sh, quoted only where it needs to be.
std::string noteWord(const std::string& text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("_@%+=:,./-", c);
  });
  return plain ? text : shellWord(text);
}

}  // namespace

void noteCriuCommand(const std::filesystem::path& dir, const std::vector<std::string>& env,
                     const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& setting : env) {
    // NAME=value, its value quoted where it needs to be.
    auto equals = setting.find('=');
    line +=
        (equals == std::string::npos ? noteWord(setting)
                                     : setting.substr(0, equals + 1) + noteWord(setting.substr(equals + 1))) +
        " ";
  }
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += noteWord(argv[i]);
  }
  std::ofstream(dir / kCriuCommandsFile, std::ios::app) << "# " << noteTime() << "\n" << line << "\n";
}

namespace {

// Runs `options` (its interrupt replaced) while another thread watches `log`: once it
// has not grown for limits.stall the run is killed and `stalled` set. The run stays in
// this thread, whose end a restored tree's parent-death signal would follow.
SpawnResult spawnWatchingLog(SpawnOptions options, const CriuLimits& limits, const std::filesystem::path& log,
                             bool& stalled) {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  options.interrupt = &stop;
  auto watch = std::async(std::launch::async, [&] {
    auto size = sizeOf(log);
    auto grew = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = std::chrono::steady_clock::now();
      if (auto grown = sizeOf(log); grown != size) {
        size = grown;
        grew = now;
      }
      if (limits.interrupt && *limits.interrupt) stop = true;
      if (now - grew >= limits.stall && !stop) {
        stalled = true;
        stop = true;
      }
    }
  });
  auto run = spawn(options);
  done = true;
  watch.get();
  return run;
}

// Removes what this criu run left of its own directories in /tmp. criu makes them there
// by a fixed name whatever TMPDIR says (/tmp/.criu.mntns.XXXXXX, where a restore builds
// the guest's mounts), and removes them itself, unless it is killed first (its run limit,
// a stalled log, an interrupt) or fails on the way. Only the directories its own log
// names are taken, once it has ended: those of other criu runs on the machine, which
// may still be in use, are none of this run's. A directory that is a mount here is left.
void removeWhatCriuLeft(const std::filesystem::path& log) {
  static const std::regex made(R"(/tmp/\.criu\.[a-z_]+\.[A-Za-z0-9]{6}\b)");
  std::ifstream in(log);
  std::vector<std::string> named;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/tmp/.criu.") == std::string::npos) continue;
    for (std::sregex_iterator at(line.begin(), line.end(), made), end; at != end; ++at) {
      if (std::find(named.begin(), named.end(), at->str()) == named.end()) named.push_back(at->str());
    }
  }
  struct stat tmp {};
  if (named.empty() || stat("/tmp", &tmp) != 0) return;
  for (const auto& dir : named) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != tmp.st_dev) continue;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

// Runs `criu mode args...`, with `env` set in its environment and `keep` descriptors
// inherited as they are, within the limits; ok when it returned status 0. Its log is
// written at level 4, which shows where criu stopped (a dump waiting for a task to trap).
// What it left in /tmp is removed once it has ended.
Criu::Result runCriu(const std::string& criu, const std::vector<std::string>& env, const std::string& mode,
                     std::vector<std::string> args, std::vector<int> keep, const CriuLimits& limits,
                     const std::filesystem::path& log) {
  args.insert(args.begin(), {criu, mode});
  args.push_back("-v4");
  noteCriuCommand(log.parent_path(), env, args);
  SpawnOptions options{.argv = std::move(args),
                       .setEnv = env,
                       .keep = std::move(keep),
                       .timeout = limits.run,
                       .interrupt = limits.interrupt};
  Criu::Result result;
  auto run =
      limits.stall > Duration{0} ? spawnWatchingLog(options, limits, log, result.stalled) : spawn(options);
  removeWhatCriuLeft(log);
  result.took = run.took;
  result.ok = run.succeeded();
  if (run.launchError) {
    result.error = run.launchError->text;
  } else if (run.timedOut) {
    result.error = "criu " + mode + " did not return within " + seconds(limits.run);
  } else if (result.stalled) {
    result.error = "criu " + mode + " stalled: its log did not grow for " + seconds(limits.stall);
  } else if (run.interrupted) {
    result.error = "criu " + mode + " was interrupted";
  } else if (!result.ok) {
    result.error = errorLines(log);
    if (result.error.empty()) {
      // A criu that fails before its log is open says why on its standard error.
      while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
      result.error = "criu " + run.status.describe() + " and wrote no error to its log" +
                     (run.output.empty() ? "" : ": " + run.output);
    }
  }
  // A dump's statistics come on its standard output: "Memory pages written: 30 (0x1e)".
  static const std::string written = "Memory pages written: ";
  if (auto at = run.output.find(written); result.ok && at != std::string::npos)
    result.pagesWritten = std::strtol(run.output.c_str() + at + written.size(), nullptr, 10);
  return result;
}

// The cookie under which a guest's working directory is saved as an external mount, for a
// copy to have its own (DumpMode::forCopies).
constexpr const char* workdirCookie = "guest-workdir";

// Runs the dump `run` with an action script that, at criu's post-dump stage (the tree
// saved and still stopped), writes to the fifo `stopped` and waits for a line on the fifo
// `go`; calls `whileStopped` in between. What it throws is thrown once criu has ended.
Criu::Result dumpHolding(const std::function<Criu::Result(std::string script)>& run,
                         const std::filesystem::path& images, const std::function<void()>& whileStopped) {
  auto stopped = images / "stopped.fifo";
  auto go = images / "go.fifo";
  auto script = images / "stopped.sh";
  for (const auto& fifo : {stopped, go}) {
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0)
      return {.error = "cannot make " + fifo.string() + ": " + strerror(errno)};
  }
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "# criu's action script: once the dump is saved, the driver takes what it needs\n"
           "# while the tree is still stopped, and says when criu may go on.\n"
           "[ \"$CRTOOLS_SCRIPT_ACTION\" = post-dump ] || exit 0\n"
        << "echo stopped > " << shellWord(stopped.string()) << " && read go < " << shellWord(go.string())
        << "\nexit 0\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Held open for reading, so that the script's write does not wait for a reader.
  int held = open(stopped.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) return {.error = "cannot open " + stopped.string() + ": " + strerror(errno)};
  auto dump = std::async(std::launch::async, run, script.string());
  std::exception_ptr failed;
  bool called = false;
  while (dump.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    pollfd ready{held, POLLIN, 0};
    char byte;
    if (called || poll(&ready, 1, 20) <= 0 || read(held, &byte, 1) != 1) {
      if (called) dump.wait_for(std::chrono::milliseconds(20));
      continue;
    }
    called = true;
    try {
      whileStopped();
    } catch (...) {
      failed = std::current_exception();
    }
    // The script opens the fifo for reading just after its write; criu is killed at
    // its run limit should it never come.
    for (;;) {
      int w = open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) {
        if (write(w, "go\n", 3) != 3) {
        }
        close(w);
        break;
      }
      if (dump.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
  }
  close(held);
  Criu::Result result = dump.get();
  if (failed) std::rethrow_exception(failed);
  return result;
}

// How criu names a terminal outside the saved tree: tty[rdev:dev], in hex.
std::string externalTerminal(const TerminalDevice& device) {
  char name[64];
  snprintf(name, sizeof name, "tty[%lx:%lx]", static_cast<unsigned long>(device.rdev),
           static_cast<unsigned long>(device.dev));
  return name;
}

std::string externalTerminal(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return {};
  return externalTerminal(TerminalDevice{sb.st_rdev, sb.st_dev});
}

// The --external that saves the guest's terminal, which belongs to this side, as
// external (handed back at restore), if it has one.
void saveTerminalAsExternal(const Guest& guest, std::vector<std::string>& args) {
  if (!guest.terminalDevice()) return;
  args.push_back("--external");
  args.push_back(externalTerminal(*guest.terminalDevice()));
}

}  // namespace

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

namespace {

// A guest held still in a freezer cgroup of its own is handed to criu as it is, frozen:
// criu takes the tree from the cgroup without letting it run, and leaves the cgroup as it
// found it.
void fromFreezer(const Guest& guest, std::vector<std::string>& args) {
  if (const Freezer* freezer = guest.freezer()) args.insert(args.end(), {"--freeze-cgroup", freezer->path()});
}

}  // namespace

Criu::Result Criu::dump(Guest& guest, const std::filesystem::path& images) const {
  return dump(guest, images, DumpMode{});
}

Criu::Result Criu::dump(Guest& guest, const std::filesystem::path& images, const DumpMode& mode) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {"-t",      std::to_string(guest.initPid()), "-D", images.string(), "-o",
                                   "dump.log"};
  // The guest's mount namespace is a copy of this side's, with a /proc of its own on
  // top. Every mount that is one of this side's is saved as external, to be bound again
  // from here at restore: criu otherwise archives each tmpfs (with tar) and mounts each
  // file system anew, which costs more than the rest of the dump and restore together,
  // and gives the restored guest copies where it had this side's own /dev/shm. The
  // guest's /proc is its own and is saved and mounted anew as before, and so is the
  // devpts instance of a guest with terminals of its own (Options::ownTerminals): every
  // restore, a copy's too, gets a fresh instance, where criu opens the tree's terminal
  // pairs again under their indexes, which no terminal elsewhere can have taken.
  args.insert(args.end(), {"--external", "mnt[]", "--display-stats"});
  saveTerminalAsExternal(guest, args);
  if (mode.forCopies)
    args.insert(args.end(), {"--external", "mnt[" + guest.workdir().string() + "]:" + workdirCookie});
  fromFreezer(guest, args);
  if (mode.leaveRunning) args.push_back("--leave-running");
  if (mode.trackMem) args.push_back("--track-mem");
  if (!mode.prevImages.empty()) args.insert(args.end(), {"--prev-images-dir", mode.prevImages});
  if (mode.pageServerPort > 0)
    args.insert(args.end(),
                {"--page-server", "--address", "127.0.0.1", "--port", std::to_string(mode.pageServerPort)});
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  Result result;
  if (mode.whileStopped) {
    auto run = [&](std::string script) {
      auto withScript = args;
      withScript.insert(withScript.end(), {"--action-script", std::move(script)});
      return runCriu(path_, environmentFor(Step::Dump), "dump", std::move(withScript), {}, limits_,
                     images / "dump.log");
    };
    result = dumpHolding(run, images, mode.whileStopped);
  } else {
    result =
        runCriu(path_, environmentFor(Step::Dump), "dump", std::move(args), {}, limits_, images / "dump.log");
  }
  if (result.ok && !mode.leaveRunning) guest.dumped();
  return result;
}

Criu::Result Criu::preDump(Guest& guest, const std::filesystem::path& images,
                           const std::string& prevImages) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {"-t",          std::to_string(guest.initPid()),
                                   "-D",          images.string(),
                                   "-o",          "pre-dump.log",
                                   "--track-mem", "--external",
                                   "mnt[]",       "--display-stats"};
  saveTerminalAsExternal(guest, args);
  fromFreezer(guest, args);
  if (!prevImages.empty()) args.insert(args.end(), {"--prev-images-dir", prevImages});
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  return runCriu(path_, environmentFor(Step::Dump), "pre-dump", std::move(args), {}, limits_,
                 images / "pre-dump.log");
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

Criu::Service::~Service() {
  if (run_.valid()) finish(Duration{0});
}

SpawnResult Criu::Service::finish(Duration within) {
  if (!run_.valid()) return {};
  if (run_.wait_for(within) != std::future_status::ready) stop_ = true;
  return run_.get();
}

std::unique_ptr<Criu::Service> Criu::startService(const std::string& mode, std::vector<std::string> args,
                                                  const std::filesystem::path& images,
                                                  std::string* why) const {
  std::filesystem::create_directories(images);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    if (why) *why = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  args.insert(args.begin(), {path_, mode});
  args.insert(args.end(),
              {"-D", images.string(), "-o", mode + ".log", "--status-fd", std::to_string(ready[1])});
  std::unique_ptr<Service> service(new Service);
  noteCriuCommand(images, environmentFor(Step::Service), args);
  SpawnOptions options{.argv = std::move(args),
                       .setEnv = environmentFor(Step::Service),
                       .output = Sink::null(),
                       .errors = Sink::sameAsOutput(),
                       .keep = {ready[1]},
                       .timeout = limits_.run,
                       .interrupt = &service->stop_};
  service->run_ = std::async(std::launch::async, [options] { return spawn(options); });
  // Ready once it writes its byte; not when it ends first, or says nothing within the
  // deadline of any criu run (a loaded machine can take seconds over criu's start).
  auto deadline = std::chrono::steady_clock::now() + limits_.run;
  bool started = false;
  for (;;) {
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char byte;
      started = read(ready[0], &byte, 1) == 1;
      break;
    }
    if (service->run_.wait_for(Duration{0}) == std::future_status::ready) break;
    if (std::chrono::steady_clock::now() > deadline || (limits_.interrupt && *limits_.interrupt)) break;
  }
  close(ready[0]);
  close(ready[1]);
  if (started) return service;
  auto result = service->finish(Duration{0});
  std::string reason = errorLines(images / (mode + ".log"));
  if (auto end = reason.find('\n'); end != std::string::npos) reason.erase(end);
  if (reason.empty()) {
    reason = result.launchError                      ? result.launchError->text
             : result.timedOut || result.interrupted ? "it was not ready within " + seconds(limits_.run)
                                                     : result.status.describe() + " before it was ready";
  }
  if (why) *why = "criu " + mode + ": " + reason;
  return nullptr;
}

std::unique_ptr<Criu::Service> Criu::pageServer(const std::filesystem::path& images, std::string* why) const {
  // A port free now: the kernel picks one for a socket bound to port 0, which is closed
  // again for the page server to bind.
  int port = 0;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) close(s);
  if (port == 0) {
    if (why) *why = std::string("no free local port: ") + strerror(errno);
    return nullptr;
  }
  auto service =
      startService("page-server", {"--address", "127.0.0.1", "--port", std::to_string(port)}, images, why);
  if (service) service->port_ = port;
  return service;
}

std::unique_ptr<Criu::Service> Criu::lazyPages(const std::filesystem::path& images, std::string* why) const {
  return startService("lazy-pages", {}, images, why);
}

Criu::Result Criu::restore(Guest& guest, const std::filesystem::path& images) const {
  return restore(guest, images, {});
}

Criu::Result Criu::restore(Guest& guest, const std::filesystem::path& images,
                           const std::vector<Inherited>& extra) const {
  return restoreWith(guest, images, extra, {});
}

Criu::Result Criu::restoreCopy(Guest& copy, const std::filesystem::path& images,
                               const std::filesystem::path& workdir, const Guest& original) const {
  return restoreWith(copy, images, {},
                     {.workdir = workdir, .name = "restore-copy", .running = original.initPid()});
}

Criu::Result Criu::restoreLazily(Guest& guest, const std::filesystem::path& images,
                                 const std::vector<Inherited>& extra) const {
  return restoreWith(guest, images, extra, {.lazy = true});
}

Criu::Result Criu::restoreWith(Guest& guest, const std::filesystem::path& images,
                               const std::vector<Inherited>& extra, const RestoreHow& how) const {
  auto pidfile = images / (how.name == "restore" ? std::string("restored.pid") : how.name + ".pid");
  auto log = how.name + ".log";
  std::filesystem::remove(pidfile);
  // -d and -S: criu returns once the tree runs, and the tree's init is a sibling of criu,
  // a child of this process.
  std::vector<std::string> args = {"-D", images.string(), "-o", log,         "-d",
                                   "-S", "--root",        "/",  "--pidfile", pidfile.string()};
  // The mounts saved as external (see dump) are bound from where they are on this side.
  args.insert(args.end(), {"--ext-mount-map", "auto"});
  if (!how.workdir.empty())
    args.insert(args.end(),
                {"--external", std::string("mnt[") + workdirCookie + "]:" + how.workdir.string()});
  if (how.lazy) args.push_back("--lazy-pages");
  if (leaveStopped_) args.push_back("--leave-stopped");
  // The cgroups are the driver's own (a freezer's, which takes the restored tree in before
  // it reads it), not the guest's. Left to criu, each restore mounts every hierarchy for
  // a moment in a directory of the images, where a restore of another guest making its
  // mount namespace meanwhile takes a copy of the mount, and then fails to find it gone
  // ("mnt-v2: Can't stat mountpoint .../.criu.cgyard.XXXXXX").
  const bool cgroupsAsked =
      std::any_of(extra_.restore.begin(), extra_.restore.end(),
                  [](const std::string& o) { return o.rfind("--manage-cgroups", 0) == 0; });
  if (!cgroupsAsked) args.push_back("--manage-cgroups=ignore");
  std::vector<int> keep;
  for (auto& [fd, name] : guest.keptPipes()) {
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(fd) + "]:" + name);
    keep.push_back(fd);
  }
  for (const auto& [fd, name] : extra) {
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(fd) + "]:" + name);
    keep.push_back(fd);
  }
  // The guest's terminal (a copy's own), in place of the one the image names (for a copy,
  // the original's), opened through its master: the slave may live in a devpts instance
  // this side does not see.
  Fd terminal;
  if (guest.terminalDevice() && guest.savedTerminalDevice()) {
    try {
      terminal = guest.openTerminal();
    } catch (const std::exception& e) {
      return {.error = e.what()};
    }
    args.push_back("--inherit-fd");
    args.push_back("fd[" + std::to_string(terminal.get()) +
                   "]:" + externalTerminal(*guest.savedTerminalDevice()));
    keep.push_back(terminal.get());
  }
  args.insert(args.end(), extra_.restore.begin(), extra_.restore.end());
  Result result = runCriu(path_, environmentFor(Step::Restore), "restore", std::move(args), std::move(keep),
                          limits_, images / log);
  terminal.reset();
  if (!result.ok) return result;
  std::ifstream in(pidfile);
  pid_t init = 0;
  in >> init;
  if (init <= 0) {
    result.ok = false;
    result.error = "criu restore returned but wrote no pid to " + pidfile.string();
    return result;
  }
  if (init == how.running) {
    result.ok = false;
    result.error = "criu restore named the init of the tree still running (" + std::to_string(init) +
                   "), not a restored one";
    return result;
  }
  guest.restored(init);
  return result;
}

Criu::Result Criu::dumpLeavingRunning(Guest& guest, const std::filesystem::path& images) const {
  std::filesystem::create_directories(images);
  std::vector<std::string> args = {
      "-t", std::to_string(guest.initPid()), "-D", images.string(), "-o", "dump.log", "--leave-running"};
  fromFreezer(guest, args);
  saveTerminalAsExternal(guest, args);
  args.insert(args.end(), extra_.dump.begin(), extra_.dump.end());
  return runCriu(path_, environmentFor(Step::Dump), "dump", std::move(args), {}, limits_,
                 images / "dump.log");
}

std::string Criu::terminalName(const std::string& path) { return externalTerminal(path); }

std::string Criu::logTail(const std::filesystem::path& log, std::size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || harmless(line)) continue;
    last.push_back(std::move(line));
    if (last.size() > lines) last.erase(last.begin());
  }
  std::string text;
  for (const auto& line : last) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace suite
