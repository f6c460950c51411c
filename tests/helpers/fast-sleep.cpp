// An LD_PRELOAD interposer that turns each second of sleep() into FAST_SLEEP_US
// microseconds (default 1000). Guests whose outcome does not depend on the timing
// between their processes (a drain that lasts minutes, a long exchange) can then be run
// to their end in seconds. Only sleep() is replaced; nothing else changes.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace {

long microsecondsPerSecond() {
  static const long value = [] {
    const char* text = std::getenv("FAST_SLEEP_US");
    long v = text ? std::strtol(text, nullptr, 10) : 1000;
    return v > 0 ? v : 1000;
  }();
  return value;
}

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
  long long total = static_cast<long long>(seconds) * microsecondsPerSecond();
  timespec wait{static_cast<time_t>(total / 1000000), static_cast<long>(total % 1000000) * 1000};
  timespec left{};
  if (nanosleep(&wait, &left) == 0) return 0;
  // Interrupted: report the unslept part in the guest's own seconds, rounded up.
  long long leftUs = static_cast<long long>(left.tv_sec) * 1000000 + left.tv_nsec / 1000;
  return static_cast<unsigned int>((leftUs + microsecondsPerSecond() - 1) / microsecondsPerSecond());
}
