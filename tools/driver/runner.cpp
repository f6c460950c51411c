#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "verdict.hpp"

namespace driver {

namespace {

using namespace std::chrono_literals;

}  // namespace

std::uint64_t guestSeed(std::uint64_t runSeed, const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a: the same moments on every build
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return runSeed ^ h;
}

std::vector<std::size_t> longestFirst(const std::vector<const suite::judges::GuestEntry*>& guests,
                                      bool checkpoints, const RunConfig& config) {
  // What a checkpoint and restart add to a run, as a rough guess: the pause and the wait
  // for progress after it.
  constexpr std::chrono::milliseconds perCycle{300};
  std::vector<std::chrono::milliseconds> expected;
  for (const auto* entry : guests) {
    bool soak = config.soak.count() > 0 && suite::judges::soaks(*entry);
    auto window = soak ? config.soak : std::chrono::duration_cast<std::chrono::milliseconds>(entry->window);
    expected.push_back(window + (checkpoints ? config.cycles * perCycle : std::chrono::milliseconds{0}));
  }
  std::vector<std::size_t> order(guests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return expected[a] > expected[b]; });
  return order;
}

namespace {

// The guests of one runAll, run `config.jobs` at a time on worker threads: the state the
// workers and the calling thread share, under one lock.
class SideBySide {
 public:
  SideBySide(const std::vector<const suite::judges::GuestEntry*>& guests, Checkpointer& checkpointer,
             const RunConfig& config, const std::function<void(const std::vector<Live>&)>& onLive,
             const std::function<void(const GuestResult&)>& onDone, const std::vector<CheckpointAim>& states,
             const std::vector<std::uint64_t>& seeds)
      : guests_(guests),
        checkpointer_(checkpointer),
        config_(config),
        onLive_(onLive),
        onDone_(onDone),
        states_(states),
        seeds_(seeds),
        order_(longestFirst(guests, checkpointer.checkpoints(), config)),
        results_(guests.size()),
        live_(guests.size()) {}

  std::vector<GuestResult> run() {
    std::vector<std::thread> workers;
    int jobs = std::max(1, std::min<int>(config_.jobs, static_cast<int>(guests_.size())));
    for (int j = 0; j < jobs; ++j) workers.emplace_back([this] { work(); });
    while (finished_ < guests_.size()) {
      std::this_thread::sleep_for(200ms);
      showLive();
    }
    for (auto& w : workers) w.join();
    if (callbackError_) std::rethrow_exception(callbackError_);
    return std::move(results_);
  }

 private:
  // A worker: takes the next guest in the order of longestFirst and runs it, until none
  // is left; once the run is stopped (or reporting failed) the guests left are not run.
  void work() {
    for (std::size_t n = next_++; n < guests_.size(); n = next_++) {
      const std::size_t i = order_[n];
      if ((config_.stop && *config_.stop) || callbackFailed_) {
        std::lock_guard hold(lock_);
        results_[i] = notRun(i, callbackFailed_ ? "not run: reporting failed" : "not run: interrupted");
        ++finished_;
        continue;
      }
      GuestResult result = runOne(i);
      std::lock_guard hold(lock_);
      live_[i].reset();
      results_[i] = std::move(result);
      if (onDone_) report([&] { onDone_(results_[i]); });
      ++finished_;
    }
  }

  // Guest `i`'s run, its progress shown live as it goes.
  GuestResult runOne(std::size_t i) {
    const auto& entry = *guests_[i];
    try {
      RunConfig mine = configOf(i);
      {
        std::lock_guard hold(lock_);
        live_[i] = Live{mine.at.anyMoment() ? entry.name : entry.name + " at " + mine.at.word(), 0,
                        entry.minProgress};
      }
      GuestResult result =
          runGuest(entry, checkpointer_, mine, guestSeed(mine.seed, entry.name), [&](std::int64_t p) {
            std::lock_guard hold(lock_);
            live_[i]->progress = p;
          });
      if (!seeds_.empty()) result.seed = mine.seed;
      return result;
    } catch (...) {
      // runGuest turns what goes wrong into the guest's reason; this is the last resort.
      return notRun(i, "driver error: " + whatOf(std::current_exception()));
    }
  }

  // The guests shown as running are the ones running while onLive draws them: onDone
  // cannot come in between.
  void showLive() {
    if (!onLive_) return;
    std::lock_guard hold(lock_);
    report([&] {
      std::vector<Live> now;
      for (const auto& l : live_) {
        if (l) now.push_back(*l);
      }
      onLive_(now);
    });
  }

  // Calls onLive or onDone, with the lock held. After one of them has thrown neither is
  // called again, and no more guests start.
  template <typename Call>
  void report(const Call& call) {
    if (callbackError_) return;
    try {
      call();
    } catch (...) {
      callbackError_ = std::current_exception();
      callbackFailed_ = true;
    }
  }

  RunConfig configOf(std::size_t i) const {
    RunConfig mine = config_;
    if (!states_.empty()) mine.at = states_[i];
    if (!seeds_.empty()) mine.seed = seeds_[i];
    return mine;
  }

  GuestResult notRun(std::size_t i, std::string reason) const {
    const auto& entry = *guests_[i];
    GuestResult r;
    r.name = entry.name;
    r.at = configOf(i).at;
    r.minProgress = entry.minProgress;
    r.reason = std::move(reason);
    if (!seeds_.empty()) r.seed = seeds_[i];
    return r;
  }

  const std::vector<const suite::judges::GuestEntry*>& guests_;
  Checkpointer& checkpointer_;
  const RunConfig& config_;
  const std::function<void(const std::vector<Live>&)>& onLive_;
  const std::function<void(const GuestResult&)>& onDone_;
  const std::vector<CheckpointAim>& states_;
  const std::vector<std::uint64_t>& seeds_;
  // The longest runs start first, so that the whole run takes little more than its
  // longest guest; the results stay in the order given.
  const std::vector<std::size_t> order_;

  std::mutex lock_;  // guards results_, live_, callbackError_ and the calls of onLive and onDone
  std::vector<GuestResult> results_;
  std::vector<std::optional<Live>> live_;
  std::exception_ptr callbackError_;  // the first exception from onLive or onDone
  std::atomic<bool> callbackFailed_{false};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> finished_{0};
};

}  // namespace

std::vector<GuestResult> runAll(const std::vector<const suite::judges::GuestEntry*>& guests,
                                Checkpointer& checkpointer, const RunConfig& config,
                                const std::function<void(const std::vector<Live>&)>& onLive,
                                const std::function<void(const GuestResult&)>& onDone,
                                const std::vector<CheckpointAim>& states,
                                const std::vector<std::uint64_t>& seeds) {
  if (!states.empty() && states.size() != guests.size())
    throw std::invalid_argument("runAll: one state per guest, or none");
  if (!seeds.empty() && seeds.size() != guests.size())
    throw std::invalid_argument("runAll: one seed per guest, or none");
  return SideBySide(guests, checkpointer, config, onLive, onDone, states, seeds).run();
}

}  // namespace driver
