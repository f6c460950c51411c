#include "signal_action.hpp"

#include <errno.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <iterator>

namespace suite::proc {

namespace {

// The kernel's own sigaction record on x86-64.
struct KernelSigaction {
  std::uint64_t handler;
  std::uint64_t flags;
  std::uint64_t restorer;
  std::uint64_t mask;
};

// Waits for the traced process to stop; false if it ended instead. A signal that arrives
// meanwhile stops it on its way in: it is kept in `held` and handed back when the process
// is let go, and the process is sent on towards the stop that was asked for.
bool waitStopped(pid_t pid, __ptrace_request resume, int& held) {
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got != pid || !WIFSTOPPED(status)) return false;
    const int sig = WSTOPSIG(status);
    const bool event = (status >> 16) != 0;
    if (event || sig == SIGTRAP) return true;
    held = sig;
    if (ptrace(resume, pid, nullptr, nullptr) < 0) return false;
  }
}

// Runs rt_sigaction(sig, NULL, scratch, 8) in the stopped process: a syscall instruction
// is put at its instruction pointer for one step, with a scratch record on its stack well
// below the red zone. Text, registers and stack are put back afterwards.
std::optional<SignalAction> inject(pid_t pid, int sig, int& held) {
  user_regs_struct saved;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &saved) < 0) return std::nullopt;
  const std::uint64_t at = saved.rip;
  errno = 0;
  long text = ptrace(PTRACE_PEEKTEXT, pid, at, nullptr);
  if (errno != 0) return std::nullopt;
  const std::uint64_t scratch = (saved.rsp - 512) & ~std::uint64_t{15};
  long stack[sizeof(KernelSigaction) / sizeof(long)];
  for (size_t i = 0; i < std::size(stack); ++i) {
    errno = 0;
    stack[i] = ptrace(PTRACE_PEEKDATA, pid, scratch + i * sizeof(long), nullptr);
    if (errno != 0) return std::nullopt;
  }

  long withSyscall = text;
  const unsigned char syscallInstruction[2] = {0x0f, 0x05};
  std::memcpy(&withSyscall, syscallInstruction, sizeof syscallInstruction);
  user_regs_struct call = saved;
  call.rax = SYS_rt_sigaction;
  call.orig_rax = static_cast<unsigned long long>(-1);  // no restart of an interrupted call
  call.rdi = static_cast<unsigned long long>(sig);
  call.rsi = 0;
  call.rdx = scratch;
  call.r10 = 8;
  std::optional<SignalAction> result;
  if (ptrace(PTRACE_POKETEXT, pid, at, withSyscall) == 0) {
    if (ptrace(PTRACE_SETREGS, pid, nullptr, &call) == 0 &&
        ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) == 0 && waitStopped(pid, PTRACE_SINGLESTEP, held)) {
      user_regs_struct after;
      KernelSigaction k{};
      bool ok = ptrace(PTRACE_GETREGS, pid, nullptr, &after) == 0 && after.rax == 0;
      for (size_t i = 0; ok && i < sizeof k / sizeof(long); ++i) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, scratch + i * sizeof(long), nullptr);
        ok = errno == 0;
        std::memcpy(reinterpret_cast<char*>(&k) + i * sizeof(long), &word, sizeof word);
      }
      if (ok) result = SignalAction{k.handler, k.flags, k.mask};
    }
    ptrace(PTRACE_POKETEXT, pid, at, text);
  }
  for (size_t i = 0; i < std::size(stack); ++i)
    ptrace(PTRACE_POKEDATA, pid, scratch + i * sizeof(long), stack[i]);
  ptrace(PTRACE_SETREGS, pid, nullptr, &saved);
  return result;
}

}  // namespace

std::optional<SignalAction> signalAction(pid_t pid, int sig) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) < 0) return std::nullopt;
  std::optional<SignalAction> result;
  int held = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && waitStopped(pid, PTRACE_CONT, held)) {
    result = inject(pid, sig, held);
  }
  ptrace(PTRACE_DETACH, pid, nullptr, held);
  return result;
}

}  // namespace suite::proc
