// twin-host: loads a pair of twin libraries and calls them at a steady pace, so that the
// libraries can be checkpointed with a process that uses them.
//
//   twin-host cell   loads libcell-a.so and libcell-b.so
//   twin-host ctor   loads libctor-a.so and libctor-b.so
//
// The libraries are found through the loader's search path. Each is loaded on its own
// (RTLD_LOCAL) and `fnc` is looked up in each one by handle, since both export the same
// name. Every pass (for the ctor twins, after calling `print_constructor` of the first
// and then of the second) calls `fnc` of the first and then of the second on one array
// and prints "cells %d %d" with cells 0 and 1, flushed, then sleeps a second. Pass n
// prints n and n. A library that cannot be loaded, or lacks a function, ends the host
// with status 127 and a message on standard error; a bad command line with status 2.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using Fnc = int (*)(int*);
using PrintConstructor = int (*)();

void* load(const char* name) {
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "twin-host: cannot load %s: %s\n", name, dlerror());
    _exit(127);
  }
  return handle;
}

void* find(void* handle, const char* library, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    fprintf(stderr, "twin-host: %s exports no %s\n", library, name);
    _exit(127);
  }
  return symbol;
}

}  // namespace

int main(int argc, char** argv) {
  bool ctor = argc == 2 && strcmp(argv[1], "ctor") == 0;
  if (argc != 2 || (!ctor && strcmp(argv[1], "cell") != 0)) {
    fprintf(stderr, "usage: twin-host cell|ctor\n");
    return 2;
  }
  const char* first = ctor ? "libctor-a.so" : "libcell-a.so";
  const char* second = ctor ? "libctor-b.so" : "libcell-b.so";
  void* a = load(first);
  void* b = load(second);
  Fnc fncA = reinterpret_cast<Fnc>(find(a, first, "fnc"));
  Fnc fncB = reinterpret_cast<Fnc>(find(b, second, "fnc"));
  PrintConstructor printA = nullptr;
  PrintConstructor printB = nullptr;
  if (ctor) {
    printA = reinterpret_cast<PrintConstructor>(find(a, first, "print_constructor"));
    printB = reinterpret_cast<PrintConstructor>(find(b, second, "print_constructor"));
  }

  int cells[2] = {0, 0};
  for (;;) {
    if (ctor) {
      // The shells' lines go straight to the descriptor, after what is printed here.
      printA();
      printB();
    }
    fncA(cells);
    fncB(cells);
    printf("cells %d %d\n", cells[0], cells[1]);
    fflush(stdout);
    sleep(1);
  }
}
