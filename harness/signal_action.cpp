#include "signal_action.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "process_peek.hpp"
#include "procfs.hpp"

namespace suite::proc {

namespace {

// The kernel's own records on x86-64.
struct KernelSigaction {
  std::uint64_t handler;
  std::uint64_t flags;
  std::uint64_t restorer;
  std::uint64_t mask;
};
struct KernelItimerval {
  std::int64_t intervalSeconds;
  std::int64_t intervalMicroseconds;
  std::int64_t valueSeconds;
  std::int64_t valueMicroseconds;
};

// The bytes of the thread's stack the calls write their answers into (and that are put
// back afterwards).
constexpr std::size_t kScratchSize = 64;
constexpr unsigned long long kNoSyscall = ~0ull;  // orig_rax outside a system call
// Stops of other kinds a call may meet on its way (a group stop, a stop signal held back)
// before its own: more means it went astray.
constexpr int kMostStopsPerCall = 16;

// The calls that swap the blocked mask for their duration and put the caller's back on
// their way out of the kernel: a thread taken out of one would put it back at the first
// call made in it, while it is still held in the call.
bool swapsMask(unsigned long long nr) {
  switch (nr) {
    case SYS_rt_sigsuspend:
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
    case SYS_epoll_pwait2:
    case SYS_io_pgetevents:
      return true;
    default:
      return false;
  }
}

bool readMemory(pid_t pid, std::uint64_t at, void* into, std::size_t size) {
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(at), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool writeMemory(pid_t pid, std::uint64_t at, const void* from, std::size_t size) {
  iovec local{const_cast<void*>(from), size};
  iovec remote{reinterpret_cast<void*>(at), size};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Where a traced thread has stopped.
enum class StopKind { Gone, Interrupt, SyscallEntry, SyscallExit, Signal, Other };
struct Stop {
  StopKind kind = StopKind::Gone;
  int signal = 0;   // StopKind::Signal: the signal on its way in
  long result = 0;  // StopKind::SyscallExit: what the call returned
};

Stop awaitStop(pid_t tid) {
  for (;;) {
    int status = 0;
    pid_t got = waitpid(tid, &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got != tid || !WIFSTOPPED(status)) return {};
    const int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) return {StopKind::Interrupt};
    if (event != 0) return {StopKind::Other};
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0) {
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) return {StopKind::SyscallEntry};
      if (info.op == PTRACE_SYSCALL_INFO_EXIT)
        return {StopKind::SyscallExit, 0, static_cast<long>(info.exit.rval)};
    }
    return {StopKind::Signal, WSTOPSIG(status)};
  }
}

// One thread held for calls made in it: `hold` stops it (or takes it from the caller's
// trace), `call` runs one system call there, and `finish` (or the destructor) puts back
// its registers, mask and scratch bytes, brings it back into an interrupt stop (inside
// the kernel's signal handling, where a system call it was taken out of is restarted
// from the registers put back) and lets it go. A signal that comes in while the calls
// run is held back and sent again at the end.
class Injector {
 public:
  Injector(pid_t tid, Tracing tracing) : tid_(tid), tracing_(tracing) {
    auto tgid = statusField(tid, "Tgid");
    pid_ = tgid ? static_cast<pid_t>(std::atol(tgid->c_str())) : tid;
  }
  ~Injector() { finish(); }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  bool hold();
  // Runs system call `nr` with its first four arguments; its result, or nullopt when it
  // could not be made (why() says why).
  std::optional<long> call(long nr, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3);
  // Where the calls may write `kScratchSize` bytes, and what they wrote there.
  std::uint64_t scratch() const { return scratch_; }
  bool readScratch(void* into, std::size_t size) const { return readMemory(pid_, scratch_, into, size); }
  void finish();
  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }
  bool failErrno(const char* what) { return fail(std::string(what) + ": " + strerror(errno)); }
  bool attach();
  bool inInterruptStop() const;
  bool prepare();
  bool findScratch(const std::vector<peek::MapsEntry>& areas);
  bool findSyscall(const std::vector<peek::MapsEntry>& areas);
  bool runTo(StopKind wanted, unsigned long long nr, Stop& stop);
  Stop inCall(unsigned long long nr, StopKind wanted, const Stop& stop) const;
  void backIntoInterruptStop();
  void letGo();

