// An LD_PRELOAD interposer that writes "sleep(N)" on standard error before each call of
// sleep() and then sleeps as the C library would. Together with the interface stand-in's
// trace it shows when a checkpoint request client sleeps between its calls.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

extern "C" unsigned int sleep(unsigned int seconds) {
  char line[32];
  int n = snprintf(line, sizeof line, "sleep(%u)\n", seconds);
  if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
  auto next = reinterpret_cast<unsigned int (*)(unsigned int)>(dlsym(RTLD_NEXT, "sleep"));
  return next(seconds);
}
