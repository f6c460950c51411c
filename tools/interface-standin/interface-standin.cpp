// A stand-in for the checkpointer's programming interface: the three functions that the
// checkpoint request clients bind weakly, with answers scripted through the environment
// (see README.md). Preloaded into a client, it lets every outcome of a request be shown
// without the checkpointer. It takes no checkpoint: it only answers as the interface
// would. A real checkpointer's interface library takes its place unchanged.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// One line on standard error in a single write, so that it stays whole among the
// client's own output.
void writeLine(const char* line, int length) {
  if (length <= 0) return;
  if (static_cast<size_t>(length) > 255) length = 255;
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
}

// A whole number from the environment, or `fallback` when the variable is unset or
// empty. Anything else ends the process with status 125: a mistyped script must not pass
// for a real answer.
long setting(const char* name, long fallback, long lowest, long highest) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < lowest || value > highest) {
    char line[256];
    writeLine(line,
              snprintf(line, sizeof line, "interface-standin: %s=%s is not a whole number from %ld to %ld\n",
                       name, text, lowest, highest));
    _exit(125);
  }
  return value;
}

// Each call and its answer on standard error, when VELTO_STANDIN_TRACE is 1.
int traced(const char* function, std::int32_t value) {
  if (setting("VELTO_STANDIN_TRACE", 0, 0, 1) == 1) {
    char line[256];
    writeLine(line, snprintf(line, sizeof line, "%s() = %d\n", function, value));
  }
  return value;
}

std::int32_t answer(const char* name, long fallback) {
  return static_cast<std::int32_t>(setting(name, fallback, INT32_MIN, INT32_MAX));
}

// The generation, taken from VELTO_STANDIN_GENERATION when first needed.
bool generationKnown = false;
std::int32_t generation = 0;

void learnGeneration() {
  if (generationKnown) return;
  generation = answer("VELTO_STANDIN_GENERATION", 1);
  generationKnown = true;
}

// A checkpoint requested with result 1 and not yet counted as taken, and how many more
// reads of the generation still see the old value (-1: it is never taken).
bool pending = false;
long unchangedReads = 0;

// The first request takes VELTO_STANDIN_FIRST_DELAY_MS before it answers, as a
// checkpointer writing its image would, so that a driver can checkpoint the process while
// it waits inside the call. The wait counts the process's own time: it sleeps in short
// steps, and a step that took much longer than asked (the process was stopped, or
// checkpointed and restored, meanwhile) counts only as long as asked.
bool delayed = false;

long long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void firstDelay() {
  if (delayed) return;
  delayed = true;
  // Or until a file exists: whoever drives the checkpoints says when they are over.
  if (const char* release = getenv("VELTO_STANDIN_RELEASE_FILE"); release != nullptr && *release != '\0') {
    long waitedMs = 0;
    long limitMs = setting("VELTO_STANDIN_FIRST_DELAY_MS", 600000, 0, 3600000);
    while (access(release, F_OK) != 0 && waitedMs < limitMs) {
      timespec step{0, 50 * 1000000};
      while (nanosleep(&step, &step) != 0 && errno == EINTR) {
      }
      waitedMs += 50;
    }
    return;
  }
  constexpr long stepMs = 50;
  for (long left = setting("VELTO_STANDIN_FIRST_DELAY_MS", 0, 0, 3600000); left > 0;) {
    long ms = left < stepMs ? left : stepMs;
    long long before = nowMs();
    timespec step{0, ms * 1000000};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
    long long took = nowMs() - before;
    left -= took > 4 * ms ? ms : static_cast<long>(took);
  }
}

}  // namespace

extern "C" {

int velto_is_enabled() { return traced("velto_is_enabled", answer("VELTO_STANDIN_ENABLED", 1)); }

int velto_get_generation() {
  learnGeneration();
  if (pending && unchangedReads == 0) {
    // The checkpoint counts as taken: the generation moves on (wrapping, on unsigned).
    generation = static_cast<std::int32_t>(static_cast<std::uint32_t>(generation) + 1u);
    pending = false;
  } else if (pending && unchangedReads > 0) {
    --unchangedReads;
  }
  return traced("velto_get_generation", generation);
}

int velto_checkpoint() {
  firstDelay();
  std::int32_t result = answer("VELTO_STANDIN_RESULT", 1);
  if (result == 1) {
    // The change is counted from the generation as it stands at the request.
    learnGeneration();
    pending = true;
    unchangedReads = setting("VELTO_STANDIN_UNCHANGED_READS", 0, -1, INT32_MAX);
  }
  return traced("velto_checkpoint", result);
}

}  // extern "C"
