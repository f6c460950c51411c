#include "interrupt.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace driver {

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};

void requestStop(int sig) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, sig);
  stopRequested = true;
}

// SIGPIPE stops the run only when it comes from standard output or error, not from a
// pipe to a guest that has ended; a broken pipe polls as an error, a terminal hung up as
// a hang-up.
void brokenPipe(int sig) {
  int saved = errno;
  pollfd streams[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(streams, 2, 0) > 0 && ((streams[0].revents | streams[1].revents) & (POLLERR | POLLHUP)) != 0)
    requestStop(sig);
  errno = saved;
}

}  // namespace

void stopOnSignals() {
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  stop.sa_handler = brokenPipe;
  sigaction(SIGPIPE, &stop, nullptr);
}

const std::atomic<bool>* stopFlag() { return &stopRequested; }

std::optional<int> stoppedStatus() {
  int sig = stopSignal;
  if (sig == 0) return std::nullopt;
  return 128 + sig;
}

}  // namespace driver
