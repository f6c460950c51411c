// guest-driver: lists the guests, and runs them under a checkpointer, judging each one
// from its output and its processes. See the README's "Driver" section.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>

#include "expected.hpp"
#include "platform.hpp"
#include "report.hpp"
#include "run_directory.hpp"
#include "run_root.hpp"
#include "runner.hpp"
#include "states.hpp"

namespace {

using suite::judges::GuestEntry;

// Set by SIGINT, SIGTERM, SIGHUP, or SIGPIPE on standard output or error: the runs end
// early, within about a second, and clean up after themselves. The driver then exits
// with 128 + the number of the first such signal.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};

void requestStop(int sig) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, sig);
  stopRequested = true;
}

// SIGPIPE stops the run only when it comes from standard output or error (the reader
// of `guest-driver ... | head -1` is gone), not from a pipe to a guest that has ended;
// a broken pipe polls as an error, a terminal hung up as a hang-up.
void brokenPipe(int sig) {
  int saved = errno;
  pollfd streams[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(streams, 2, 0) > 0 && ((streams[0].revents | streams[1].revents) & (POLLERR | POLLHUP)) != 0)
    requestStop(sig);
  errno = saved;
}

// Prints as fmt::print does, but a stream that cannot be written (its reader gone) does
// not end the driver: what follows, the report files and the clean-up, still happens.
template <typename... Args>
void say(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  try {
    fmt::print(stream, format, std::forward<Args>(args)...);
  } catch (const std::exception&) {
  }
}

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 100;
}

std::string outputKind(suite::Output output) {
  switch (output) {
    case suite::Output::Pipe:
      return "pipe";
    case suite::Output::File:
      return "file";
    case suite::Output::Terminal:
      return "terminal";
  }
  return "unknown";
}

// The namespaces a guest runs in of its own: always a PID namespace, an IPC one for the
// guests with fixed System V keys.
std::vector<std::string> namespacesOf(const GuestEntry& entry) {
  std::vector<std::string> namespaces = {"pid"};
  if (entry.privateIpc) namespaces.push_back("ipc");
  return namespaces;
}

double windowSeconds(const GuestEntry& entry) { return std::chrono::duration<double>(entry.window).count(); }

// Every guest: a table on the terminal, or with `json` an array of objects.
int list(bool json) {
  const auto& all = suite::judges::catalog();
  if (json) {
    nlohmann::json guests = nlohmann::json::array();
    for (const auto& entry : all) {
      guests.push_back({{"name", entry.name},
                        {"description", entry.description},
                        {"program", entry.program},
                        {"window", windowSeconds(entry)},
                        {"loops", suite::judges::soaks(entry)},
                        {"namespaces", namespacesOf(entry)},
                        {"output", outputKind(entry.output)},
                        {"built", suite::judges::isBuilt(entry)},
                        {"states", entry.states}});
    }
    fmt::print("{}\n", guests.dump(2));
    return 0;
  }
  // "loops": whether it runs without end, so that a soak runs it.
  fmt::print("{:<18} {:>6}  {:<5}  {:<10}  {:<8}  {:<9}  {:<17}  {}\n", "guest", "window", "loops",
             "namespaces", "output", "built", "states", "description");
  for (const auto& entry : all) {
    std::string namespaces;
    for (const auto& ns : namespacesOf(entry)) namespaces += (namespaces.empty() ? "" : ",") + ns;
    std::string states;
    for (const auto& state : entry.states) states += (states.empty() ? "" : ",") + state;
    fmt::print("{:<18} {:>4g} s  {:<5}  {:<10}  {:<8}  {:<9}  {:<17}  {}\n", entry.name, windowSeconds(entry),
               suite::judges::soaks(entry) ? "yes" : "no", namespaces, outputKind(entry.output),
               suite::judges::isBuilt(entry) ? "yes" : "not built", states.empty() ? "-" : states,
               entry.description);
  }
  return 0;
}

// Writes `text` to `path`, saying why when it cannot.
bool writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
  std::size_t written = 0;
  while (fd >= 0 && written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    written += static_cast<std::size_t>(n);
  }
  bool ok = fd >= 0 && written == text.size();
  int error = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) say(stderr, "guest-driver: cannot write {}: {}\n", path, strerror(error));
  return ok;
}

// The checks of numeric options. CLI11 runs them on the text as given, before it converts
// it, so that a value out of range, not finite or not a number is refused in plain words.

// A decimal number (as in 2, 0.5 or 1e3) from `low` to `high`; `zero` is also accepted
// as "none" when it is not empty, and says what 0 means.
CLI::Validator numberFrom(double low, double high, const std::string& unit, const std::string& zero = "") {
  std::string expected = fmt::format("expected {}a number of {} from {} to {}",
                                     zero.empty() ? "" : "0 (" + zero + ") or ", unit, low, high);
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool number = error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
        if (number && ((value >= low && value <= high) || (!zero.empty() && value == 0))) return "";
        return fmt::format("{}, got {}", expected, text);
      },
      fmt::format("{}{} to {}", zero.empty() ? "" : "0, or ", low, high));
}

// A whole number from `low` to `high`, written in decimal digits.
template <typename Number>
CLI::Validator wholeFrom(Number low, Number high, const std::string& what = "a whole number") {
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        Number value{};
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool digits = !text.empty() &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && error == std::errc() && end == text.data() + text.size() && value >= low &&
            value <= high)
          return "";
        return fmt::format("expected {} from {} to {}, got {}", what, low, high, text);
      },
      fmt::format("{} to {}", low, high));
}

