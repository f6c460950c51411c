// The action a live process has installed for a signal: handler, flags and handler mask,
// which /proc does not show. Read by briefly stopping the process under ptrace and
// having it ask the kernel itself (rt_sigaction with no new action), then letting it go
// on exactly where it was. Needs the right to trace the process (root, or its owner
// where ptrace_scope allows).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace suite::proc {

struct SignalAction {
  std::uint64_t handler = 0;  // 0 is SIG_DFL, 1 is SIG_IGN, anything else a function
  std::uint64_t flags = 0;    // SA_* as the kernel keeps them (SA_RESTORER included)
  std::uint64_t mask = 0;     // bit (n - 1) stands for signal n
};

// The action of `sig` in process `pid`, or nullopt when it could not be read.
std::optional<SignalAction> signalAction(pid_t pid, int sig);

}  // namespace suite::proc
