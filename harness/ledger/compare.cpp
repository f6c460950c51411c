// The comparison of two ledgers: the processes by key, each one's program, working
// directory, threads, signals and timers here, the rest in the parts of comparison.hpp.
#include <fmt/format.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <map>

#include "ledger/comparison.hpp"
#include "ledger/words.hpp"

namespace suite::ledger {

namespace detail {

std::string Comparison::renamed(const std::string& path) const {
  for (const auto& [from, to] : allow.renamed) {
    if (path == from) return to;
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/')
      return to + path.substr(from.size());
  }
  return path;
}

std::int64_t Comparison::elapsedUs() const {
  return std::max<std::int64_t>(0, (after.takenAtNs - before.takenAtNs) / 1000);
}

std::int64_t Comparison::longestElapsedUs() const {
  return std::max<std::int64_t>(0, (after.takenAtNs + after.readingNs - before.takenAtNs) / 1000);
}

}  // namespace detail

namespace {

using detail::Comparison;

constexpr std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }
// How far a timer's remaining time may stray from what the time between the readings
// allows: the readings' own length, and the tick of the CPU-time timers.
constexpr std::int64_t kTimerSlackUs = 50'000;

// The signals that hold a tree still and let it go: one sent to a tree already stopped
// (as a restore may bring it back) stays pending until it goes on, and means nothing.
constexpr std::uint64_t kHolding = bit(SIGSTOP) | bit(SIGCONT);

std::uint64_t inFlux(const Allowances& allow) {
  std::uint64_t set = 0;
  for (int sig : allow.signalsInFlux) set |= bit(sig);
  return set;
}

// "in the child", or "in thread 5 of the child" where it has more than one.
std::string whereIn(const ProcessState& p, const Thread& t, bool manyThreads) {
  return manyThreads ? fmt::format("thread {} of {}", t.key, p.label) : p.label;
}

// Whether `sig` is pending in `p`, for the whole process or for one of its threads.
bool pendingIn(const ProcessState& p, int sig) {
  return (p.sharedPending & bit(sig)) || std::any_of(p.threads.begin(), p.threads.end(),
                                                     [&](const Thread& t) { return t.pending & bit(sig); });
}

// What a one-shot alarm's handler blocks while it runs: SIGALRM and the handler's mask.
// Where the alarm may fire (alarmMayFire), a handler entered because it fired between the
// readings (armed in the first, or fired with its signal still pending there, and not
// armed in the second) adds these to the blocked set, and one that was running in the
// first reading (the alarm had fired) may have left since and taken them off. Each is 0
// where it cannot be, or where actions or timers were not read.
struct AlarmHandler {
  std::uint64_t mayAdd = 0;
  std::uint64_t mayRemove = 0;
};

AlarmHandler alarmHandler(const ProcessState& b, const ProcessState& a, const Allowances& allow) {
  if (!allow.alarmMayFire || !allow.ranBetween || !b.signals || !a.signals) return {};
  const auto& before = b.signals->timers[ITIMER_REAL];
  if (before.intervalUs != 0 || a.signals->timers[ITIMER_REAL].armed()) return {};
  std::uint64_t mask = bit(SIGALRM);
  if (allow.actionsInFlux.count(SIGALRM) || allow.signalsInFlux.count(SIGALRM)) {
    // The action the alarm was delivered under is none that either reading saw.
    mask = ~std::uint64_t{0};
  } else {
    for (const ProcessState* p : {&b, &a}) {
      const auto& action = p->signals->actions[SIGALRM - 1];
      if (action.handler > 1) mask |= action.mask;
    }
  }
  // An alarm that had fired by the first reading, its SIGALRM still pending there (the
  // tree was held still as it expired), is delivered as the tree goes on, or by the
  // checkpointer as it takes the tree: its handler may have been entered since, too.
  if (before.armed() || pendingIn(b, SIGALRM))
    return {.mayAdd = mask, .mayRemove = before.armed() ? 0 : mask};
  return {.mayRemove = mask};
}

constexpr std::uint64_t kUnblockable = bit(SIGKILL) | bit(SIGSTOP);

// The signals a process's actions ignore (SIG_IGN, or the default of SIGCHLD, SIGCONT,
// SIGURG and SIGWINCH). One of them pending in a thread that does not block it is
// discarded as it is delivered, and leaves nothing: the kernel queues it only for a
// traced thread (a reading's own trace, say), which an untraced one would never have
// seen. Such a pending signal is no part of the state. 0 where the actions were not read.
std::uint64_t ignoredBy(const ProcessState& p) {
  if (!p.signals) return 0;
  constexpr std::uint64_t kDefaultIgnore = bit(SIGCHLD) | bit(SIGCONT) | bit(SIGURG) | bit(SIGWINCH);
  std::uint64_t ignored = 0;
  for (int sig = 1; sig <= proc::kSignals; ++sig) {
    const auto& action = p.signals->actions[static_cast<std::size_t>(sig - 1)];
    if (action.handler == 1 || (action.handler == 0 && (kDefaultIgnore & bit(sig)))) ignored |= bit(sig);
  }
  return ignored;
}

// What of `pending` stays: all but the ignored signals `blocked` lets through.
std::uint64_t lasting(std::uint64_t pending, std::uint64_t blocked, std::uint64_t ignored) {
  return pending & ~(ignored & ~blocked);
}

// Where nothing of the tree ran between the readings, the one thing time does to it: a
// one-shot alarm the guest declares, armed in the first reading (or fired there, its
// SIGALRM pending), that expired meanwhile left SIGALRM pending, or was delivered as the
// restored tree was stopped (the kernel delivers a pending signal before the stop): its
// handler entered and not yet run, SIGALRM no longer pending, the handler's mask blocked in
// the thread it went to and nothing else changed, a one-shot handler reset to the default.
struct StillAlarm {
  bool fired = false;          // armed in the first reading, and not in the second
  bool pendingBefore = false;  // pending in the first
  pid_t deliveredTo = 0;       // the thread (its key) the alarm's handler was entered in
  bool reset = false;          // its action went back to the default (SA_RESETHAND)
};

StillAlarm stillAlarm(const ProcessState& b, const ProcessState& a, const Allowances& allow) {
  StillAlarm alarm;
  if (!allow.alarmMayFire || allow.ranBetween || !b.signals || !a.signals) return alarm;
  const auto& before = b.signals->timers[ITIMER_REAL];
  if (before.intervalUs != 0 || a.signals->timers[ITIMER_REAL].armed()) return alarm;
  alarm.fired = before.armed();
  alarm.pendingBefore = pendingIn(b, SIGALRM);
  const auto& action = b.signals->actions[SIGALRM - 1];
  if ((!alarm.fired && !alarm.pendingBefore) || action.handler <= 1 || (a.sharedPending & bit(SIGALRM)))
    return alarm;
  const std::uint64_t entered =
      (action.mask | ((action.flags & SA_NODEFER) ? 0 : bit(SIGALRM))) & ~kUnblockable;
  for (const Thread& tb : b.threads) {
    if (tb.blocked & bit(SIGALRM)) continue;
    auto ta =
        std::find_if(a.threads.begin(), a.threads.end(), [&](const Thread& t) { return t.key == tb.key; });
    if (ta == a.threads.end() || (ta->pending & bit(SIGALRM)) || ta->blocked != (tb.blocked | entered))
      continue;
    alarm.deliveredTo = tb.key;
    alarm.reset = action.flags & SA_RESETHAND;
    break;
  }
  return alarm;
}

void compareSignalSet(std::uint64_t before, std::uint64_t after, std::uint64_t ignored,
                      const std::string& state, const std::string& where, Comparison& c,
                      const AlarmHandler& alarm = {}) {
  const std::uint64_t added = after & ~before & ~ignored & ~alarm.mayAdd;
  const std::uint64_t removed = before & ~after & ~ignored & ~alarm.mayRemove;
  if (added)
    c.add(fmt::format("{} {} {} {}, and {} not", words::signals(added), words::several(added) ? "are" : "is",
                      state, where, words::several(added) ? "were" : "was"));
  if (removed)
    c.add(fmt::format("{} {} {} {}, and {} not", words::signals(removed),
                      words::several(removed) ? "were" : "was", state, where,
                      words::several(removed) ? "are" : "is"));
}

void compareThreads(const ProcessState& b, const ProcessState& a, Comparison& c) {
  const std::uint64_t ignored = inFlux(c.allow);
  const AlarmHandler alarm = alarmHandler(b, a, c.allow);
  std::uint64_t blockedIgnored = ignored;
  for (int sig : c.allow.blockedInFlux) blockedIgnored |= bit(sig);
  // Time goes on while a tree is held still: a one-shot alarm that expires meanwhile leaves
  // SIGALRM pending (and only that, where the tree did not run between the readings).
  const bool fired = c.allow.alarmMayFire && b.signals && a.signals &&
                     b.signals->timers[ITIMER_REAL].intervalUs == 0 &&
                     b.signals->timers[ITIMER_REAL].armed() && !a.signals->timers[ITIMER_REAL].armed();
  const std::uint64_t pendingIgnored =
      ignored | kHolding | (c.allow.alarmMayFire && c.allow.ranBetween ? bit(SIGALRM) : 0);
  AlarmHandler alarmPending{.mayAdd = fired ? bit(SIGALRM) : 0};
  const std::uint64_t ignoredBefore = ignoredBy(b);
  const std::uint64_t ignoredAfter = ignoredBy(a);
  const StillAlarm still = stillAlarm(b, a, c.allow);
  if (still.deliveredTo) alarmPending = {.mayRemove = still.pendingBefore ? bit(SIGALRM) : 0};
  if (b.threads.size() != a.threads.size() && !c.allow.threadsComeAndGo) {
    c.add(fmt::format("{} has {}, had {}", a.label, words::count(a.threads.size(), "thread", "threads"),
                      b.threads.size()));
  }
  const bool many = b.threads.size() > 1 || a.threads.size() > 1;
  for (const Thread& tb : b.threads) {
    auto ta =
        std::find_if(a.threads.begin(), a.threads.end(), [&](const Thread& t) { return t.key == tb.key; });
    if (ta == a.threads.end()) {
      if (!c.allow.threadsComeAndGo && b.threads.size() == a.threads.size())
        c.add(fmt::format("thread {} of {} is gone", tb.key, b.label));
      continue;
    }
    const std::string who = whereIn(b, tb, many);
    // The thread the alarm was delivered to blocks what its handler's entry did (checked
    // whole in stillAlarm).
    if (still.deliveredTo != tb.key)
      compareSignalSet(tb.blocked, ta->blocked, blockedIgnored, "blocked", "in " + who, c, alarm);
    compareSignalSet(lasting(tb.pending, tb.blocked, ignoredBefore),
                     lasting(ta->pending, ta->blocked, ignoredAfter), pendingIgnored, "pending", "for " + who,
                     c, alarmPending);
  }
  if (!c.allow.threadsComeAndGo && b.threads.size() == a.threads.size()) {
    for (const Thread& ta : a.threads) {
      if (std::none_of(b.threads.begin(), b.threads.end(), [&](const Thread& t) { return t.key == ta.key; }))
        c.add(fmt::format("{} has a new thread {}", a.label, ta.key));
    }
  }
  // A signal pending for the whole process stays where every thread blocks it.
  auto blockedByAll = [](const ProcessState& p) {
    std::uint64_t all = ~std::uint64_t{0};
    for (const Thread& t : p.threads) all &= t.blocked;
    return all;
  };
  compareSignalSet(lasting(b.sharedPending, blockedByAll(b), ignoredBefore),
                   lasting(a.sharedPending, blockedByAll(a), ignoredAfter), pendingIgnored, "pending",
                   "for the whole of " + b.label, c, alarmPending);
}

void compareAction(const ProcessState& p, int sig, const proc::SignalAction& b, const proc::SignalAction& a,
                   Comparison& c) {
  const std::string name = proc::signalName(sig);
  if (b.handler != a.handler) {
    c.add(fmt::format("{} action of {} was {}, now {}", words::possessive(p.label), name,
                      words::disposition(b.handler), words::disposition(a.handler)));
  }
  const std::string of = fmt::format("{} {} of {}", words::possessive(p.label),
                                     b.handler > 1 && a.handler > 1 ? "handler" : "action", name);
  if (auto lost = b.flags & ~a.flags) c.add(fmt::format("{} lost {}", of, words::actionFlags(lost)));
  if (auto gained = a.flags & ~b.flags) c.add(fmt::format("{} gained {}", of, words::actionFlags(gained)));
  if (auto unmasked = b.mask & ~a.mask)
    c.add(fmt::format("{} no longer blocks {}", of, words::signals(unmasked)));
  if (auto masked = a.mask & ~b.mask) c.add(fmt::format("{} now also blocks {}", of, words::signals(masked)));
}

// Whether a one-shot timer's remaining time is what the time between the readings
// allows: no more than it was, and (for ITIMER_REAL, which runs while the process is
// stopped) no less than that time takes off; a periodic one within its interval.
bool remainingFits(int which, const proc::IntervalTimer& b, const proc::IntervalTimer& a,
                   std::int64_t elapsedUs) {
  if (b.intervalUs != 0) return a.remainingUs <= b.intervalUs + kTimerSlackUs;
  if (a.remainingUs > b.remainingUs + kTimerSlackUs) return false;
  return which != ITIMER_REAL || a.remainingUs >= b.remainingUs - elapsedUs - kTimerSlackUs;
}

void compareTimer(const ProcessState& p, int which, const proc::IntervalTimer& b,
                  const proc::IntervalTimer& a, Comparison& c) {
  const std::string timer = fmt::format("{} of {}", words::timerName(which), p.label);
  if (b.armed() && !a.armed()) {
    const bool fired = c.allow.alarmMayFire && which == ITIMER_REAL && b.intervalUs == 0;
    if (!fired) c.add(timer + " was armed, now it is not");
    return;
  }
  if (!b.armed() && a.armed()) {
    c.add(timer + " was not armed, now it is");
    return;
  }
  if (!b.armed()) return;
  if (b.intervalUs != a.intervalUs) {
    c.add(fmt::format("{} had an interval of {}, now {}", timer, words::seconds(b.intervalUs),
                      words::seconds(a.intervalUs)));
  }
  if (!c.allow.timerRemaining && !remainingFits(which, b, a, c.longestElapsedUs())) {
    c.add(fmt::format("{} had {} to run, now {} ({} later)", timer, words::seconds(b.remainingUs),
                      words::seconds(a.remainingUs), words::seconds(c.elapsedUs())));
  }
}

void compareSignals(const ProcessState& b, const ProcessState& a, Comparison& c) {
  if (!b.signals || !a.signals) return;
  std::uint64_t ignored = inFlux(c.allow);
  for (int sig : c.allow.actionsInFlux) ignored |= bit(sig);
  // A one-shot handler the alarm was delivered to went back to the default action.
  const StillAlarm alarm = stillAlarm(b, a, c.allow);
  for (int sig = 1; sig <= proc::kSignals; ++sig) {
    if (ignored & bit(sig)) continue;
    const auto i = static_cast<std::size_t>(sig - 1);
    if (sig == SIGALRM && alarm.reset && a.signals->actions[i].handler == 0) continue;
    compareAction(b, sig, b.signals->actions[i], a.signals->actions[i], c);
  }
  for (int which = 0; which < 3; ++which) {
    const auto i = static_cast<std::size_t>(which);
    compareTimer(b, which, b.signals->timers[i], a.signals->timers[i], c);
  }
  // Where nothing ran, an alarm that expired is pending, or was delivered as above.
  if (alarm.fired && !alarm.deliveredTo && !pendingIn(a, SIGALRM))
    c.add(fmt::format("{} of {} expired between the readings, and SIGALRM is neither pending nor delivered",
                      words::timerName(ITIMER_REAL), b.label));
}

void compareProcess(const ProcessState& b, const ProcessState& a, Comparison& c) {
  // A command of the guest's runs its own course: it may have ended, or run another
  // program, since the first reading.
  const bool ownCourse = c.allow.childrenComeAndGo && !b.main;
  if (b.zombie != a.zombie) {
    if (ownCourse && a.zombie) {
      c.replaced.insert(b.key);
      return;
    }
    c.add(b.zombie ? b.label + " was a zombie, now it is not" : b.label + " is a zombie, and was not");
    return;
  }
  if (b.zombie) return;
  if (c.renamed(b.program) != a.program) {
    const bool launched = b.main && !c.allow.launchedInto.empty() && a.program == c.allow.launchedInto;
    if (ownCourse || launched) {
      c.replaced.insert(b.key);
      return;
    }
    // What else differs is another program's image: the program is the difference.
    c.add(fmt::format("{} ran {}, now runs {}", b.label, b.program, a.program));
    c.replaced.insert(b.key);
    return;
  }
  if (c.renamed(b.workdir) != a.workdir)
    c.add(
        fmt::format("{} working directory was {}, now {}", words::possessive(b.label), b.workdir, a.workdir));
  compareThreads(b, a, c);
  compareSignals(b, a, c);
  detail::compareDescriptors(b, a, c);
  detail::compareMappings(b, a, c);
}

}  // namespace

