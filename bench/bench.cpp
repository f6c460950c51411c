// suite-bench: how fast the flat-out guests run against plain loops making the same calls,
// and whether the looping guests' descriptors, children and memory stay flat.
//
//   suite-bench [--quick] [--rounds N] [--window SECONDS] [--only TEXT]
//
// Rates. Each figure is measured in rounds; in a round the guest and its reference loop
// both start and warm up, then take turns in slices of 0.1 s, each stopped (SIGSTOP) while
// the other runs, until each has run for one window. So both meet the same machine and its
// changing load, and neither competes with the other (two programs creating threads at
// once slow each other down in the kernel). A guest's progress is counted from
// outside: bytes written (/proc/PID/io) for tick-fast, turned into lines; calls to one
// function through an LD_PRELOAD counter (count-calls.cpp) for the others, read once the
// process has been stopped. Printed: each program's median rate over the rounds, and the
// median of the guest/reference ratios of neighbouring slices (a slice of the one and the
// next of the other), which a burst of load elsewhere moves far less than the rates; each
// with its spread, half the interquartile range relative to the median.
//
// Resources. A looping guest runs with a counter that stops it at two chosen passes; at
// each stop the bench reads every process's descriptors, resident memory, children and
// zombies, then continues it. Guests paced by whole-second sleeps run with the sleep
// shortener (FAST_SLEEP_US microseconds per second), which leaves their pass-by-pass
// behaviour unchanged.
//
// Checkpoints (where criu is found). A criu cycle as the driver takes it (the criu
// adapter's checkpoint and restart, then finding the guest again and reading its
// processes' facts, as the driver does after every restore) against a bare `criu dump`
// and `criu restore` of the same guest started the same way (same init, PID namespace,
// session and pipes, but in this side's mount namespace, as criu runs it with nothing
// added), and against the same bare commands on a guest in a mount namespace with a
// /proc of its own (the driver's tree, its mounts saved by criu as it does by itself).
// The three take turns within each round. Then whole runs of `guest-driver run --all
// --checkpointer criu --cycles 3`: their wall time against their longest guest.
//
// Every program runs through suite::Guest: its own session and PID namespace (and IPC
// namespace for the fixed System V keys), and nothing is left once it has been measured.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "criu.hpp"
#include "criu_checkpointer.hpp"
#include "guest.hpp"
#include "judges/catalog.hpp"
#include "judges/judge.hpp"
#include "ledger/ledger.hpp"
#include "platform.hpp"
#include "procfs.hpp"
#include "spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace suite;
using Clock = std::chrono::steady_clock;

struct Settings {
  bool quick = false;
  int rounds = 5;
  double window = 1.0;  // seconds measured per run
  double warmup = 0.3;  // seconds run before the window opens
  double slice = 0.1;   // seconds a program runs before the other takes its turn
  std::string only;     // measure only the figures whose label contains this
};

fs::path benchDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// --- Counting ---------------------------------------------------------------------------

// The memory the call counter maps shared: slot 0 for the starting process, slot 1 for
// the processes it forks. It is an anonymous file, which the guest opens through this
// process's descriptor table, so nothing is left behind however the bench ends.
class CounterFile {
 public:
  CounterFile() {
    fd_ = memfd_create("suite-bench-counter", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, 4096) != 0) throw std::runtime_error("memfd_create failed");
    path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    slots_ = static_cast<const std::uint64_t*>(map);
  }
  ~CounterFile() {
    munmap(const_cast<std::uint64_t*>(slots_), 4096);
    close(fd_);
  }
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  // The environment that makes the counter `library` count in `program`.
  void addTo(Options& options, const std::string& library, const fs::path& program) const {
    options.env["BENCH_COUNT_PROGRAM"] = fs::canonical(program).string();
    options.env["BENCH_COUNTER_FILE"] = path_;
    options.env["LD_PRELOAD"] = library;
  }
  std::uint64_t calls(int slot = 0) const { return __atomic_load_n(&slots_[slot], __ATOMIC_RELAXED); }

 private:
  int fd_ = -1;
  std::string path_;
  const std::uint64_t* slots_ = nullptr;
};

