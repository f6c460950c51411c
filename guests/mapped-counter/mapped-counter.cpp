// mapped-counter: two processes share one 4-byte integer through shared mappings of a
// temporary file that is unlinked at once. The parent (writer) stores a counter into the
// word every 2 seconds; the forked child (reader) looks at it every second and prints
// each value greater than the last one it printed. The state to carry over is the open
// descriptor on the unlinked file, inherited by both processes, and each process's own
// shared mapping of it, made after the fork.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The writer's counter wraps in two's complement, computed on the unsigned type.
std::int32_t next(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

// The writer's first count; a test build starts it near the wrap.
#ifndef FIRST_COUNT
#define FIRST_COUNT 0
#endif

[[noreturn]] void writer(int fd) {
  void* addr = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  volatile std::int32_t* word = static_cast<volatile std::int32_t*>(addr);
  for (std::int32_t i = FIRST_COUNT;; i = next(i)) {
    *word = i;
    sleep(2);
  }
}

// Prints each value above the last one printed, so the output only ever rises; values
// the writer passed while the reader was not looking are skipped.
[[noreturn]] void reader(int fd) {
  void* addr = mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  const volatile std::int32_t* word = static_cast<const volatile std::int32_t*>(addr);
  std::int32_t i = -1;
  for (;;) {
    volatile std::int32_t val = *word;  // a fresh load from the mapping on every pass
    if (val > i) {
      printf("%d ", val);
      i = val;
      fflush(stdout);
    }
    sleep(1);
  }
}

}  // namespace

int main() {
  char filename[] = "velto-shared-memory.XXXXXX";
  int fd = mkstemp(filename);
  if (fd == -1) {
    // No file, no shared word: end plainly (for instance in an unwritable directory).
    perror("mkstemp");
    exit(1);
  }
  // Not flushed: on a pipe or a file both processes hold this line after the fork.
  printf("creating temporary file in local directory: %s\n", filename);
  unlink(filename);

  // The word holds -1 until the writer's first store. A short write is issued again at
  // the new offset; a write that fails (a full disk, a file-size limit) ends the program
  // rather than being retried for ever.
  std::int32_t initValue = -1;
  for (;;) {
    ssize_t written = write(fd, &initValue, sizeof initValue);
    if (written == sizeof initValue) break;
    if (written < 0 && errno != EINTR) {
      perror("write");
      exit(1);
    }
  }

  if (fork() != 0) writer(fd);
  reader(fd);
}