  pid_t tid_;
  pid_t pid_;
  Tracing tracing_;
  bool attached_ = false;     // seized here (Tracing::None)
  bool held_ = false;         // in a stop, its state saved
  bool moved_ = false;        // resumed for a call since
  bool gone_ = false;         // it ended meanwhile
  bool maskChanged_ = false;  // every signal blocked for the calls
  bool regsSaved_ = false;
  bool scratchSaved_ = false;
  user_regs_struct saved_{};
  std::uint64_t mask_ = 0;
  std::uint64_t syscallAt_ = 0;
  std::uint64_t scratch_ = 0;
  char scratchBytes_[kScratchSize] = {};
  std::vector<int> heldBack_;
  std::string why_;
};

bool Injector::hold() {
  if (tracing_ == Tracing::None) {
    if (!attach()) return false;
  } else if (!inInterruptStop()) {
    return fail("it is not held in an interrupt stop of the calling thread's trace");
  }
  held_ = true;
  return prepare();
}

bool Injector::attach() {
  if (ptrace(PTRACE_SEIZE, tid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return failErrno("cannot trace it");
  attached_ = true;
  if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) return failErrno("cannot interrupt it");
  for (;;) {
    Stop stop = awaitStop(tid_);
    if (stop.kind == StopKind::Interrupt) return true;
    if (stop.kind == StopKind::Gone) {
      gone_ = true;
      return fail("it ended");
    }
    // A signal on its way in before the interrupt took hold is delivered, as it would
    // have been; the interrupt stop comes next.
    const int sig = stop.kind == StopKind::Signal ? stop.signal : 0;
    if (ptrace(PTRACE_CONT, tid_, nullptr, sig) != 0) return failErrno("cannot let a signal through");
  }
}

bool Injector::inInterruptStop() const {
  siginfo_t info{};
  return ptrace(PTRACE_GETSIGINFO, tid_, nullptr, &info) == 0 && (info.si_code >> 8) == PTRACE_EVENT_STOP;
}

bool Injector::prepare() {
  if (ptrace(PTRACE_GETREGS, tid_, nullptr, &saved_) != 0) return failErrno("cannot read its registers");
  regsSaved_ = true;
  // Its way out of such a call puts back the mask the call saved, and the first call made
  // in it would take that way: it is left alone.
  if (swapsMask(saved_.orig_rax)) return fail("it is in a call that swaps its mask for a while");
  if (ptrace(PTRACE_GETSIGMASK, tid_, sizeof mask_, &mask_) != 0) return failErrno("cannot read its mask");
  const auto areas = peek::mappings(tid_);
  if (!findScratch(areas) || !findSyscall(areas)) return false;
  if (!readMemory(pid_, scratch_, scratchBytes_, sizeof scratchBytes_))
    return failErrno("cannot read its stack");
  scratchSaved_ = true;
  // Every signal blocked while the calls run, so that none pending is taken on the way
  // out of a stop; the mask is put back before it goes on.
  const std::uint64_t all = ~std::uint64_t{0};
  if (ptrace(PTRACE_SETSIGMASK, tid_, sizeof all, &all) != 0) return failErrno("cannot block its signals");
  maskChanged_ = true;
  return true;
}

// Below the stack pointer, past the red zone, within the stack's mapping; where the
// mapping ends too close below, above the stack pointer (the bytes are put back).
bool Injector::findScratch(const std::vector<peek::MapsEntry>& areas) {
  const std::uint64_t sp = saved_.rsp;
  auto stack = std::find_if(areas.begin(), areas.end(),
                            [&](const peek::MapsEntry& a) { return a.start <= sp && sp < a.end; });
  if (stack == areas.end()) return fail("its stack pointer is outside its mappings");
  const std::uint64_t below = (sp - 512 - kScratchSize) & ~std::uint64_t{15};
  if (sp >= 512 + kScratchSize && below >= stack->start) {
    scratch_ = below;
  } else if (const std::uint64_t above = (sp + 15) & ~std::uint64_t{15}; above + kScratchSize <= stack->end) {
    scratch_ = above;
  } else {
    return fail("its stack has no room for the calls");
  }
  return true;
}

// A syscall instruction already in the process: in its vDSO, else the one a thread taken
// out of a system call stands just after. Nothing in its text is written.
bool Injector::findSyscall(const std::vector<peek::MapsEntry>& areas) {
  constexpr unsigned char kSyscall[2] = {0x0f, 0x05};
  auto vdso =
      std::find_if(areas.begin(), areas.end(), [](const peek::MapsEntry& a) { return a.name == "[vdso]"; });
  if (vdso != areas.end() && vdso->end - vdso->start <= (1u << 16)) {
    std::vector<unsigned char> text(vdso->end - vdso->start);
    if (readMemory(pid_, vdso->start, text.data(), text.size())) {
      auto found = std::search(text.begin(), text.end(), std::begin(kSyscall), std::end(kSyscall));
      if (found != text.end()) {
        syscallAt_ = vdso->start + static_cast<std::uint64_t>(found - text.begin());
        return true;
      }
    }
  }
  unsigned char before[2] = {};
  if (saved_.orig_rax != kNoSyscall && readMemory(pid_, saved_.rip - 2, before, 2) &&
      std::equal(std::begin(before), std::end(before), std::begin(kSyscall))) {
    syscallAt_ = saved_.rip - 2;
    return true;
  }
  return fail("no system call instruction found in it");
}

bool Injector::runTo(StopKind wanted, unsigned long long nr, Stop& stop) {
  for (int stops = 0; stops < kMostStopsPerCall; ++stops) {
    if (ptrace(PTRACE_SYSCALL, tid_, nullptr, 0) != 0) return failErrno("cannot resume it");
    stop = awaitStop(tid_);
    if (stop.kind == StopKind::Signal && stop.signal == SIGTRAP) stop = inCall(nr, wanted, stop);
    if (stop.kind == wanted) return true;
    switch (stop.kind) {
      case StopKind::Gone:
        gone_ = true;
        return fail("it ended");
      case StopKind::Signal:
        // A fault here is the calls' own doing: the registers put back undo it.
        if (stop.signal == SIGSEGV || stop.signal == SIGBUS || stop.signal == SIGILL ||
            stop.signal == SIGFPE || stop.signal == SIGTRAP || stop.signal == SIGSYS)
          return fail(std::string("it faulted with ") + signalName(stop.signal) + " in a call made in it");
        heldBack_.push_back(stop.signal);
        break;
      case StopKind::Interrupt:
      case StopKind::Other:
        break;
      default:
        return fail("it stopped out of turn");
    }
  }
  return fail("it did not come to the call made in it");
}

// A tracer without PTRACE_O_TRACESYSGOOD (the caller's) sees the stops at a call's entry
// and exit as SIGTRAPs. With every signal blocked none of them is a signal's: the
// registers say whether the call made is under way, and its result.
Stop Injector::inCall(unsigned long long nr, StopKind wanted, const Stop& stop) const {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, tid_, nullptr, &regs) != 0 || regs.orig_rax != nr || regs.rip != syscallAt_ + 2)
    return stop;
  return {wanted, 0, static_cast<long>(regs.rax)};
}

