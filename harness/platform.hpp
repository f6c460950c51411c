// Facts of the machine that decide whether a checkpointer can work here: the kernel, the
// processors, a hypervisor, ptrace, the namespaces the harness makes, and whether hardware
// breakpoints fire (some virtual machines accept a breakpoint in the debug registers and
// never raise it, and a checkpointer that relies on one then waits for ever).
//
// readPlatform() only reads files and asks the kernel; examinePlatform() also starts a
// child process for each of the others, and kills and reaps it on every path.
#pragma once

#include <optional>
#include <string>

#include "guest.hpp"

namespace suite {

// Whether a hardware breakpoint set through ptrace on a child of ours fires.
struct Breakpoints {
  enum class Kind { Fire, NeverFire, Refused, Untested };
  Kind kind = Kind::Untested;
  // "fire", "accepted but never fire", "refused: Operation not permitted", or why the
  // tracer could not try ("untested: fork: ...").
  std::string text;
};

struct PlatformFacts {
  std::string kernelRelease;  // uname's release ("6.1.0-18-amd64")
  std::string kernelVersion;  // uname's version ("#1 SMP PREEMPT_DYNAMIC Debian ...")
  long processorsOnline = 0;
  long processorsUsable = 0;  // by this process: its CPU affinity
  bool hypervisor = false;    // the "hypervisor" flag of /proc/cpuinfo
  // Yama's ptrace_scope ("1"), or empty where the kernel has no Yama.
  std::string ptraceScope;

  // Set by examinePlatform() only.
  // "seizing a child works", or "seizing a child is refused: <why>".
  std::string ptrace;
  // "PID, IPC and mount namespaces can be made", or "... cannot be made: <why>".
  std::string namespaces;
  std::optional<Breakpoints> breakpoints;

  bool ptraceWorks() const { return ptrace.empty() || ptrace == kPtraceWorks; }
  bool namespacesWork() const { return namespaces.empty() || namespaces == kNamespacesWork; }

  static constexpr const char* kPtraceWorks = "seizing a child works";
  static constexpr const char* kNamespacesWork = "PID, IPC and mount namespaces can be made";
};

// The facts that cost no process: kernel, processors, hypervisor, ptrace scope.
PlatformFacts readPlatform();
// Every fact: readPlatform()'s, and those of a child process each (ptrace, namespaces,
// breakpoints, each tried within about `wait`).
PlatformFacts examinePlatform(Duration wait = 1s);

// Where a criu comes from, for reports: the program that runs it, and the Debian release
// it is of where the system it is installed in says so in its os-release (NAME and
// VERSION_CODENAME: "Debian GNU/Linux trixie"; else its PRETTY_NAME); empty where not.
struct CriuOrigin {
  std::string path;
  std::string release;
};
// `criu` is a path, or a name looked for on PATH. A shell script that runs
// ROOT/usr/sbin/criu (a wrapper that runs criu through another root's own loader, as
// scripts/provision-criu.sh writes) is of ROOT's release; a program at ROOT/usr/sbin/criu
// or ROOT/sbin/criu (links followed) of ROOT's. Only reads files.
CriuOrigin criuOrigin(const std::string& criu);

// The tracer: a child calls a function over and over; a breakpoint on that function's
// address (DR0, enabled locally in DR7) is set through ptrace, the child continued, and a
// SIGTRAP waited for up to `wait`. The child is killed and reaped on every path.
Breakpoints breakpointsFire(Duration wait = 1s);

}  // namespace suite