// Guests run side by side by default: most of them sleep between their progress items,
// so two per processor the driver may use (its affinity: a run under taskset -c 0,1 has
// two), at least 4 and at most 16; a whole run then takes little more than its longest
// guest on a machine of 8 processors or more.
int defaultJobs() {
  long processors = std::max(1L, suite::readPlatform().processorsUsable);
  return static_cast<int>(std::clamp(2 * processors, 4L, 16L));
}

// Why an output file cannot be written at `path`, or "" when it can. A file that does not
// exist yet is created and removed again, so that nothing is left behind when the run is
// then refused; one that exists is opened for writing and left as it is.
std::string whyNotWritable(const std::string& path) {
  if (path.ends_with('/')) return strerror(EISDIR);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return strerror(EISDIR);
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) unlink(path.c_str());
  }
  if (fd < 0) return strerror(errno);
  close(fd);
  return "";
}

// The file `path` names, for telling whether two options name the same regular file;
// nothing for one that is something else (/dev/stdout, say).
std::optional<std::filesystem::path> fileKey(const std::string& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return std::nullopt;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  return error ? std::filesystem::path(path) : key;
}

// --shard K/N: run the K-th of N parts of the selected guests.
struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N
};

constexpr int maxShards = 64;

std::optional<Shard> parseShard(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto whole = [](std::string_view digits, int& value) {
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return true;
  };
  Shard shard;
  std::string_view view = text;
  if (!whole(view.substr(0, slash), shard.index) || !whole(view.substr(slash + 1), shard.count))
    return std::nullopt;
  if (shard.index < 1 || shard.index > shard.count || shard.count > maxShards) return std::nullopt;
  return shard;
}

CLI::Validator shardCheck() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        if (parseShard(text)) return "";
        return fmt::format("expected K/N, the K-th of N parts with 1 <= K <= N <= {}, got {}", maxShards,
                           text);
      },
      "K/N");
}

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

// The text of the file at `path`, or nullopt with the system's reason in `why`.
std::optional<std::string> readFile(const std::string& path, std::string& why) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    why = strerror(EISDIR);
    return std::nullopt;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// From here on a signal ends whatever the driver waits for (criu included) within about a
// second: SIGINT, SIGTERM and SIGHUP, and SIGPIPE on standard output or error.
void stopOnSignals() {
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  stop.sa_handler = brokenPipe;
  sigaction(SIGPIPE, &stop, nullptr);
}

// --platform-workaround NAME, one of driver::criuWorkarounds().
suite::Criu::Workaround workaroundNamed(const std::string& name) {
  const auto& names = driver::criuWorkarounds();
  auto at = std::find(names.begin(), names.end(), name) - names.begin();
  return static_cast<suite::Criu::Workaround>(at);
}

// The platform as the reports carry it: the machine's facts, the checkpointer's version
// where it is criu, and what its preflight found.
driver::PlatformInfo platformInfo(const suite::PlatformFacts& facts, const std::string& criuVersion,
                                  const driver::Preflight& preflight) {
  driver::PlatformInfo platform;
  platform.kernel = facts.kernelRelease + " " + facts.kernelVersion;
  platform.processorsOnline = facts.processorsOnline;
  platform.processorsUsable = facts.processorsUsable;
  platform.hypervisor = facts.hypervisor;
  platform.criu = criuVersion;
  if (facts.breakpoints) platform.breakpoints = facts.breakpoints->text;
  platform.workaround = preflight.workaround;
  if (preflight.dump && preflight.restore) {
    platform.probeDumpMs = static_cast<double>(preflight.dump->count());
    platform.probeRestoreMs = static_cast<double>(preflight.restore->count());
  }
  return platform;
}

// A fresh directory for the probe of criu, in the run's root (the temporary directory),
// named as a guest's run directory is.
std::filesystem::path makeProbeDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "guest-driver-criu-probe-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw driver::CheckpointerUnavailable(fmt::format("cannot make {}: {}", pattern, strerror(errno)));
  return pattern;
}

// The checkpointer's preflight, in a directory of the run's own: removed after it, or,
// when it fails and `config` keeps what fails, moved out of the run's root and named in
// the reason. Throws CheckpointerUnavailable as the preflight does.
driver::Preflight preflightOf(driver::Checkpointer& checkpointer, const suite::PlatformFacts& facts,
                              const driver::RunConfig& config) {
  const std::filesystem::path dir = makeProbeDirectory();
  auto removed = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  try {
    auto done = checkpointer.preflight(dir, facts);
    removed();
    return done;
  } catch (const driver::CheckpointerUnavailable& e) {
    if (!config.keep) {
      removed();
      throw;
    }
    auto kept = config.keepIn.empty() ? dir : driver::moveOut(dir, config.keepIn);
    throw driver::CheckpointerUnavailable(fmt::format("{} [kept in {}]", e.what(), kept.string()));
  } catch (...) {
    removed();
    throw;
  }
}

// What a run prints first: the platform in one line, and the one line that says how the
// checkpointer gets around a fault of it, where it does.
void sayPlatform(const driver::PlatformInfo& platform, const driver::Preflight& preflight) {
  say(stdout, "platform: {}\n", driver::platformLine(platform, preflight.note.empty()));
  if (!preflight.note.empty()) say(stdout, "{}\n", preflight.note);
}

