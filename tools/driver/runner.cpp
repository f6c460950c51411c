#include "runner.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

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

}  // namespace

GuestResult runGuest(const suite::judges::GuestEntry& entry, Checkpointer& checkpointer,
                     const RunConfig& config, std::uint64_t rngSeed,
                     const std::function<void(std::int64_t)>& onProgress) {
  GuestResult result;
  result.name = entry.name;
  result.minProgress = entry.minProgress;
  auto started = Clock::now();

  std::filesystem::path base;
  try {
    base = makeRunDirectory(entry.name);
  } catch (const std::exception& e) {
    result.reason = e.what();
    return result;
  }
  RunContext run(entry, base / "work", base / "images");
  std::filesystem::create_directories(run.workdir);
  std::filesystem::create_directories(run.images);
  for (const auto& file : entry.workFiles) std::ofstream(run.workdir / file).flush();

  auto judge = entry.judge();
  std::string driverFault;
  std::string fullOutput;  // the end of it
  std::string fullErrors;
  std::size_t orphansFrom = 0;
  bool withMain = true;
  bool soak = config.soak.count() > 0 && suite::judges::soaks(entry);
  std::vector<suite::judges::Resources> samples;
  std::optional<suite::Guest> guest;

  auto keepTail = [](std::string& into, std::string_view piece) {
    into.append(piece);
    if (into.size() > 2 * tailSize) into.erase(0, into.size() - tailSize);
  };
  // Hands the judge what has arrived since the last call.
  // The guest keeps nothing it has handed over, so a flat-out guest's output is held
  // only as long as it takes to judge it.
  auto pump = [&] {
    std::string out = guest->takeOutput();
    if (!out.empty()) {
      judge->feed(out);
      keepTail(fullOutput, out);
    }
    std::string err = guest->takeErrors();
    if (!err.empty()) {
      judge->feedErrors(err);
      keepTail(fullErrors, err);
    }
  };
  auto observe = [&] {
    Facts facts = suite::judges::collectFacts(*guest, orphansFrom, withMain);
    // What a process wrote before it ended is read before the judge hears of its end.
    pump();
    judge->observe(facts);
    if (soak && judge->progress() > 0) samples.push_back(suite::judges::resourcesOf(facts));
    return facts;
  };
  auto ended = [&](const Facts& facts) { return facts.processes.empty() && !facts.ended.empty(); };

  try {
    suite::Options options = suite::judges::optionsFor(entry, run.workdir);
    guest.emplace(checkpointer.launch(run, std::move(options)));

    auto window = soak ? config.soak : std::chrono::duration_cast<std::chrono::milliseconds>(entry.window);
    std::vector<Clock::duration> moments;
    if (checkpointer.checkpoints() && config.cycles > 0)
      moments = checkpointMoments(config.cycles, window, rngSeed);
    auto deadline = started + window;
    auto nextFacts = Clock::now();
    std::size_t nextMoment = 0;
    bool awaiting = false;  // a restore not yet followed by progress
    Clock::time_point awaitingSince{};
    std::int64_t progressAtRestore = 0;
    std::int64_t shown = -1;

    for (;;) {
      guest->readFor(20ms);
      pump();
      if (Clock::now() >= nextFacts) {
        Facts facts = observe();
        nextFacts = Clock::now() + factsEvery;
        if (entry.endsByItself && ended(facts)) break;
      }
      if (!judge->verdict().ok) break;
      if (config.stop && *config.stop) {
        driverFault = "interrupted";
        break;
      }
      if (judge->progress() != shown && onProgress) onProgress(shown = judge->progress());
      if (awaiting) {
        if (judge->progress() > progressAtRestore) {
          awaiting = false;
        } else if (Clock::now() - awaitingSince > config.restoreGrace) {
          driverFault = fmt::format("no progress within {} s after restore {} (progress stayed at {})",
                                    config.restoreGrace.count() / 1000, result.cycles, progressAtRestore);
          break;
        }
      }
      auto now = Clock::now();
      if (nextMoment < moments.size() && now >= started + moments[nextMoment]) {
        ++nextMoment;
        if (!guest->processes().empty()) {
          int cycle = result.cycles + 1;
          auto pause = Clock::now();
          checkpointer.checkpoint(run, *guest, cycle);
          pump();
          checkpointer.restart(run, *guest, cycle);
          // The restored processes are new ones (or the old ones, continued): what
          // ended meanwhile belongs to the life before the checkpoint.
          orphansFrom = guest->orphans().size();
          withMain = !guest->exitStatus().has_value();
          judge->restored();
          result.cycles = cycle;
          progressAtRestore = judge->progress();
          awaiting = true;
          awaitingSince = Clock::now();
          deadline += Clock::now() - pause;  // the window does not count the pause
        }
        continue;
      }
      if (now >= deadline && !awaiting) break;
    }
    guest->readFor(50ms);
    pump();
    Facts facts = observe();
    judge->finish();
    guest->kill();
    pump();
    if (entry.endsByItself && !ended(facts) && driverFault.empty() && judge->verdict().ok) {
      driverFault = fmt::format("had not ended after {:.0f} s", secondsSince(started));
    }
  } catch (const std::exception& e) {
    driverFault = e.what();
  }
  if (guest) guest->kill();

  suite::judges::Verdict verdict = judge->verdict();
  result.progress = judge->progress();
  if (!verdict.ok) {
    result.reason = verdict.reason;
  } else if (!driverFault.empty()) {
    result.reason = driverFault;
  } else if (result.progress < entry.minProgress) {
    result.reason = fmt::format("too little progress: {} in {:.1f} s, at least {} expected", result.progress,
                                secondsSince(started), entry.minProgress);
  } else if (soak) {
    result.reason = suite::judges::resourceGrowth(samples);
  }
  result.passed = result.reason.empty();
  result.seconds = secondsSince(started);
  for (auto took : run.dumpTimes) result.dumpMs.push_back(static_cast<double>(took.count()));
  for (auto took : run.restoreTimes) result.restoreMs.push_back(static_cast<double>(took.count()));
  result.outputTail =
      fullOutput.size() > tailSize ? fullOutput.substr(fullOutput.size() - tailSize) : fullOutput;
  result.errors = fullErrors;

  std::error_code ignored;
  if (!result.passed && config.keep) {
    std::ofstream(base / "output.txt") << result.outputTail;
    std::ofstream(base / "errors.txt") << result.errors;
    std::ofstream(base / "verdict.txt") << result.reason << "\n";
    result.kept = base.string();
  } else {
    std::filesystem::remove_all(base, ignored);
  }
  return result;
}

