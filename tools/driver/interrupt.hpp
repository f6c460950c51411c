// How a signal ends a command of the driver: SIGINT, SIGTERM, SIGHUP, or SIGPIPE on
// standard output or error (the reader of `guest-driver ... | head -1` is gone) set the
// stop flag; the runs then end early, within about a second, and clean up after
// themselves, and the command exits with 128 + the number of the first such signal.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <optional>

namespace driver {

// From here on a signal sets the stop flag, and so ends whatever the driver waits for
// (criu included) within about a second.
void stopOnSignals();
// The stop flag, for the parts that end early once it is set.
const std::atomic<bool>* stopFlag();
// 128 + the first signal that set the flag, or nullopt while none has.
std::optional<int> stoppedStatus();

// Prints as fmt::print does, but a stream that cannot be written (its reader gone) does
// not end the driver: what follows, the report files and the clean-up, still happens.
template <typename... Args>
void say(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  try {
    fmt::print(stream, format, std::forward<Args>(args)...);
  } catch (const std::exception&) {
  }
}

}  // namespace driver