// A run whose checkpointer cannot be used here: says why, and writes the JSON and the
// results page that say so too, so that a merge of the runs of every mode shows this one
// as not available, with the reason. A distinct status, 77, lets a test run report the
// run as skipped.
int unavailableRun(const std::string& why, driver::RunInfo info, const std::string& jsonFile,
                   const std::string& resultsPage, const driver::KnownFailures& knownFailures) {
  say(stderr, "guest-driver: {}\n", why);
  if (stopSignal != 0) return 128 + stopSignal;
  info.unavailable = why;
  if (!jsonFile.empty()) writeFile(jsonFile, driver::toJson(info, {}));
  if (!resultsPage.empty()) writeFile(resultsPage, driver::toMarkdown(info, {}, knownFailures));
  return 77;
}

// guest-driver check: the facts of this machine a user setting up needs, and whether
// criu can be used here.
struct CheckOptions {
  std::string json;
  std::string workaround = "auto";
  double commandTimeout = 120;
};

// What `guest-driver check` found.
struct CheckFacts {
  suite::PlatformFacts platform;
  std::string criuPath;
  std::string criuVersion;
  std::string criuMissing;                                 // why there is no criu to use, where there is none
  std::string criuCheck;                                   // what `criu check` said, empty when it passed
  std::vector<std::pair<std::string, std::string>> modes;  // each mode, and why it is not available
  std::optional<suite::CriuReadiness> ready;
};

CheckFacts checkFacts(const CheckOptions& options, const std::filesystem::path& dir) {
  CheckFacts facts;
  facts.platform = suite::examinePlatform();
  suite::CriuLimits limits{.run = std::chrono::milliseconds(std::lround(options.commandTimeout * 1000)),
                           .interrupt = &stopRequested};
  limits.probe = std::min(limits.probe, limits.run);
  auto criu = suite::Criu::find(&facts.criuMissing, limits);
  if (!criu) return facts;
  facts.criuPath = criu->path();
  facts.criuVersion = criu->version();
  facts.ready = criu->ready(workaroundNamed(options.workaround), dir, facts.platform);
  // Asked as the run would ask them: with the way around a fault the probe took.
  const suite::Criu& used = facts.ready->criu ? *facts.ready->criu : *criu;
  facts.criuCheck = used.checkFailure();
  for (const auto& mode : driver::criuModes())
    facts.modes.emplace_back(mode, driver::criuModeMissing(used, mode));
  return facts;
}

// Why criu cannot be used here, or "" when it can.
std::string notUsable(const CheckFacts& facts) {
  if (!facts.criuMissing.empty()) return "checkpointer criu is not available: " + facts.criuMissing;
  if (facts.ready && !facts.ready->criu)
    return "checkpointer criu cannot be used here: " + facts.ready->reason;
  return "";
}

