// What only the process itself can ask the kernel: the action it has installed for each
// signal (handler, flags and handler mask; /proc shows only whether a signal is caught or
// ignored) and its interval timers. Read by holding one thread of the process under
// ptrace and making it run the calls (rt_sigaction with no new action, getitimer) from a
// syscall instruction already in its memory, then putting its registers, blocked mask and
// the scratch bytes of its stack back and letting it go on exactly where it was: a
// stopped process stays stopped, a running one runs on, a system call it was taken out of
// is restarted as it would have been. Needs the right to trace the process (root, or its
// owner where ptrace_scope allows).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace suite::proc {

struct SignalAction {
  std::uint64_t handler = 0;  // 0 is SIG_DFL, 1 is SIG_IGN, anything else a function
  std::uint64_t flags = 0;    // SA_* as the kernel keeps them (SA_RESTORER included)
  std::uint64_t mask = 0;     // bit (n - 1) stands for signal n
  bool operator==(const SignalAction&) const = default;
};

// One interval timer of setitimer(2): armed while its remaining time is not zero.
struct IntervalTimer {
  std::int64_t intervalUs = 0;
  std::int64_t remainingUs = 0;
  bool armed() const { return remainingUs != 0; }
  bool operator==(const IntervalTimer&) const = default;
};

// The kernel's signals, 1 to 64.
inline constexpr int kSignals = 64;

// Every signal's action (actions[sig - 1]) and the three interval timers (ITIMER_REAL,
// ITIMER_VIRTUAL, ITIMER_PROF, in that order) of one process. The actions asked for are
// those that take part in anything: of the signals caught or ignored, and SIGCHLD's (its
// SA_NOCLDSTOP and SA_NOCLDWAIT act even at the default); any other signal is at the
// default, where its flags and mask do nothing, and stands as the default with none.
struct SignalsAndTimers {
  std::array<SignalAction, kSignals> actions{};
  std::array<IntervalTimer, 3> timers{};
};

// How the thread asked is traced when the calls are made.
enum class Tracing {
  // By no one: it is attached for the calls and let go afterwards.
  None,
  // By the calling thread, which holds it in an interrupt or group stop (a
  // PTRACE_EVENT_STOP of a seized tracee, with or without PTRACE_O_TRACESYSGOOD): the
  // calls go through that trace, and it is left in such a stop again, its registers and
  // mask as they were.
  Caller,
};

// The actions and timers of the process of thread `tid`, asked through that thread;
// nullopt, with the reason in `why`, when they could not be read.
std::optional<SignalsAndTimers> signalsAndTimers(pid_t tid, Tracing tracing = Tracing::None,
                                                 std::string* why = nullptr);

// The thread of process `pid` to ask: a live one that is in no call that swaps its mask
// for a while (rt_sigsuspend, ppoll, ...; asking would put the mask back early), the
// leader first; 0 when there is none.
pid_t threadToAsk(pid_t pid);

// The action of `sig` in process `pid`, or nullopt when it could not be read.
std::optional<SignalAction> signalAction(pid_t pid, int sig);

// The name of a signal as the kernel numbers it: "SIGUSR1", or "signal 40" for one
// without a name of its own.
std::string signalName(int sig);

}  // namespace suite::proc
