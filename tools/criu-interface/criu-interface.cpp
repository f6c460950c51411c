// The checkpointer's programming interface, backed by CRIU through the driver: the three
// functions that the checkpoint request clients bind weakly. The driver's criu
// checkpointer preloads this library into a guest that it starts through velto_launch,
// which places the channel to the driver at fixed descriptors (see protocol.hpp). A
// process without that channel, or whose channel does not answer with the token it was
// launched with, sees the interface as not enabled and not running, whatever its
// environment holds.
//
// velto_checkpoint asks the driver for a checkpoint and waits inside the call while
// criu saves the caller's whole tree and leaves it running. The driver answers the
// process that asked with "taken" (1), and a process restored from that image, which
// comes back inside the same wait, with "restarted" (2).
//
// The guests that call it are single-threaded; so is this code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.hpp"

namespace {

// What velto_get_generation answers: the driver's count of images this guest asked for,
// as last heard from it.
int generation = 0;
// The number of the last request sent.
unsigned sequence = 0;

bool isPipeEnd(int fd, int access) {
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISFIFO(sb.st_mode)) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == access;
}

// The channel velto_launch sets up: both pipe ends in place, and a token to expect.
bool channelPresent() {
  const char* token = getenv(velto::tokenVariable);
  return token != nullptr && strlen(token) == velto::tokenSize && isPipeEnd(velto::requestFd, O_WRONLY) &&
         isPipeEnd(velto::replyFd, O_RDONLY);
}

// Writes one request line whole. A driver that has gone makes the write fail with EPIPE:
// the SIGPIPE it raises is taken back here rather than ending the guest.
bool send(const char* kind, unsigned seq) {
  char line[velto::maxLine];
  int length = snprintf(line, sizeof line, "%s %u\n", kind, seq);
  sigset_t pipeSignal;
  sigset_t before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeSignal, &before);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do n = write(velto::requestFd, line, static_cast<size_t>(length));
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !wasPending) {
    timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return n == length;
}

long long nowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads one answer line into `line` (without its newline). `deadline` is a CLOCK_MONOTONIC
// time in ms, or -1 to wait as long as it takes: a checkpoint takes as long as criu needs.
// False at the deadline, at the end of the pipe or on an error.
bool receive(char* line, size_t size, long long deadline) {
  size_t used = 0;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - nowMs();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd reply{velto::replyFd, POLLIN, 0};
    int ready = poll(&reply, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;  // the deadline is checked above
    char c;
    ssize_t n = read(velto::replyFd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    if (c == '\n') {
      line[used] = '\0';
      return true;
    }
    if (used + 1 < size) line[used++] = c;
  }
}

// How long a driver that is there takes at most to say so.
constexpr long long helloTimeoutMs = 10000;

// Whether the driver answers on the channel, with the token this process was launched
// with; the generation is its answer's.
bool driverAnswers() {
  if (!channelPresent()) return false;
  unsigned seq = ++sequence;
  if (!send("hello", seq)) return false;
  const char* token = getenv(velto::tokenVariable);
  long long deadline = nowMs() + helloTimeoutMs;
  char line[velto::maxLine];
  while (receive(line, sizeof line, deadline)) {
    unsigned answered = 0;
    char heard[velto::maxLine] = "";
    int gen = 0;
    // Anything else is an answer left over from an earlier request.
    if (sscanf(line, "welcome %u %127s %d", &answered, heard, &gen) == 3 && answered == seq) {
      if (strcmp(heard, token) != 0) return false;
      generation = gen;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

int velto_is_enabled() { return driverAnswers() ? 1 : 0; }

int velto_get_generation() { return generation; }

int velto_checkpoint() {
  if (!driverAnswers()) return 3;
  unsigned seq = ++sequence;
  if (!send("checkpoint", seq)) return 3;
  char line[velto::maxLine];
  while (receive(line, sizeof line, -1)) {
    unsigned answered = 0;
    int gen = 0;
    char kind[16] = "";
    int fields = sscanf(line, "%15s %u %d", kind, &answered, &gen);
    if (fields < 2 || answered != seq) continue;
    if (strcmp(kind, "taken") == 0 && fields == 3) {
      generation = gen;
      return 1;
    }
    if (strcmp(kind, "restarted") == 0 && fields == 3) {
      generation = gen;
      return 2;
    }
    if (strcmp(kind, "failed") == 0) return 0;
  }
  // The driver went away without an answer: no checkpoint, and no report of its own.
  return 0;
}

}  // extern "C"
