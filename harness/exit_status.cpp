// A wait status, decoded (see guest.hpp).
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "guest.hpp"

namespace suite {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

std::string ExitStatus::describe() const {
  if (exited()) return "exited with status " + std::to_string(code());
  if (signaled()) {
    // Null for a number without an abbreviation, such as a real-time signal; the number itself is
    // shown then.
    const char* abbrev = sigabbrev_np(signal());
    std::string text = "killed by " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(signal()));
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  // Reached for a stopped or continued process, which has not ended.
  return "wait status " + std::to_string(raw);
}

// The exit code sits in bits 8 to 15: 3 gives 0x300, and 256 wraps to 0.
ExitStatus ExitStatus::exitedWith(int code) { return {(code & 0xff) << 8}; }
// The core-dump bit, 0x80, stays clear.
ExitStatus ExitStatus::killedBy(int signal) { return {signal & 0x7f}; }

}  // namespace suite