// The environment every criu of a run gets, as NAME: value.
std::map<std::string, std::string> criuEnvironment(const CheckFacts& facts) {
  std::map<std::string, std::string> env;
  if (!facts.ready || !facts.ready->criu) return env;
  for (const auto& entry : facts.ready->criu->environment()) {
    auto equals = entry.find('=');
    env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return env;
}

std::string checkText(const CheckFacts& facts) {
  const auto& p = facts.platform;
  std::string text;
  auto line = [&](const std::string& label, const std::string& value) {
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
    nlohmann::json modes = nlohmann::json::object();
    for (const auto& [mode, missing] : facts.modes) modes[mode] = missing.empty() ? "available" : missing;
    doc["criu"] = {{"path", facts.criuPath},
                   {"version", facts.criuVersion},
                   {"check", facts.criuCheck.empty() ? "passes" : facts.criuCheck},
                   {"modes", std::move(modes)}};
    const auto& ready = *facts.ready;
    if (ready.probe && ready.probe->ok)
      doc["probe"] = {{"dumpMs", ready.probe->dump.count()}, {"restoreMs", ready.probe->restore.count()}};
    doc["workaround"] = ready.workaround;
    doc["note"] = ready.note;
  } else {
    doc["criu"] = nullptr;
  }
  doc["environment"] = criuEnvironment(facts);
  std::string why = notUsable(facts);
  doc["usable"] = why.empty();
  doc["reason"] = why;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// guest-driver check: 0 when criu can be used here (with or without a way around a fault
// of the platform), 77 when it cannot, with the reason; 1 when the facts cannot be had.
int check(const CheckOptions& options) {
  if (!options.json.empty()) {
    if (std::string why = whyNotWritable(options.json); !why.empty()) {
      say(stderr, "guest-driver: --json: cannot write {}: {}\n", options.json, why);
      return 2;
    }
  }
  stopOnSignals();
  // The probe starts a process tree and criu: in the run's namespaces, as a run does.
  if (auto status = driver::enterRunNamespace()) return *status;
  std::optional<driver::RunRoot> root;
  try {
    root.emplace(driver::RunRoot::claim());
  } catch (const std::exception& e) {
    say(stderr, "guest-driver: {}\n", e.what());
    return 1;
  }
  CheckFacts facts;
  try {
    facts = checkFacts(options, makeProbeDirectory());
  } catch (const driver::CheckpointerUnavailable& e) {
    say(stderr, "guest-driver: {}\n", e.what());
    return 1;
  }
  say(stdout, "{}", checkText(facts));
  if (!options.json.empty() && !writeFile(options.json, checkJson(facts))) return 1;
  if (stopSignal != 0) return 128 + stopSignal;
  return notUsable(facts).empty() ? 0 : 77;
}

struct MergeFiles {
  std::vector<std::string> inputs;
  std::string json;
  std::string junit;
  std::string resultsPage;
  std::string expect;
};

// guest-driver merge: the results of a run's shards, as their --json files, in one
// report per format. 2 for inputs that cannot be read or do not belong together, else
// as run: 1 when a guest failed (or, with --expect, a verdict is not the expected one)
// or a report could not be written.
int merge(const MergeFiles& files) {
  auto refuse = [](const std::string& why) {
    fmt::print(stderr, "guest-driver: merge: {}\n", why);
    return 2;
  };
  if (files.inputs.empty()) return refuse("name the JSON results to merge (the --json files of the shards)");
  driver::Expectations expected;
  try {
    if (!files.expect.empty()) expected = driver::readExpectations(files.expect);
  } catch (const std::runtime_error& e) {
    return refuse(fmt::format("--expect: {}", e.what()));
  }
  for (std::size_t i = 0; i < files.inputs.size(); ++i) {
    for (std::size_t j = i + 1; j < files.inputs.size(); ++j) {
      auto file = fileKey(files.inputs[i]);
      if (file && file == fileKey(files.inputs[j]))
        return refuse(fmt::format("{} is named twice (as {})", files.inputs[i], files.inputs[j]));
    }
  }
  std::vector<std::pair<std::string, driver::RunResults>> shards;
  for (const auto& input : files.inputs) {
    std::string why;
    auto text = readFile(input, why);
    if (!text) return refuse(fmt::format("cannot read {}: {}", input, why));
    try {
      shards.emplace_back(input, driver::fromJson(*text));
    } catch (const std::runtime_error& e) {
      return refuse(fmt::format("{}: {}", input, e.what()));
    }
  }
  // Checked before anything is written: no report may overwrite an input or another report.
  std::vector<std::pair<std::string, std::string>> named;  // option, path
  for (const auto& input : files.inputs) named.emplace_back(input, input);
  if (!files.expect.empty()) named.emplace_back("--expect", files.expect);
  for (const auto& [option, path] : {std::pair<std::string, std::string>{"--json", files.json},
                                     {"--junit", files.junit},
                                     {"--results-page", files.resultsPage}}) {
    if (path.empty()) continue;
    for (const auto& [other, otherPath] : named) {
      auto file = fileKey(path);
      if (file && file == fileKey(otherPath))
        return refuse(fmt::format("{} and {} name the same file, {}", other, option, path));
    }
    if (std::string why = whyNotWritable(path); !why.empty())
      return refuse(fmt::format("{}: cannot write {}: {}", option, path, why));
    named.emplace_back(option, path);
  }
  driver::RunResults merged;
  try {
    merged = driver::mergeResults(shards);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  const auto& results = merged.guests;
  const bool modes = !merged.info.runs.empty();
  if (modes && !files.expect.empty())
    return refuse(
        "--expect holds one mode's expected verdicts, and these are runs in several modes (each "
        "run's known failures are in its results)");
  if (merged.info.platform.known()) fmt::print("platform: {}\n", driver::platformLine(merged.info.platform));
  for (const auto& [file, other] : merged.info.otherPlatforms)
    fmt::print("another platform, in {}: {}\n", file, driver::platformLine(other));
  fmt::print("{} result file(s): checkpointer {}, {} cycle(s) per guest, seed {}\n", files.inputs.size(),
             merged.info.checkpointer, merged.info.cycles, merged.info.seed);
  for (const auto& run : driver::runsOf(merged.info)) {
    if (!run.unavailable.empty()) fmt::print("no guest ran in mode {}: {}\n", run.mode, run.unavailable);
  }
  // Runs in several modes: each verdict line after its mode.
  for (const auto& r : results)
    fmt::print("{}{}\n", modes ? fmt::format("{:<14} ", r.mode) : "", driver::verdictLine(r));
  fmt::print("\n{}{}", driver::summaryTable(results), driver::soakFigures(results));
  bool written = true;
  if (!files.json.empty()) written = writeFile(files.json, driver::toJson(merged.info, results)) && written;
  if (!files.junit.empty())
    written = writeFile(files.junit, driver::toJunit(merged.info, results)) && written;
  std::map<std::string, std::string> knownFailures;
  for (const auto& [name, e] : expected) {
    if (!e.pass && !e.notCheckpointed) knownFailures[name] = e.reason;
  }
  if (!files.resultsPage.empty())
    written =
        writeFile(files.resultsPage, driver::toMarkdown(merged.info, results, knownFailures)) && written;
  if (!files.expect.empty()) {
    auto unexpected = driver::differences(expected, results);
    for (const auto& line : unexpected) fmt::print("unexpected verdict: {}\n", line);
    if (unexpected.empty()) fmt::print("every verdict is the expected one ({})\n", files.expect);
    return unexpected.empty() && written ? 0 : 1;
  }
  bool allPassed = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.passed; });
  return allPassed && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> commandLine(argv, argv + argc);
  CLI::App app{"Runs the suite's guests under a checkpointer and judges them."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "guest-driver " DRIVER_VERSION, "print the driver's version and exit");
  auto* listCommand = app.add_subcommand("list", "every guest, with the state it sets up");
  bool listJson = false;
  listCommand->add_flag("--json", listJson, "as a JSON array of objects");
  auto* runCommand = app.add_subcommand("run", "run guests and judge them");
  auto* mergeCommand = app.add_subcommand(
      "merge", "combine the --json results of a run's shards (--shard) into one report in each format");
  auto* checkCommand = app.add_subcommand(
      "check", "the facts of this machine a checkpointer depends on, and whether criu can be used here");
  CheckOptions checkOptions;
  checkCommand->add_option("--json", checkOptions.json, "write the facts as JSON to this file");
  checkCommand
      ->add_option("--platform-workaround", checkOptions.workaround,
                   "as for run: how criu may get around a fault of this machine")
      ->capture_default_str()
      ->check(CLI::IsMember(driver::criuWorkarounds()));
  checkCommand->add_option("--command-timeout", checkOptions.commandTimeout, "seconds each criu run may take")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));
  MergeFiles mergeFiles;
  mergeCommand->add_option("results", mergeFiles.inputs, "the shards' JSON results (their --json files)");
  mergeCommand->add_option("--json", mergeFiles.json, "write the combined results as JSON to this file");
  mergeCommand->add_option("--junit", mergeFiles.junit, "write them as JUnit XML to this file");
  mergeCommand->add_option("--results-page", mergeFiles.resultsPage,
                           "write a Markdown results page to this file");
  mergeCommand->add_option(
      "--expect", mergeFiles.expect,
      "the guests known to fail (as for run); exit 0 only when every verdict is the expected one");
  runCommand->footer(
      "The command templates (--checkpointer command) run with /bin/sh -c once their placeholders are "
      "replaced:\n"
      "  {guest}    the guest's command line (launch only, and needed there)\n"
      "  {pid}      the guest's main process, {pids} all of its processes (checkpoint and restart)\n"
      "  {images}   the run's image directory, {workdir} the guest's working directory\n"
      "  {cycle}    the number of the checkpoint, from 1 (checkpoint and restart)\n"
      "The values come quoted for the shell already: write {images}, not '{images}'. One written inside "
      "quotes anyway (\"{images}/pids\") still stands for the same single word.");

  std::vector<std::string> names;
  bool all = false;
  std::string checkpointerName = "none";
  driver::CommandTemplates templates;
  double commandTimeout = 120;
  driver::RunConfig config;
  config.jobs = defaultJobs();
  std::optional<std::uint64_t> seed;
  std::string jsonFile;
  std::string junitFile;
  std::string expectFile;
  std::string resultsPage;
  double soakMinutes = 0;
  double restoreGrace = 15;
  bool verbose = false;
  std::string shardText;
  std::string atState = "any";

  runCommand->add_option("guests", names, "guests to run (see list)");
  runCommand->add_flag("--all", all, "run every built guest");
  runCommand->add_option("--checkpointer", checkpointerName, "none (default), command or criu")
      ->check(CLI::IsMember({"none", "command", "criu"}));
  auto* launchOption = runCommand
                           ->add_option("--launch-command", templates.launch,
                                        "command template: start {guest} under the checkpointer (command)")
                           ->capture_default_str();
  auto* checkpointOption =
      runCommand->add_option("--checkpoint-command", templates.checkpoint,
                             "command template: checkpoint {pid}/{pids} into {images} (command)");
  auto* restartOption = runCommand->add_option("--restart-command", templates.restart,
                                               "command template: restart the guest from {images} (command)");
  runCommand
      ->add_option("--command-timeout", commandTimeout,
                   "seconds any process started for a checkpoint or restart (a command, criu) may take")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));
  driver::CriuMode criuMode;
  auto* modeOption = runCommand
                         ->add_option("--mode", criuMode.name,
                                      "how criu checkpoints (--checkpointer criu): dump (default), "
                                      "pre-dump, snapshot, leave-running, page-server, lazy-pages")
                         ->check(CLI::IsMember(driver::criuModes()));
  auto* preDumpsOption =
      runCommand->add_option("--pre-dumps", criuMode.preDumps, "pre-dumps before each dump (--mode pre-dump)")
          ->capture_default_str()
          ->check(wholeFrom(1, 20));
  std::string workaroundName = "auto";
  auto* workaroundOption =
      runCommand
          ->add_option(
              "--platform-workaround", workaroundName,
              "how criu may get around a fault of this machine (--checkpointer criu): auto (a dump that "
              "hangs waiting for a task to trap is probed again without hardware breakpoints, "
              "CRIU_FAULT=130), off (none: the probe's failure stops the run), no-breakpoints (without "
              "them from the start, unprobed)")
          ->capture_default_str()
          ->check(CLI::IsMember(driver::criuWorkarounds()));
  runCommand->add_option("--cycles", config.cycles, "checkpoint/restart cycles per guest")
      ->capture_default_str()
      ->check(wholeFrom(0, 100));
  runCommand->add_option("--seed", seed, "seed of the checkpoint moments (printed; default random)")
      ->check(wholeFrom(std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max(), "a decimal number"));
  runCommand
      ->add_option("-j,--jobs", config.jobs,
                   "guests run side by side (default: two per processor, from 4 to 16)")
      ->capture_default_str()
      ->check(wholeFrom(1, 64));
  runCommand->add_flag("--keep", config.keep, "keep a failing guest's directory and output");
  runCommand->add_option("--json", jsonFile, "write the results as JSON to this file");
  runCommand->add_option("--junit", junitFile, "write the results as JUnit XML to this file");
  runCommand->add_option("--results-page", resultsPage, "write a Markdown results page to this file");
  runCommand->add_option("--expect", expectFile,
                         "the guests known to fail under this checkpointer (NAME fail REASON per line); "
                         "exit 0 only when every verdict is the expected one. With --at, {state} in the "
                         "name stands for each state's own file");
  runCommand
      ->add_option("--soak", soakMinutes,
                   "run looping guests this many minutes; fail growing descriptors, threads, memory, zombies")
      ->type_name("MINUTES")
      ->check(numberFrom(0.05, 10080, "minutes", "no soak"));
  runCommand
      ->add_option("--restore-grace", restoreGrace, "seconds a restored guest has to show progress again")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(numberFrom(0.1, 86400, "seconds"));

  std::vector<std::string> atChoices = {"any", "all"};
  for (const auto& state : driver::stateNames()) atChoices.push_back(state);
  runCommand
      ->add_option("--at", atState,
                   "the state each checkpoint is taken in: any (a random moment), sleep, read, wait, "
                   "signal-handler, fork-handler; all: each guest once per state it reaches (see list)")
      ->capture_default_str()
      ->check(CLI::IsMember(atChoices));
  runCommand->add_flag("-v,--verbose", verbose, "say in each verdict line when its checkpoints were taken");
  runCommand
      ->add_option("--shard", shardText,
                   "run only part K of N of the selected guests (the K-th, K+N-th... in catalog order)")
      ->type_name("K/N")
      ->check(shardCheck());

  auto refuse = [](const std::string& why) {
    fmt::print(stderr, "guest-driver: {}\n", why);
    return 2;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string why = e.what();
    if (!listCommand->parsed() && !runCommand->parsed() && !mergeCommand->parsed() &&
        !checkCommand->parsed()) {
      // Before any command: what stood where the command should.
      auto rest = app.remaining();
      if (rest.empty()) {
        why = "a command is required (list, run, merge or check)";
      } else if (rest.front().starts_with('-')) {
        why = fmt::format("unknown option {} before the command (list, run, merge or check)", rest.front());
      } else {
        why = fmt::format("unknown command {} (list, run, merge or check)", rest.front());
      }
    }
    fmt::print(stderr, "guest-driver: {}\nRun guest-driver {}--help for more.\n", why,
               runCommand->parsed()     ? "run "
               : mergeCommand->parsed() ? "merge "
               : listCommand->parsed()  ? "list "
               : checkCommand->parsed() ? "check "
                                        : "");
    return 2;
  }
  if (listCommand->parsed()) return list(listJson);
  if (mergeCommand->parsed()) return merge(mergeFiles);
  if (checkCommand->parsed()) return check(checkOptions);

  std::vector<const GuestEntry*> selected;
  if (all && !names.empty()) return refuse("give guest names or --all, not both");
  if (all) {
    for (const auto& entry : suite::judges::catalog()) {
      // A soak of every guest is one of every guest that loops.
      if (suite::judges::isBuilt(entry) && (soakMinutes == 0 || suite::judges::soaks(entry)))
        selected.push_back(&entry);
    }
  }
  for (const auto& name : names) {
    const GuestEntry* entry = suite::judges::findGuest(name);
    if (!entry) return refuse(fmt::format("no guest named {} (see guest-driver list)", name));
    if (std::find(selected.begin(), selected.end(), entry) != selected.end())
      return refuse(fmt::format("{} is named twice", name));
    selected.push_back(entry);
  }
  if (selected.empty()) return refuse(all ? "no guest is built" : "name guests to run, or --all");
  std::string shardNote;
  if (auto shard = parseShard(shardText); shard && !shardText.empty()) {
    std::size_t of = selected.size();
    selected = shardOf(std::move(selected), *shard);
    shardNote =
        fmt::format(", shard {}/{} ({} of {} guests)", shard->index, shard->count, selected.size(), of);
  }

  // The templates belong to the command checkpointer; given to another, they would be
  // ignored, and the run would not be what was asked for.
  if (checkpointerName != "command") {
    for (const auto* option : {launchOption, checkpointOption, restartOption}) {
      if (option->count() > 0)
        return refuse(fmt::format("{} is for --checkpointer command (this run's is {})", option->get_name(),
                                  checkpointerName));
    }
  }

  // --mode belongs to criu, and --pre-dumps to its pre-dump mode.
  if (modeOption->count() > 0 && checkpointerName != "criu")
    return refuse(fmt::format("--mode is for --checkpointer criu (this run's is {})", checkpointerName));
  if (preDumpsOption->count() > 0 && criuMode.name != "pre-dump")
    return refuse(fmt::format("--pre-dumps is for --mode pre-dump (this run's is {})", criuMode.name));
  if (workaroundOption->count() > 0 && checkpointerName != "criu")
    return refuse(
        fmt::format("--platform-workaround is for --checkpointer criu (this run's is {})", checkpointerName));
  criuMode.cycles = config.cycles;
  criuMode.workaround = workaroundNamed(workaroundName);
  // The passes of the run: one per state asked for, each with the guests that reach it.
  std::vector<std::pair<std::string, std::vector<const GuestEntry*>>> passes;
  // Aimed at a state, a run must take checkpoints: else it would pass without one.
  if (atState != "any" && (checkpointerName == "none" || config.cycles == 0))
    return refuse(fmt::format(
        "--at {} needs checkpoints: a checkpointer other than none, and --cycles 1 or more", atState));
  if (atState == "all") {
    if (!expectFile.empty() && expectFile.find("{state}") == std::string::npos)
      return refuse(
          "--expect holds one state's verdicts: give it with --at STATE, or name a file per state "
          "with {state}");
    for (const auto& state : driver::stateNames()) {
      std::vector<const GuestEntry*> reaching;
      for (const auto* entry : selected) {
        if (std::find(entry->states.begin(), entry->states.end(), state) != entry->states.end())
          reaching.push_back(entry);
      }
      if (!reaching.empty()) passes.emplace_back(state, std::move(reaching));
    }
    if (passes.empty()) return refuse("none of the guests named reaches a state (see guest-driver list)");
  } else {
    passes.emplace_back(atState, selected);
  }

  // The expected verdicts of each pass, from its state's file where the name has {state}.
  auto expectFileAt = [&](const std::string& state) {
    std::string file = expectFile;
    if (auto at = file.find("{state}"); at != std::string::npos) file.replace(at, 7, state);
    return file;
  };
  std::map<std::string, driver::Expectations> expectedAt;
  // A failure listed as known says so in its verdict line, the table and the page.
  std::map<std::string, driver::KnownFailures> knownAt;
  for (const auto& pass : passes) {
    const std::string& state = pass.first;
    try {
      if (!expectFile.empty()) expectedAt[state] = driver::readExpectations(expectFileAt(state));
    } catch (const std::runtime_error& e) {
      return refuse(fmt::format("--expect: {}", e.what()));
    }
    for (const auto& [name, e] : expectedAt[state]) {
      if (!e.pass && !e.notCheckpointed) knownAt[state][name] = e.reason;
    }
  }
  const driver::KnownFailures& knownFailures = knownAt[passes.front().first];
  // The files written at the end are checked now, before any guest runs; no two options
  // may name the same file (the expected verdicts included).
  std::vector<std::pair<std::string, std::string>> outputs;  // option, path
  for (const auto& [option, path] : {std::pair<std::string, std::string>{"--json", jsonFile},
                                     {"--junit", junitFile},
                                     {"--results-page", resultsPage}}) {
    if (path.empty()) continue;
    if (std::string why = whyNotWritable(path); !why.empty())
      return refuse(fmt::format("{}: cannot write {}: {}", option, path, why));
    outputs.emplace_back(option, path);
  }
  if (!expectFile.empty()) {
    for (const auto& pass : passes) outputs.emplace_back("--expect", expectFileAt(pass.first));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      auto file = fileKey(outputs[i].second);
      if (file && file == fileKey(outputs[j].second))
        return refuse(fmt::format("{} and {} name the same file, {}", outputs[i].first, outputs[j].first,
                                  outputs[j].second));
    }
  }

  templates.timeout = std::chrono::milliseconds(std::lround(commandTimeout * 1000));
  templates.interrupt = &stopRequested;
  stopOnSignals();
  // What the reports say of a run that could not be made here.
  driver::RunInfo notRun{checkpointerName, config.cycles, seed.value_or(0)};
  notRun.mode = checkpointerName == "criu" ? criuMode.name : "";
  notRun.at = atState;
  notRun.driverVersion = DRIVER_VERSION;
  notRun.date = driver::isoDateUtc(std::time(nullptr));
  notRun.command = commandLine;
  notRun.platform = platformInfo(suite::readPlatform(), "", {});
  std::unique_ptr<driver::Checkpointer> checkpointer;
  try {
    checkpointer = checkpointerName == "criu"
                       ? driver::makeCriu(templates.timeout, templates.interrupt, criuMode)
                       : driver::makeCheckpointer(checkpointerName, templates);
  } catch (const driver::CheckpointerUnavailable& e) {
    return unavailableRun(e.what(), notRun, jsonFile, resultsPage, knownFailures);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  config.seed = seed.value_or(std::random_device{}());
  config.stop = &stopRequested;
  // The run in PID and mount namespaces of its own, which end with the driver; this
  // process waits outside and passes signals on.
  if (auto status = driver::enterRunNamespace()) return *status;
  // Every temporary directory of the run in one, which a later run removes should this
  // one be killed before it can.
  std::optional<driver::RunRoot> root;
  try {
    root.emplace(driver::RunRoot::claim());
  } catch (const std::exception& e) {
    say(stderr, "guest-driver: {}\n", e.what());
    return 1;
  }
  config.keepIn = root->parent();
  config.soak = std::chrono::milliseconds(std::lround(soakMinutes * 60000));
  config.restoreGrace = std::chrono::milliseconds(std::lround(restoreGrace * 1000));
  // The facts that take a process each only where criu is to be proved on them.
  const auto facts = checkpointerName == "criu" ? suite::examinePlatform() : suite::readPlatform();
  driver::Preflight preflight;
  try {
    preflight = preflightOf(*checkpointer, facts, config);
  } catch (const driver::CheckpointerUnavailable& e) {
    notRun.platform = platformInfo(facts, checkpointer->version(), {});
    return unavailableRun(e.what(), notRun, jsonFile, resultsPage, knownFailures);
  }
  const auto platform = platformInfo(facts, checkpointer->version(), preflight);
  sayPlatform(platform, preflight);
  int cycles = checkpointer->checkpoints() ? config.cycles : 0;
  say(stdout, "checkpointer {}, {} cycle(s) per guest, seed {} (replay with --seed {}){}\n",
      checkpointer->name(), cycles, config.seed, config.seed, shardNote);
  const std::time_t startedAt = std::time(nullptr);
  std::fflush(stdout);

  const bool live = isatty(STDOUT_FILENO) != 0;
  const std::size_t width = live ? terminalWidth() : 0;
  // The live lines stand below everything printed so far and are redrawn in place: the
  // cursor goes back up over them, and each is cleared before it is written again.
  std::size_t shown = 0;
  auto clearLine = [&] {
    if (!live) return;
    for (; shown > 0; --shown) say(stdout, "\033[A\r\033[K");
  };
  // Every pass in one run, side by side: each guest once per state it is aimed at. Guests
  // named but not built fail without running.
  std::vector<const GuestEntry*> runnable;
  std::vector<std::string> runnableAt;
  std::vector<driver::GuestResult> unbuilt;
  for (const auto& [state, guests] : passes) {
    for (const auto* entry : guests) {
      if (suite::judges::isBuilt(*entry)) {
        runnable.push_back(entry);
        runnableAt.push_back(state);
      } else {
        driver::GuestResult r;
        r.name = entry->name;
        r.minProgress = entry->minProgress;
        r.at = state;
        r.reason = "not built (" + suite::judges::programPath(*entry) + " or a library it loads is missing)";
        unbuilt.push_back(r);
      }
    }
  }
  auto knownOf = [&](const driver::GuestResult& r) -> const driver::KnownFailures& {
    return knownAt[r.at.empty() ? passes.front().first : r.at];
  };
  std::size_t done = 0;
  for (const auto& r : unbuilt) say(stdout, "{}\n", driver::verdictLine(r, knownOf(r)));
  std::vector<driver::GuestResult> ran;
  try {
    // Called under the runner's lock, one at a time: `done` and `shown` need no lock of their own.
    ran = driver::runAll(
        runnable, *checkpointer, config,
        [&](const std::vector<driver::Live>& now) {
          if (!live) return;
          clearLine();
          for (const auto& line : driver::progressLines(now, done, runnable.size(), width - 1)) {
            say(stdout, "{}\n", line);
            ++shown;
          }
          std::fflush(stdout);
        },
        [&](const driver::GuestResult& r) {
          ++done;
          clearLine();
          say(stdout, "{}{}\n", driver::verdictLine(r, knownOf(r)),
              verbose ? driver::checkpointMoments(r) : "");
          std::fflush(stdout);
        },
        runnableAt);
  } catch (const std::exception& e) {
    // Showing the progress failed (standard output is gone, say); the runs have been
    // cleaned up, but there is nothing to report.
    say(stderr, "guest-driver: {}\n", e.what());
    return stopSignal != 0 ? 128 + stopSignal : 1;
  }
  clearLine();
  // The results pass by pass, each against its own expected verdicts; each result keeps
  // its mode, and what its known failure loses, for a merge of runs.
  std::vector<driver::GuestResult> results;
  std::vector<std::string> unexpected;
  for (const auto& pass : passes) {
    const std::string& state = pass.first;
    std::vector<driver::GuestResult> ofPass;
    for (auto* list : {&unbuilt, &ran}) {
      for (auto& r : *list) {
        if (r.at != state && !(r.at.empty() && passes.size() == 1)) continue;
        r.mode = checkpointer->mode();
        if (driver::knownFailure(r, knownAt[state])) r.known = knownAt[state].at(r.name);
        ofPass.push_back(r);
      }
    }
    if (!expectFile.empty()) {
      for (auto& line : driver::differences(expectedAt[state], ofPass))
        unexpected.push_back(passes.size() > 1 ? fmt::format("at {}: {}", state, line) : line);
    }
    results.insert(results.end(), ofPass.begin(), ofPass.end());
  }

  say(stdout, "\n{}{}", driver::summaryTable(results), driver::soakFigures(results));
  driver::RunInfo info{checkpointer->name(), cycles, config.seed};
  info.checkpointerVersion = checkpointer->version();
  info.mode = checkpointer->mode();
  info.at = atState;
  info.driverVersion = DRIVER_VERSION;
  info.date = driver::isoDateUtc(startedAt);
  info.command = commandLine;
  info.platform = platform;
  bool written = true;
  if (!jsonFile.empty()) written = writeFile(jsonFile, driver::toJson(info, results)) && written;
  if (!junitFile.empty()) written = writeFile(junitFile, driver::toJunit(info, results)) && written;
  if (!resultsPage.empty()) {
    written = writeFile(resultsPage, driver::toMarkdown(info, results, {})) && written;
  }
  if (!expectFile.empty()) {
    for (const auto& line : unexpected) say(stdout, "unexpected verdict: {}\n", line);
    if (unexpected.empty()) say(stdout, "every verdict is the expected one ({})\n", expectFile);
    if (stopSignal != 0) return 128 + stopSignal;
    return unexpected.empty() && written ? 0 : 1;
  }
  // An interrupted run is neither a pass nor a failure.
  if (stopSignal != 0) return 128 + stopSignal;
  bool allPassed = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.passed; });
  return allPassed && written ? 0 : 1;
}