Allowances heldStill(Allowances declared) {
  Allowances still;
  still.offsetFds.clear();
  still.heapAndStackSize = false;
  still.ranBetween = false;
  still.alarmMayFire = declared.alarmMayFire;
  still.renamed = std::move(declared.renamed);
  return still;
}

std::set<int> everySignal() {
  std::set<int> all;
  for (int sig = 1; sig <= proc::kSignals; ++sig) all.insert(sig);
  return all;
}

std::vector<std::string> compare(const Ledger& before, const Ledger& after, const Allowances& allowances) {
  Comparison c{before, after, allowances, {}};
  auto find = [](const Ledger& in, pid_t key) {
    auto found = std::find_if(in.processes.begin(), in.processes.end(),
                              [&](const ProcessState& p) { return p.key == key; });
    return found == in.processes.end() ? nullptr : &*found;
  };
  auto mayComeAndGo = [&](const ProcessState& p) { return allowances.childrenComeAndGo && !p.main; };
  for (const auto& b : before.processes) {
    if (const ProcessState* a = find(after, b.key)) {
      compareProcess(b, *a, c);
    } else if (!mayComeAndGo(b)) {
      c.add(fmt::format("{} (process {}) is gone", b.label, b.key));
    }
  }
  for (const auto& a : after.processes) {
    if (!find(before, a.key) && !mayComeAndGo(a))
      c.add(fmt::format("{} (process {}) is new", a.label, a.key));
  }
  detail::compareSharing(c);
  detail::compareSystemV(c);
  return std::move(c.found);
}

}  // namespace suite::ledger
