// ckpt-host: loads a shared library that exports `int main(void)` (by default the
// checkpoint request client libckpt-request.so) and calls that function COUNT times in
// this one process. See README.md for the command line and the exit status.
//
// The host writes nothing of its own on standard output: what a driver reads there is the
// library's alone. It shares the C library's stdout stream with the library and ends
// through exit, so text the library left in the stream buffer is written at the end, as
// when a program returns from its own main.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char defaultLibrary[] = "libckpt-request.so";

// Bad command line; the library cannot be loaded or has no `main`.
constexpr int usageStatus = 2;
constexpr int loadStatus = 127;

[[noreturn]] void usage(const char* why) {
  fprintf(stderr,
          "ckpt-host: %s\n"
          "usage: ckpt-host [COUNT [LIBRARY]]\n"
          "  COUNT    calls of the library's main, a whole number from 0 (default 1)\n"
          "  LIBRARY  a path, or a file name looked up on the loader's search path\n"
          "           (default %s)\n",
          why, defaultLibrary);
  exit(usageStatus);
}

long parseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  long count = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || count < 0) usage("COUNT must be a whole number from 0");
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) usage("too many arguments");
  const long count = argc > 1 ? parseCount(argv[1]) : 1;
  const char* library = argc > 2 ? argv[2] : defaultLibrary;

  // Bound at once. The library's open references (for libckpt-request, the weak ones to
  // the checkpointer's interface) resolve against what the process already holds: the
  // host, anything preloaded, and their libraries.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "ckpt-host: cannot load %s: %s\n", library, dlerror());
    return loadStatus;
  }
  void* symbol = dlsym(handle, "main");
  if (symbol == nullptr) {
    fprintf(stderr, "ckpt-host: %s exports no main\n", library);
    return loadStatus;
  }
  auto libraryMain = reinterpret_cast<int (*)()>(symbol);

  int status = 0;
  for (long call = 0; call < count; ++call) status = libraryMain();
  // The library stays loaded: anything it registered lives until the process ends.
  exit(status);
}