std::optional<long> Injector::call(long nr, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                                   std::uint64_t a3) {
  if (!held_ || gone_ || !regsSaved_ || !scratchSaved_ || syscallAt_ == 0) return std::nullopt;
  user_regs_struct regs = saved_;
  regs.rip = syscallAt_;
  regs.rax = static_cast<unsigned long long>(nr);
  regs.orig_rax = kNoSyscall;  // so that the way out of the stop restarts nothing
  regs.rdi = a0;
  regs.rsi = a1;
  regs.rdx = a2;
  regs.r10 = a3;
  if (ptrace(PTRACE_SETREGS, tid_, nullptr, &regs) != 0) {
    failErrno("cannot set its registers");
    return std::nullopt;
  }
  moved_ = true;
  Stop stop;
  const auto made = static_cast<unsigned long long>(nr);
  if (!runTo(StopKind::SyscallEntry, made, stop) || !runTo(StopKind::SyscallExit, made, stop))
    return std::nullopt;
  return stop.result;
}

// From the exit of the last call back into an interrupt stop, where the kernel's signal
// handling goes on with the registers put back.
void Injector::backIntoInterruptStop() {
  if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) return;
  int sig = 0;
  for (;;) {
    if (ptrace(PTRACE_CONT, tid_, nullptr, sig) != 0) return;
    Stop stop = awaitStop(tid_);
    if (stop.kind == StopKind::Interrupt) return;
    if (stop.kind == StopKind::Gone) {
      gone_ = true;
      return;
    }
    // Its own registers are back: a signal taken now is delivered as it would have been.
    sig = stop.kind == StopKind::Signal ? stop.signal : 0;
  }
}