std::vector<GuestResult> runAll(const std::vector<const suite::judges::GuestEntry*>& guests,
                                Checkpointer& checkpointer, const RunConfig& config,
                                const std::function<void(const std::vector<Live>&)>& onLive,
                                const std::function<void(const GuestResult&)>& onDone) {
  std::vector<GuestResult> results(guests.size());
  std::vector<std::optional<Live>> live(guests.size());
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};

  auto worker = [&] {
    for (std::size_t i = next++; i < guests.size(); i = next++) {
      const auto& entry = *guests[i];
      if (config.stop && *config.stop) {
        std::lock_guard hold(lock);
        results[i].name = entry.name;
        results[i].minProgress = entry.minProgress;
        results[i].reason = "not run: interrupted";
        ++finished;
        continue;
      }
      {
        std::lock_guard hold(lock);
        live[i] = Live{entry.name, 0, entry.minProgress};
      }
      auto result =
          runGuest(entry, checkpointer, config, config.seed ^ nameHash(entry.name), [&](std::int64_t p) {
            std::lock_guard hold(lock);
            live[i]->progress = p;
          });
      std::lock_guard hold(lock);
      live[i].reset();
      results[i] = std::move(result);
      if (onDone) onDone(results[i]);
      ++finished;
    }
  };
  std::vector<std::thread> workers;
  int jobs = std::max(1, std::min<int>(config.jobs, static_cast<int>(guests.size())));
  for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
  while (finished < guests.size()) {
    std::this_thread::sleep_for(200ms);
    if (!onLive) continue;
    std::vector<Live> now;
    {
      std::lock_guard hold(lock);
      for (const auto& l : live) {
        if (l) now.push_back(*l);
      }
    }
    std::lock_guard hold(lock);
    onLive(now);
  }
  for (auto& w : workers) w.join();
  return results;
}

}  // namespace driver
