// A loader for the twin libraries: it opens two libraries while it runs and follows a
// script of steps given on the command line, printing what each call returned.
//
//   twins-loader LIB_A LIB_B STEP...
//
//   local:X, global:X   dlopen library X (a or b) with RTLD_NOW and RTLD_LOCAL or RTLD_GLOBAL
//   unload:X            dlclose library X
//   set:C=V             store V in cell C (0 or 1) of the array handed to fnc
//   fnc:X               call fnc looked up in library X: prints "X: VALUE"
//   fnc:any             look fnc up in the global scope: prints "any: none" when it is not
//                       there, else "any is X: VALUE" after calling it, X naming the library
//                       whose fnc it is (or "neither")
//   cells               prints "cells: CELL0 CELL1"
//   ctor:X              call print_constructor of library X: prints "X returned R after at
//                       least 1 s", or "after only N ms" when it came back sooner
//   text:WORD           prints WORD and a newline into stdout's buffer, without flushing
//   flush               flushes stdout
//   ignore-sigchld      sets SIGCHLD to SIG_IGN, so children are reaped by the kernel
//
// The array passed to fnc sits inside a larger one whose other cells hold fixed guard
// values; when the script ends, any guard that changed is reported on stderr with exit
// status 3. A library or symbol that cannot be found ends the run with status 2.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Fnc = int (*)(int*);
using PrintConstructor = int (*)();

constexpr int kGuardsBefore = 2;
constexpr int kCells = 2;
// Guards of every shape: the extremes, all bits set, zero and an ordinary value.
constexpr int kGuards[] = {2147483647, -1, -2147483647 - 1, 2147483647, 0, 12345};
constexpr int kArraySize = kGuardsBefore + kCells + 4;

int array[kArraySize];
int* const cells = array + kGuardsBefore;

struct Library {
  const char* path;
  void* handle;
};
Library libraries[2];

[[noreturn]] void fail(const char* what, const char* detail) {
  fflush(stdout);
  fprintf(stderr, "twins-loader: %s: %s\n", what, detail ? detail : "(no detail)");
  exit(2);
}

// "a" or "b" to the library's slot.
int slotOf(const char* name) {
  if (strcmp(name, "a") == 0) return 0;
  if (strcmp(name, "b") == 0) return 1;
  fail("no such library", name);
}

void* lookup(int slot, const char* symbol) {
  if (!libraries[slot].handle) fail("library not loaded", libraries[slot].path);
  dlerror();
  void* address = dlsym(libraries[slot].handle, symbol);
  if (!address) fail(symbol, dlerror());
  return address;
}

void fillGuards() {
  int g = 0;
  for (int i = 0; i < kArraySize; ++i) {
    if (i < kGuardsBefore || i >= kGuardsBefore + kCells) array[i] = kGuards[g++];
  }
}

int checkGuards() {
  int g = 0;
  int changed = 0;
  for (int i = 0; i < kArraySize; ++i) {
    if (i >= kGuardsBefore && i < kGuardsBefore + kCells) continue;
    if (array[i] != kGuards[g]) {
      fprintf(stderr, "guard cell %d changed from %d to %d\n", i - kGuardsBefore, kGuards[g], array[i]);
      changed = 1;
    }
    ++g;
  }
  return changed;
}

long millisecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

void step(const char* s) {
  const char* arg = strchr(s, ':');
  arg = arg ? arg + 1 : "";
  if (strncmp(s, "local:", 6) == 0 || strncmp(s, "global:", 7) == 0) {
    int slot = slotOf(arg);
    int mode = s[0] == 'l' ? RTLD_LOCAL : RTLD_GLOBAL;
    libraries[slot].handle = dlopen(libraries[slot].path, RTLD_NOW | mode);
    if (!libraries[slot].handle) fail("dlopen", dlerror());
  } else if (strncmp(s, "unload:", 7) == 0) {
    int slot = slotOf(arg);
    if (dlclose(libraries[slot].handle) != 0) fail("dlclose", dlerror());
    libraries[slot].handle = nullptr;
  } else if (strncmp(s, "set:", 4) == 0) {
    int cell = 0, value = 0;
    if (sscanf(arg, "%d=%d", &cell, &value) != 2 || cell < 0 || cell >= kCells) fail("bad step", s);
    cells[cell] = value;
  } else if (strcmp(s, "fnc:any") == 0) {
    auto any = reinterpret_cast<Fnc>(dlsym(RTLD_DEFAULT, "fnc"));
    if (!any) {
      printf("any: none\n");
      return;
    }
    const char* which = "neither";
    for (int slot = 0; slot < 2; ++slot) {
      if (libraries[slot].handle && reinterpret_cast<Fnc>(dlsym(libraries[slot].handle, "fnc")) == any) {
        which = slot == 0 ? "a" : "b";
      }
    }
    int value = any(cells);
    printf("any is %s: %d\n", which, value);
  } else if (strncmp(s, "fnc:", 4) == 0) {
    auto fnc = reinterpret_cast<Fnc>(lookup(slotOf(arg), "fnc"));
    int value = fnc(cells);
    printf("%s: %d\n", arg, value);
  } else if (strcmp(s, "cells") == 0) {
    printf("cells: %d %d\n", cells[0], cells[1]);
  } else if (strncmp(s, "ctor:", 5) == 0) {
    auto print_constructor = reinterpret_cast<PrintConstructor>(lookup(slotOf(arg), "print_constructor"));
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int result = print_constructor();
    long took = millisecondsSince(start);
    if (took >= 1000) {
      printf("%s returned %d after at least 1 s\n", arg, result);
    } else {
      printf("%s returned %d after only %ld ms\n", arg, result, took);
    }
  } else if (strncmp(s, "text:", 5) == 0) {
    printf("%s\n", arg);
  } else if (strcmp(s, "flush") == 0) {
    fflush(stdout);
  } else if (strcmp(s, "ignore-sigchld") == 0) {
    signal(SIGCHLD, SIG_IGN);
  } else {
    fail("bad step", s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: twins-loader LIB_A LIB_B STEP...\n");
    return 2;
  }
  libraries[0].path = argv[1];
  libraries[1].path = argv[2];
  fillGuards();
  for (int i = 3; i < argc; ++i) step(argv[i]);
  fflush(stdout);
  return checkGuards() ? 3 : 0;
}
