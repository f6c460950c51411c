// An LD_PRELOAD interposer that counts a guest's calls to one function, chosen when it is
// built (COUNT_SIGACTION, COUNT_SIGNAL, COUNT_PTHREAD_CREATE, COUNT_READ, COUNT_SLEEP),
// and otherwise passes every call on unchanged. The guest is not rebuilt or altered.
//
// It counts only in the program named by BENCH_COUNT_PROGRAM (the path of its executable):
// whatever else runs with it in the environment (the harness's init that starts the
// guest) loads it, passes every call on and leaves the environment as it is.
//
// The count lives in a file that the bench names in BENCH_COUNTER_FILE, mapped shared, so
// the bench reads it from outside, once it has stopped the guest. The mapping is made at
// load time and its descriptor closed at once: the guest sees one more mapping and no
// extra descriptor. Slot 0 counts the calls of the process that loaded the interposer;
// slot 1 those of every process it forks (their loops are not what is measured).
//
// BENCH_PAUSE_AT, a comma-separated list of call numbers, makes the starting process stop
// itself (SIGSTOP) on entry to those calls, so that the bench can look at it at a known
// point of its loop and continue it with SIGCONT.
//
// In the counted program the variables and LD_PRELOAD are taken out of the environment at
// load time, so that programs it starts (popen's shell and its commands) run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Counters {
  std::uint64_t calls[2];
};

Counters* counters = nullptr;
int slot = 0;
std::uint64_t ownCalls = 0;  // slot 0's count, kept here: one writer, plain stores
constexpr int maxPauses = 8;
std::uint64_t pauseAt[maxPauses];
int pauses = 0;

void inForkedChild() { slot = 1; }

bool isCountedProgram() {
  const char* wanted = getenv("BENCH_COUNT_PROGRAM");
  if (!wanted) return false;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  return strcmp(exe, wanted) == 0;
}

__attribute__((constructor)) void setUp() {
  if (!isCountedProgram()) return;
  if (const char* path = getenv("BENCH_COUNTER_FILE")) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* map = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) counters = static_cast<Counters*>(map);
      close(fd);
    }
  }
  if (const char* list = getenv("BENCH_PAUSE_AT")) {
    for (char* end; *list && pauses < maxPauses; list = *end ? end + 1 : end) {
      pauseAt[pauses++] = strtoull(list, &end, 10);
      if (end == list) break;
    }
  }
  pthread_atfork(nullptr, nullptr, inForkedChild);
  unsetenv("BENCH_COUNT_PROGRAM");
  unsetenv("BENCH_COUNTER_FILE");
  unsetenv("BENCH_PAUSE_AT");
  unsetenv("LD_PRELOAD");
}

// Counts one call; on a listed call number the starting process stops here.
inline void count() {
  if (!counters) return;
  if (slot != 0) {
    __atomic_fetch_add(&counters->calls[1], 1, __ATOMIC_RELAXED);
    return;
  }
  __atomic_store_n(&counters->calls[0], ++ownCalls, __ATOMIC_RELAXED);
  for (int i = 0; i < pauses; ++i) {
    if (pauseAt[i] == ownCalls) kill(getpid(), SIGSTOP);
  }
}

template <typename Function>
Function next(Function& cached, const char* name) {
  if (!cached) cached = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  return cached;
}

}  // namespace

#if defined(COUNT_SIGACTION)
extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  static int (*real)(int, const struct sigaction*, struct sigaction*);
  count();
  return next(real, "sigaction")(sig, act, old);
}
#elif defined(COUNT_SIGNAL)
extern "C" sighandler_t signal(int sig, sighandler_t handler) noexcept {
  static sighandler_t (*real)(int, sighandler_t);
  count();
  return next(real, "signal")(sig, handler);
}
#elif defined(COUNT_PTHREAD_CREATE)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  count();
  return next(real, "pthread_create")(thread, attr, start, arg);
}
#elif defined(COUNT_READ)
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static ssize_t (*real)(int, void*, size_t);
  count();
  return next(real, "read")(fd, buffer, size);
}
#elif defined(COUNT_SLEEP)
extern "C" unsigned int sleep(unsigned int seconds) {
  static unsigned int (*real)(unsigned int);
  count();
  return next(real, "sleep")(seconds);
}
#else
#error "choose the counted function with COUNT_<NAME>"
#endif