// Bytes written so far by a process (wchar of /proc/PID/io).
std::optional<std::uint64_t> bytesWritten(pid_t pid) {
  auto text = proc::readText("/proc/" + std::to_string(pid) + "/io");
  if (!text) return std::nullopt;
  auto at = text->find("wchar:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text->c_str() + at + 6, nullptr, 10);
}

// How many whole lines tick-fast's first `bytes` bytes hold: counts 1 to 99 take three
// bytes each ("%2d" and the newline), and from 100 on each further digit adds one.
std::uint64_t tickLinesIn(std::uint64_t bytes) {
  std::uint64_t lines = 0;
  std::uint64_t first = 1, width = 3, bandEnd = 99;
  for (;;) {
    std::uint64_t band = bandEnd - first + 1;
    if (bytes < band * width) return lines + bytes / width;
    bytes -= band * width;
    lines += band;
    first = bandEnd + 1;
    bandEnd = bandEnd * 10 + 9;
    ++width;
  }
}

Duration seconds(double s) { return Duration(static_cast<long>(s * 1000)); }

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- Rates ------------------------------------------------------------------------------

enum class Count {
  LinesToPipe,  // tick-fast's lines into a pipe drained by a reader that only counts
  LinesToNull,  // tick-fast's lines into /dev/null
  Calls,        // calls to one function, counted by an interposer
};

struct RateCase {
  const char* label;
  const char* guest;
  const char* reference;
  Count count;
  const char* counter;  // the interposer, for Count::Calls
  double callsPerPass;
  const char* unit;
  double target;  // lowest acceptable ratio
};

const RateCase rateCases[] = {
    {"tick-fast, lines into a pipe", "tick-fast", "ref-tick-fast", Count::LinesToPipe, nullptr, 1, "lines/s",
     0.98},
    {"tick-fast, lines into /dev/null", "tick-fast", "ref-tick-fast", Count::LinesToNull, nullptr, 1,
     "lines/s", 0.98},
    {"signal-storm passes", "signal-storm", "ref-signal-storm", Count::Calls, "count-sigaction.so", 3,
     "passes/s", 0.95},
    {"sigchld-guard signal calls", "sigchld-guard", "ref-sigchld-guard", Count::Calls, "count-signal.so", 1,
     "calls/s", 0.95},
    {"thread-own-stack create+join passes", "thread-own-stack", "ref-thread-own-stack", Count::Calls,
     "count-pthread_create.so", 1, "passes/s", 0.95},
    {"maps-scan parent reads", "maps-scan", "ref-maps-scan", Count::Calls, "count-read.so", 1, "reads/s",
     0.95},
};

// One program of a round: started with its counter, watched through one window.
class RateRun {
 public:
  RateRun(const RateCase& c, const fs::path& program) : case_(c), program_(program) {
    Options options;
    std::string start = program;
    if (c.count == Count::Calls) {
      counter_.addTo(options, benchDir() / c.counter, program);
    } else {
      start = benchDir() / "bench-sink";
      options.args = {c.count == Count::LinesToPipe ? "pipe" : "null", program.string()};
    }
    guest_.emplace(Guest::start(start, options));
  }

  Guest& guest() { return *guest_; }

  // Waits until the program runs and has made progress.
  void waitRunning() {
    if (!guest_->waitUntil([&] { return findMeasured() && progress() > 0; }, 10s)) {
      throw std::runtime_error(program_.string() + " made no progress within 10 s: " + guest_->transcript());
    }
  }

  // Stops the program and waits until it is stopped, so that its count is final.
  void stop() {
    kill(pid_, SIGSTOP);
    auto deadline = Clock::now() + 10s;
    while (proc::state(pid_).value_or('?') != 'T') {
      if (Clock::now() > deadline) throw std::runtime_error(program_.string() + " did not stop");
      usleep(100);
    }
  }

  // Lets the program run for one slice, adds what it did to its totals and returns its
  // rate over the slice.
  double runSlice(double length) {
    std::uint64_t before = progress();
    auto resumed = Clock::now();
    kill(pid_, SIGCONT);
    guest_->readFor(seconds(length));
    double elapsed = since(resumed);
    stop();
    std::uint64_t done = progress() - before;
    done_ += done;
    time_ += elapsed;
    return static_cast<double>(done) / case_.callsPerPass / elapsed;
  }

  double rate() const { return time_ > 0 ? static_cast<double>(done_) / case_.callsPerPass / time_ : 0; }

 private:
  // The process whose progress is counted: the guest itself, or the sink's child.
  bool findMeasured() {
    if (case_.count != Count::LinesToPipe) {
      pid_ = guest_->pid();
    } else {
      for (pid_t p : guest_->processes()) {
        if (p != guest_->pid() && proc::executable(p) == program_.string()) pid_ = p;
      }
    }
    return pid_ > 0;
  }

  std::uint64_t progress() const {
    if (case_.count == Count::Calls) return counter_.calls();
    return tickLinesIn(bytesWritten(pid_).value_or(0));
  }

  const RateCase& case_;
  fs::path program_;
  CounterFile counter_;
  std::optional<Guest> guest_;
  pid_t pid_ = -1;
  std::uint64_t done_ = 0;  // progress made in the slices
  double time_ = 0;         // seconds the slices lasted
};

struct RoundResult {
  double guest, reference;     // rates over the round
  std::vector<double> ratios;  // guest/reference, slice by slice
};

// One round: the guest and its reference both start and warm up, then take turns in
// short slices (the other one stopped meanwhile), so that both meet the same machine and
// its changing load without competing with each other.
RoundResult measureRound(const RateCase& c, const fs::path& guest, const fs::path& reference, bool guestFirst,
                         const Settings& settings) {
  RateRun g(c, guest), r(c, reference);
  g.waitRunning();
  r.waitRunning();
  g.guest().readFor(seconds(settings.warmup));
  g.stop();
  r.stop();
  RateRun& first = guestFirst ? g : r;
  RateRun& second = guestFirst ? r : g;
  int slices = std::max(1, static_cast<int>(std::lround(settings.window / settings.slice)));
  RoundResult result;
  for (int i = 0; i < slices; ++i) {
    double a = first.runSlice(settings.window / slices);
    double b = second.runSlice(settings.window / slices);
    double guestRate = guestFirst ? a : b, referenceRate = guestFirst ? b : a;
    if (referenceRate > 0) result.ratios.push_back(guestRate / referenceRate);
  }
  result.guest = g.rate();
  result.reference = r.rate();
  return result;
}

struct Spread {
  double median = 0;
  double halfRange = 0;  // half the interquartile range, relative to the median
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  Spread s;
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  if (s.median > 0) s.halfRange = (values[(3 * n) / 4] - values[n / 4]) / 2 / s.median;
  return s;
}

std::string rateText(double rate, const char* unit) {
  char text[64];
  if (rate >= 1e6) {
    snprintf(text, sizeof text, "%.2f M %s", rate / 1e6, unit);
  } else if (rate >= 1e3) {
    snprintf(text, sizeof text, "%.1f k %s", rate / 1e3, unit);
  } else {
    snprintf(text, sizeof text, "%.0f %s", rate, unit);
  }
  return text;
}

std::string percent(double fraction) {
  char text[32];
  snprintf(text, sizeof text, "±%.1f%%", fraction * 100);
  return text;
}

// Prints one table row; returns false when the figure could not be measured.
bool runRate(const RateCase& c, const Settings& settings) {
  fs::path guest = suiteBinary(c.guest);
  fs::path reference = benchDir() / c.reference;
  if (!fs::exists(guest) || !fs::exists(reference)) {
    printf("| %s | not built | | | | | | |\n", c.label);
    fflush(stdout);
    return true;
  }
  std::vector<double> guestRates, referenceRates, ratios;
  try {
    for (int round = 0; round < settings.rounds; ++round) {
      RoundResult result = measureRound(c, guest, reference, round % 2 == 0, settings);
      guestRates.push_back(result.guest);
      referenceRates.push_back(result.reference);
      ratios.insert(ratios.end(), result.ratios.begin(), result.ratios.end());
    }
  } catch (const std::exception& e) {
    printf("| %s | failed: %s | | | | | | |\n", c.label, e.what());
    fflush(stdout);
    return false;
  }
  Spread g = spreadOf(guestRates), r = spreadOf(referenceRates);
  Spread ratio = spreadOf(ratios);
  printf("| %s | %s | %s | %s | %s | %.3f | %s | ≥ %.2f %s |\n", c.label, rateText(g.median, c.unit).c_str(),
         percent(g.halfRange).c_str(), rateText(r.median, c.unit).c_str(), percent(r.halfRange).c_str(),
         ratio.median, percent(ratio.halfRange).c_str(), c.target,
         ratio.median >= c.target ? "met" : "**missed**");
  fflush(stdout);
  return true;
}

// --- Resources --------------------------------------------------------------------------

struct ProcessFacts {
  size_t descriptors = 0;
  long residentKiB = 0;
  size_t children = 0;
  size_t zombies = 0;
};

std::vector<ProcessFacts> factsOf(const Guest& guest) {
  std::vector<ProcessFacts> all;
  for (pid_t pid : guest.processes()) {
    ProcessFacts f;
    f.descriptors = proc::openFiles(pid).size();
    f.residentKiB = proc::residentKiB(pid).value_or(-1);
    for (pid_t child : proc::childrenOf(pid)) {
      ++f.children;
      if (proc::state(child).value_or('?') == 'Z') ++f.zombies;
    }
    all.push_back(f);
  }
  return all;
}

enum class Judged {
  Memory,  // resident memory may grow by at most memoryLimitKiB
  Flat,    // descriptors equal, memory within memoryLimitKiB, in every process
  Equal,   // descriptors, children and zombies equal
};

struct ResourceCase {
  const char* label;
  const char* guest;
  const char* counter;      // the interposer whose calls count the passes
  int pauseOffset;          // the call on whose entry a process that has made n passes stops: n + this
  const char* fastSleepUs;  // nullptr: real sleeps
  bool privateIpc;
  bool listingInWorkdir;  // give the working directory entries to list
  std::uint64_t early, late, lateQuick;
  const char* passes;
  Judged judged;
  const char* roles;  // the processes, main first
};

constexpr long memoryLimitKiB = 64;

const ResourceCase resourceCases[] = {
    {"thread-own-stack resident memory", "thread-own-stack", "count-pthread_create.so", 1, nullptr, false,
     false, 1000, 1000000, 100000, "passes", Judged::Memory, "process"},
    {"popen-relay descriptors, children, zombies", "popen-relay", "count-sleep.so", 0, "1000", false, true, 1,
     100, 100, "passes", Judged::Equal, "process"},
    {"mapped-counter descriptors and memory", "mapped-counter", "count-sleep.so", 0, "1000", false, false, 10,
     3000, 500, "stores", Judged::Flat, "writer, reader"},
    {"pair-records descriptors and memory", "pair-records", "count-sleep.so", 0, "1000", false, false, 10,
     3000, 500, "records", Judged::Flat, "parent, child"},
    // The child's first look comes two of the parent's seconds after the fork; at 20 ms a
    // second that head start is 40 ms, still far more than the parent needs for its first
    // write (a run whose child missed it is reported as such).
    {"shm-pingpong descriptors and memory", "shm-pingpong", "count-sleep.so", 0, "20000", true, false, 5, 300,
     60, "parent polls", Judged::Flat, "parent, child"},
    // Its whole run is 16,000 exchanges; the late look comes before the parent's end.
    {"msgq-pingpong descriptors and memory", "msgq-pingpong", "count-sleep.so", 0, "100", true, false, 10,
     15000, 15000, "exchanges", Judged::Flat, "parent, child"},
};

std::string listOf(const std::vector<ProcessFacts>& facts, auto field, const char* suffix = "") {
  std::string text;
  for (const ProcessFacts& f : facts) {
    if (!text.empty()) text += " / ";
    text += std::to_string(field(f)) + suffix;
  }
  return text;
}

bool runResource(const ResourceCase& c, const Settings& settings) {
  std::uint64_t late = settings.quick ? c.lateQuick : c.late;
  std::string label = std::string(c.label) + " (" + c.roles + "), " + std::to_string(c.early) + " → " +
                      std::to_string(late) + " " + c.passes;
  fs::path program = suiteBinary(c.guest);
  if (!fs::exists(program)) {
    printf("| %s | not built | | | |\n", label.c_str());
    fflush(stdout);
    return true;
  }
  CounterFile counter;
  Options options;
  std::string preload = (benchDir() / c.counter).string();
  if (c.fastSleepUs) {
    preload += ":" + (benchDir() / "bench-fast-sleep.so").string();
    options.env["FAST_SLEEP_US"] = c.fastSleepUs;
  }
  counter.addTo(options, preload, program);
  options.env["BENCH_PAUSE_AT"] =
      std::to_string(c.early + c.pauseOffset) + "," + std::to_string(late + c.pauseOffset);
  options.privateIpc = c.privateIpc;
  // The bench's own directory has entries to list, and the guest writes nothing there.
  if (c.listingInWorkdir) options.workdir = benchDir();
  std::vector<ProcessFacts> seen[2];
  std::string failure;
  try {
    Guest guest = Guest::start(program.string(), options);
    const std::uint64_t points[2] = {c.early, late};
    for (int i = 0; i < 2; ++i) {
      std::uint64_t call = points[i] + c.pauseOffset;
      bool stopped = guest.waitUntil(
          [&] {
            return guest.exitStatus().has_value() ||
                   (counter.calls() >= call && proc::state(guest.pid()).value_or('?') == 'T');
          },
          600s);
      if (!stopped || guest.exitStatus()) {
        failure = "stopped at no pass " + std::to_string(points[i]) + " (" + std::to_string(counter.calls()) +
                  " counted): " + guest.transcript();
        break;
      }
      seen[i] = factsOf(guest);
      kill(guest.pid(), SIGCONT);
    }
    if (failure.empty() && std::string(c.guest) == "shm-pingpong" &&
        guest.output().find("Client: 1\n") == std::string::npos) {
      failure = "the child missed the parent's first number: " + guest.transcript();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty() && seen[0].size() != seen[1].size()) failure = "the number of processes changed";
  if (!failure.empty()) {
    for (char& ch : failure) {
      if (ch == '\n' || ch == '|') ch = ' ';
    }
    printf("| %s | failed: %s | | | |\n", label.c_str(), failure.c_str());
    fflush(stdout);
    return false;
  }

  auto descriptors = [](const ProcessFacts& f) { return f.descriptors; };
  auto memory = [](const ProcessFacts& f) { return f.residentKiB; };
  auto children = [](const ProcessFacts& f) { return f.children; };
  auto zombies = [](const ProcessFacts& f) { return f.zombies; };
  long growth = 0;
  bool descriptorsEqual = true, childrenEqual = true;
  for (size_t p = 0; p < seen[0].size(); ++p) {
    growth = std::max(growth, seen[1][p].residentKiB - seen[0][p].residentKiB);
    descriptorsEqual = descriptorsEqual && seen[0][p].descriptors == seen[1][p].descriptors;
    childrenEqual = childrenEqual && seen[0][p].children == seen[1][p].children &&
                    seen[0][p].zombies == seen[1][p].zombies;
  }
  std::string early, lateText, change, target;
  bool met = false;
  auto both = [&](auto field, const char* suffix = "") {
    return std::pair(listOf(seen[0], field, suffix), listOf(seen[1], field, suffix));
  };
  char growthText[64];
  snprintf(growthText, sizeof growthText, "%+ld KiB", growth);
  switch (c.judged) {
    case Judged::Memory: {
      std::tie(early, lateText) = both(memory, " KiB");
      change = growthText;
      target = "≤ 64 KiB growth";
      met = growth <= memoryLimitKiB;
      break;
    }
    case Judged::Flat: {
      auto [fd0, fd1] = both(descriptors);
      auto [m0, m1] = both(memory, " KiB");
      early = "fds " + fd0 + "; RSS " + m0;
      lateText = "fds " + fd1 + "; RSS " + m1;
      change = std::string(descriptorsEqual ? "fds equal" : "fds changed") + "; RSS " + growthText;
      target = "fds equal, ≤ 64 KiB growth";
      met = descriptorsEqual && growth <= memoryLimitKiB;
      break;
    }
    case Judged::Equal: {
      auto [fd0, fd1] = both(descriptors);
      auto [c0, c1] = both(children);
      auto [z0, z1] = both(zombies);
      auto [m0, m1] = both(memory, " KiB");
      early = "fds " + fd0 + ", children " + c0 + ", zombies " + z0 + "; RSS " + m0;
      lateText = "fds " + fd1 + ", children " + c1 + ", zombies " + z1 + "; RSS " + m1;
      change = descriptorsEqual && childrenEqual ? "equal" : "changed";
      change += std::string("; RSS ") + growthText;
      target = "equal";
      met = descriptorsEqual && childrenEqual;
      break;
    }
  }
  printf("| %s | %s | %s | %s | %s %s |\n", label.c_str(), early.c_str(), lateText.c_str(), change.c_str(),
         target.c_str(), met ? "met" : "**missed**");
  fflush(stdout);
  return true;
}

// --- Ledger -----------------------------------------------------------------------------

// What a reading of the ledger costs the driver at every checkpoint and restore: a tree of
// three processes (bench-ledger-tree) held stopped, as the driver holds a tree, read again
// and again; and the comparison of two such readings.
bool runLedger(const Settings& settings) {
  const char* label = "ledger of a 3-process tree held still";
  Options options;
  options.privateIpc = true;
  auto guest = Guest::start((benchDir() / "bench-ledger-tree").string(), options);
  auto ready = [&] {
    return guest.output().find("ready") != std::string::npos && guest.processes().size() == 3;
  };
  if (!guest.waitUntil(ready, 10s)) {
    printf("| %s | not measured: the tree did not start | | | | |\n", label);
    return false;
  }
  std::vector<ledger::ProcessRef> refs;
  for (pid_t pid : guest.processes())
    refs.push_back({pid, proc::namespacePid(pid), "process", pid == guest.pid()});
  for (pid_t pid : guest.processes()) kill(pid, SIGSTOP);
  auto stopped = [&] {
    for (pid_t pid : guest.processes()) {
      if (proc::state(pid) != 'T') return false;
    }
    return true;
  };
  bool held = guest.waitUntil(stopped, 10s);
  std::vector<double> reads, compares;
  const ledger::Ledger first = ledger::read(refs);
  const int readings = settings.quick ? 30 : 200;
  for (int i = 0; held && i < readings; ++i) {
    auto start = Clock::now();
    auto again = ledger::read(refs);
    reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    held = ledger::compare(first, again).empty();
    compares.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (pid_t pid : guest.processes()) kill(pid, SIGCONT);
  if (!held) {
    printf("| %s | not measured: %s | | | | |\n", label,
           reads.empty() ? "the tree did not stop" : "two readings of the tree differ");
    return false;
  }
  constexpr double targetMs = 10;
  Spread read = spreadOf(reads), compared = spreadOf(compares);
  printf("| %s (%d readings) | %.2f ms | %s | %.3f ms | %s | ≤ %.0f ms %s |\n", label, readings, read.median,
         percent(read.halfRange).c_str(), compared.median, percent(compared.halfRange).c_str(), targetMs,
         read.median <= targetMs ? "met" : "**missed**");
  fflush(stdout);
  return true;
}

// --- Checkpoints ------------------------------------------------------------------------

// A directory of its own for one run: a working directory (with the empty files a guest
// expects there) and an image directory. Removed with everything in it.
class RunDirectory {
 public:
  explicit RunDirectory(const std::vector<std::string>& workFiles = {}) {
    std::string pattern = (fs::temp_directory_path() / "suite-bench-criu-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    fs::create_directories(workdir());
    fs::create_directories(images());
    for (const auto& file : workFiles) std::ofstream(workdir() / file).flush();
  }
  ~RunDirectory() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  fs::path workdir() const { return base_ / "work"; }
  fs::path images() const { return base_ / "images"; }

 private:
  fs::path base_;
};

// The error lines of a criu log, for a failure (criu cannot raise RLIMIT_NOFILE here,
// and says so in every log).
std::string logErrors(const fs::path& log) {
  std::string errors;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Error") != std::string::npos && line.find("RLIMIT_NOFILE") == std::string::npos)
      errors += line + " ";
  }
  return errors;
}

// Waits until the guest has written something and has run a little more.
void awaitOutput(Guest& guest) {
  if (!guest.waitUntil([&] { return !guest.output().empty(); }, 10s))
    throw std::runtime_error("no output within 10 s: " + guest.transcript());
  guest.readFor(300ms);
}

// One cycle as the driver takes it, in milliseconds; `criuMs` gets what criu itself took.
double driverCycle(driver::Checkpointer& criu, const judges::GuestEntry& entry, double& criuMs) {
  RunDirectory dir(entry.workFiles);
  driver::RunContext run(entry, dir.workdir(), dir.images());
  Guest guest = criu.launch(run, judges::optionsFor(entry, dir.workdir()));
  awaitOutput(guest);
  auto start = Clock::now();
  criu.checkpoint(run, guest, 1);
  guest.takeOutput();
  criu.restart(run, guest, 1);
  guest.refind();
  judges::Facts facts = judges::collectFacts(guest, guest.orphans().size(), !guest.exitStatus().has_value());
  double took = since(start) * 1000;
  if (facts.processes.empty()) throw std::runtime_error("nothing came back from the restore");
  criuMs = static_cast<double>((run.dumpTimes.at(0) + run.restoreTimes.at(0)).count());
  return took;
}

// `criu dump` and `criu restore` of the guest's tree and nothing else, in milliseconds:
// the guest started as the driver starts it, in a mount namespace with a /proc of its
// own (`ownProc`) or in this side's.
double bareCycle(const Criu& criu, const judges::GuestEntry& entry, bool ownProc) {
  RunDirectory dir(entry.workFiles);
  Options options = judges::optionsFor(entry, dir.workdir());
  options.restorable = true;
  options.ownProc = ownProc;
  Guest guest = Guest::start(judges::programPath(entry), options);
  awaitOutput(guest);
  std::string images = dir.images().string();
  std::string pidfile = images + "/restored.pid";
  std::vector<std::string> restore = {criu.path(), "restore", "-D",     images, "-o",        "restore.log",
                                      "-d",        "-S",      "--root", "/",    "--pidfile", pidfile};
  std::vector<int> keep;
  for (auto& [fd, name] : guest.keptPipes()) {
    restore.insert(restore.end(), {"--inherit-fd", "fd[" + std::to_string(fd) + "]:" + name});
    keep.push_back(fd);
  }
  auto start = Clock::now();
  auto dumped = spawn(
      {.argv = {criu.path(), "dump", "-t", std::to_string(guest.initPid()), "-D", images, "-o", "dump.log"},
       .setEnv = criu.environment()});
  if (!dumped.succeeded())
    throw std::runtime_error("criu dump " + dumped.status.describe() + ": " +
                             logErrors(dir.images() / "dump.log"));
  guest.dumped();
  auto restored = spawn({.argv = restore, .setEnv = criu.environment(), .keep = keep});
  double took = since(start) * 1000;
  if (!restored.succeeded()) {
    throw std::runtime_error("criu restore " + restored.status.describe() + ": " +
                             logErrors(dir.images() / "restore.log"));
  }
  pid_t init = 0;
  std::ifstream(pidfile) >> init;
  if (init <= 0) throw std::runtime_error("criu restore wrote no pid");
  guest.restored(init);
  if (guest.processes().empty()) throw std::runtime_error("nothing came back from the bare restore");
  return took;
}

std::string millisText(double ms) {
  char text[32];
  snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

struct CycleCase {
  const char* label;
  const char* guest;
};

const CycleCase cycleCases[] = {
    {"criu cycle, tick-slow (one process)", "tick-slow"},
    {"criu cycle, mapped-counter (writer and reader, a shared file mapping)", "mapped-counter"},
    {"criu cycle, msgq-pingpong (parent and child, a message queue)", "msgq-pingpong"},
};

constexpr double cycleTarget = 1.15;

// A cycle is short and the machine's load moves it by tens of percent: more rounds than
// the rates take.
int cycleRounds(const Settings& settings) { return 2 * settings.rounds + 1; }

bool runCycle(const CycleCase& c, const Settings& settings, driver::Checkpointer& adapter, const Criu& criu) {
  const judges::GuestEntry* entry = judges::findGuest(c.guest);
  if (!entry || !judges::isBuilt(*entry)) {
    printf("| %s | not built | | | | | | | | |\n", c.label);
    fflush(stdout);
    return true;
  }
  std::vector<double> drivers, criuParts, bares, ownMounts, ratios, ownRatios;
  try {
    for (int round = 0; round < cycleRounds(settings); ++round) {
      // The three take turns, each first in every third round.
      double driverMs = 0, criuMs = 0, bareMs = 0, ownMs = 0;
      for (int turn = 0; turn < 3; ++turn) {
        switch ((round + turn) % 3) {
          case 0:
            driverMs = driverCycle(adapter, *entry, criuMs);
            break;
          case 1:
            bareMs = bareCycle(criu, *entry, false);
            break;
          case 2:
            ownMs = bareCycle(criu, *entry, true);
            break;
        }
      }
      drivers.push_back(driverMs);
      criuParts.push_back(criuMs);
      bares.push_back(bareMs);
      ownMounts.push_back(ownMs);
      ratios.push_back(driverMs / bareMs);
      ownRatios.push_back(ownMs / bareMs);
    }
  } catch (const std::exception& e) {
    std::string why = e.what();
    for (char& ch : why) {
      if (ch == '\n' || ch == '|') ch = ' ';
    }
    printf("| %s | failed: %s | | | | | | | | |\n", c.label, why.c_str());
    fflush(stdout);
    return false;
  }
  Spread d = spreadOf(drivers), b = spreadOf(bares), ratio = spreadOf(ratios);
  printf("| %s | %s | %s | %s | %s | %s | %.3f | %s | %s (%.2f) | ≤ %.2f %s |\n", c.label,
         millisText(d.median).c_str(), percent(d.halfRange).c_str(),
         millisText(spreadOf(criuParts).median).c_str(), millisText(b.median).c_str(),
         percent(b.halfRange).c_str(), ratio.median, percent(ratio.halfRange).c_str(),
         millisText(spreadOf(ownMounts).median).c_str(), spreadOf(ownRatios).median, cycleTarget,
         ratio.median <= cycleTarget ? "met" : "**missed**");
  fflush(stdout);
  return true;
}

// One run of every guest through criu: its wall time against its longest guest.
bool runWhole(const std::string& jobs) {
  std::string label = jobs.empty() ? "whole run, default -j" : "whole run, -j " + jobs;
  RunDirectory dir;
  std::string results = (dir.images() / "results.json").string();
  std::vector<std::string> argv = {GUEST_DRIVER, "run", "--all",  "--checkpointer", "criu",
                                   "--cycles",   "3",   "--json", results};
  if (!jobs.empty()) argv.insert(argv.end(), {"-j", jobs});
  auto start = Clock::now();
  auto run = spawn({.argv = argv, .output = Sink::null(), .timeout = 600s});
  double wall = since(start);
  double longest = 0, total = 0;
  std::string slowest;
  std::size_t guests = 0;
  try {
    std::ifstream in(results);
    if (!in) throw std::runtime_error("the driver wrote no results (" + run.status.describe() + ")");
    auto doc = nlohmann::json::parse(in);
    for (const auto& g : doc.at("guests")) {
      double seconds = g.at("seconds").get<double>();
      total += seconds;
      ++guests;
      if (seconds > longest) {
        longest = seconds;
        slowest = g.at("name").get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    printf("| %s | failed: %s | | | | |\n", label.c_str(), e.what());
    fflush(stdout);
    return false;
  }
  // Side by side at most `jobs` at a time, the run cannot take less than their total over `jobs`.
  char floor[64] = "";
  if (!jobs.empty()) snprintf(floor, sizeof floor, "; %.1f s per job", total / std::stod(jobs));
  printf("| %s | %.1f s | %.1f s (%s) | %.2f | %.1f s in %zu guests%s | ≤ %.2f %s |\n", label.c_str(), wall,
         longest, slowest.c_str(), wall / longest, total, guests, floor, cycleTarget,
         wall / longest <= cycleTarget ? "met" : "**missed**");
  fflush(stdout);
  return true;
}

bool selected(const Settings& settings, const char* label) {
  return settings.only.empty() || std::string(label).find(settings.only) != std::string::npos;
}

[[noreturn]] void usage(int status) {
  fprintf(status ? stderr : stdout,
          "usage: suite-bench [--quick] [--rounds N] [--window SECONDS] [--only TEXT]\n"
          "  --quick      3 rounds of 0.4 s, shorter resource runs, one whole criu run\n"
          "  --rounds N   runs of each program per rate (default 5), 2N + 1 criu cycles of each\n"
          "  --window S   seconds measured per run (default 1.0)\n"
          "  --only TEXT  only the figures whose label contains TEXT\n");
  exit(status);
}

Settings parse(int argc, char** argv) {
  Settings s;
  std::optional<int> rounds;
  std::optional<double> window;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--quick") {
      s.quick = true;
    } else if (arg == "--rounds") {
      rounds = std::atoi(value().c_str());
      if (*rounds < 1) usage(2);
    } else if (arg == "--window") {
      window = std::atof(value().c_str());
      if (*window <= 0) usage(2);
    } else if (arg == "--only") {
      s.only = value();
    } else if (arg == "--help" || arg == "-h") {
      usage(0);
    } else {
      usage(2);
    }
  }
  if (s.quick) {
    s.rounds = 3;
    s.window = 0.4;
    s.warmup = 0.2;
  }
  if (rounds) s.rounds = *rounds;
  if (window) s.window = *window;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);
  // A guest whose reader has gone must end by SIGPIPE, not leave this process by it.
  signal(SIGPIPE, SIG_IGN);
  bool ok = true;

  printf(
      "Rates: %d rounds; in each the guest and its reference loop take turns in %.1f s slices until each "
      "has run %.1f s. Ratio: the median of the guest/reference ratios of neighbouring slices. Spread: half "
      "the interquartile range, relative to the median.\n\n",
      settings.rounds, settings.slice, settings.window);
  printf("| figure | guest (median) | spread | reference (median) | spread | ratio | spread | target |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  fflush(stdout);
  for (const RateCase& c : rateCases) {
    if (selected(settings, c.label)) ok = runRate(c, settings) && ok;
  }

  printf("\nResources: each guest is stopped at two passes and looked at (values per process).\n\n");
  printf("| figure | early | late | change | target |\n");
  printf("|---|---|---|---|---|\n");
  fflush(stdout);
  for (const ResourceCase& c : resourceCases) {
    if (selected(settings, c.label)) ok = runResource(c, settings) && ok;
  }

  printf(
      "\nLedger: a tree of three processes held stopped, read again and again, each reading compared with "
      "the first.\n\n");
  printf("| figure | reading (median) | spread | comparison (median) | spread | target |\n");
  printf("|---|---|---|---|---|---|\n");
  fflush(stdout);
  if (selected(settings, "ledger")) ok = runLedger(settings) && ok;

  // The driver's cycle and the bare commands alike run criu as the driver's preflight
  // decides for this machine (without hardware breakpoints where they never fire).
  std::string why;
  auto found = Criu::find(&why);
  if (!found) {
    printf("\nCheckpoints: not measured, %s.\n", why.c_str());
    return ok;
  }
  auto adapter = driver::makeCriu();
  std::optional<Criu> criu;
  try {
    auto probeDir = fs::temp_directory_path() / ("suite-bench-probe-" + std::to_string(getpid()));
    auto facts = examinePlatform();
    auto ready = found->ready(Criu::Workaround::Auto, probeDir, facts);
    if (ready.criu) adapter->preflight(probeDir, facts);
    std::error_code ignored;
    fs::remove_all(probeDir, ignored);
    if (!ready.criu) {
      printf("\nCheckpoints: not measured, %s.\n", ready.reason.c_str());
      return ok;
    }
    criu = ready.criu;
    if (!ready.note.empty()) printf("\n%s\n", ready.note.c_str());
  } catch (const std::exception& e) {
    printf("\nCheckpoints: not measured, %s.\n", e.what());
    return ok;
  }
  printf(
      "\nCheckpoints: one dump and restore per guest started, %d rounds; in each the driver's cycle, the "
      "bare commands and the bare commands in a mount namespace of the guest's own take turns. Ratio: the "
      "median of the rounds' driver/bare ratios.\n\n",
      cycleRounds(settings));
  printf(
      "| figure | driver's cycle (median) | spread | criu in it | bare dump + restore (median) | spread | "
      "ratio | "
      "spread | bare, own mount namespace (ratio) | target |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  fflush(stdout);
  for (const CycleCase& c : cycleCases) {
    if (selected(settings, c.label)) ok = runCycle(c, settings, *adapter, *criu) && ok;
  }

  printf(
      "\nWhole runs: guest-driver run --all --checkpointer criu --cycles 3; wall time against the longest "
      "guest.\n\n");
  printf("| run | wall time | longest guest | ratio | guests' run times | target |\n");
  printf("|---|---|---|---|---|---|\n");
  fflush(stdout);
  // The driver's default, and (not with --quick) 8 and one per processor side by side.
  std::vector<std::string> jobs = {""};
  if (!settings.quick) {
    jobs.push_back("8");
    unsigned processors = std::thread::hardware_concurrency();
    if (processors > 0 && processors != 8) jobs.push_back(std::to_string(processors));
  }
  for (const auto& j : jobs) {
    std::string label = j.empty() ? "whole run, default -j" : "whole run, -j " + j;
    if (selected(settings, label.c_str())) ok = runWhole(j) && ok;
  }
  return ok ? 0 : 1;
}