void Injector::letGo() {
  if (!attached_ || gone_) return;
  attached_ = false;
  if (ptrace(PTRACE_DETACH, tid_, nullptr, 0) == 0) return;
  // Not in a stop (an attach that failed half way): stop it first.
  if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) return;
  for (int sig = 0;;) {
    Stop stop = awaitStop(tid_);
    if (stop.kind == StopKind::Gone) return;
    if (stop.kind == StopKind::Interrupt) break;
    sig = stop.kind == StopKind::Signal ? stop.signal : 0;
    if (ptrace(PTRACE_CONT, tid_, nullptr, sig) != 0) return;
  }
  ptrace(PTRACE_DETACH, tid_, nullptr, 0);
}

void Injector::finish() {
  if (held_ && !gone_) {
    if (scratchSaved_) writeMemory(pid_, scratch_, scratchBytes_, sizeof scratchBytes_);
    if (maskChanged_) ptrace(PTRACE_SETSIGMASK, tid_, sizeof mask_, &mask_);
    if (regsSaved_) ptrace(PTRACE_SETREGS, tid_, nullptr, &saved_);
    if (moved_) backIntoInterruptStop();
  }
  held_ = false;
  moved_ = maskChanged_ = regsSaved_ = scratchSaved_ = false;
  letGo();
  for (int sig : heldBack_) kill(pid_, sig);
  heldBack_.clear();
}

std::optional<SignalAction> askAction(Injector& injector, int sig) {
  auto result = injector.call(SYS_rt_sigaction, static_cast<std::uint64_t>(sig), 0, injector.scratch(), 8);
  KernelSigaction k{};
  if (!result || *result != 0 || !injector.readScratch(&k, sizeof k)) return std::nullopt;
  return SignalAction{k.handler, k.flags, k.mask};
}

std::optional<IntervalTimer> askTimer(Injector& injector, int which) {
  auto result = injector.call(SYS_getitimer, static_cast<std::uint64_t>(which), injector.scratch(), 0, 0);
  KernelItimerval k{};
  if (!result || *result != 0 || !injector.readScratch(&k, sizeof k)) return std::nullopt;
  return IntervalTimer{k.intervalSeconds * 1'000'000 + k.intervalMicroseconds,
                       k.valueSeconds * 1'000'000 + k.valueMicroseconds};
}

// The signals whose actions take part in anything: those caught or ignored, and
// SIGCHLD, whose SA_NOCLDSTOP and SA_NOCLDWAIT act even at the default. Any other is at
// the default, where its flags and mask do nothing.
std::uint64_t actionsThatTakePart(pid_t tid) {
  return signalSet(tid, "SigCgt").value_or(~std::uint64_t{0}) | signalSet(tid, "SigIgn").value_or(0) |
         (std::uint64_t{1} << (SIGCHLD - 1));
}

}  // namespace

std::optional<SignalsAndTimers> signalsAndTimers(pid_t tid, Tracing tracing, std::string* why) {
  Injector injector(tid, tracing);
  SignalsAndTimers asked;
  bool ok = injector.hold();
  const std::uint64_t asking = actionsThatTakePart(tid);
  for (int sig = 1; ok && sig <= kSignals; ++sig) {
    if (!((asking >> (sig - 1)) & 1u)) continue;
    auto action = askAction(injector, sig);
    if (action) asked.actions[static_cast<std::size_t>(sig - 1)] = *action;
    ok = action.has_value();
  }
  for (int which = 0; ok && which < 3; ++which) {
    auto timer = askTimer(injector, which);
    if (timer) asked.timers[static_cast<std::size_t>(which)] = *timer;
    ok = timer.has_value();
  }
  injector.finish();
  if (ok) return asked;
  if (why) *why = injector.why().empty() ? "a call made in it failed" : injector.why();
  return std::nullopt;
}

pid_t threadToAsk(pid_t pid) {
  auto usable = [](pid_t tid) {
    auto state = proc::state(tid);
    if (!state || *state == 'Z' || *state == 'X') return false;
    auto nr = peek::blockedIn(tid);
    return !nr || !swapsMask(static_cast<unsigned long long>(*nr));
  };
  if (usable(pid)) return pid;
  for (pid_t tid : proc::threads(pid)) {
    if (usable(tid)) return tid;
  }
  return 0;
}

std::optional<SignalAction> signalAction(pid_t pid, int sig) {
  Injector injector(pid, Tracing::None);
  if (!injector.hold()) return std::nullopt;
  return askAction(injector, sig);
}

std::string signalName(int sig) {
  const char* abbrev = sig < 32 ? sigabbrev_np(sig) : nullptr;
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace suite::proc
