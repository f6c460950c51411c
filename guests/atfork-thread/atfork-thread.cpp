// atfork-thread and libatfork-thread, built from this one source: atfork-echo and its
// library with one addition. The library's child handler also starts a thread, running
// busy_loop, in the forked child while the fork is still in progress, so the child lives
// with two threads: the one that counts and one that only sleeps.
//
// Both the program and the library define busy_loop. The library takes its address
// through the dynamic symbol lookup, and the program exports its own copy, which comes
// first in the loader's lookup order: the thread that child starts runs the program's
// busy_loop. Both copies do the same, so the output does not depend on which one runs.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern "C" void* busy_loop(void*) {
  for (;;) sleep(5);
}

#ifdef BUILD_LIBRARY

// The library names only the C library as needed: pthread_atfork and pthread_create are
// bound from what the loading program has loaded.
extern "C" {

void prepare() { printf("Before fork\n"); }

void parent() { printf("After fork in parent\n"); }

// Runs in the child before fork returns there. The thread's id is not kept: nothing ever
// joins it, and it lives as long as the child.
void child() {
  printf("After fork in child\n");
  pthread_t thread;
  pthread_create(&thread, nullptr, busy_loop, nullptr);
}

// The program's only reference into the library: calling it is what makes the program
// need the library, so that it is loaded and its constructor run before main.
void foo() {}

__attribute__((constructor)) void myconstructor() { pthread_atfork(prepare, parent, child); }

}  // extern "C"

#else

extern "C" void foo();

int main(int, char**) {
  foo();
  pid_t childpid = fork();
  if (childpid != 0) {
    // Also the path of a failed fork: with no child the wait returns at once.
    waitpid(childpid, nullptr, 0);
    printf("*** ERROR: child finished early.");
    return 1;
  }
  for (int count = 0;; ++count) {
    printf(" %2d ", count);
    fflush(stdout);
    sleep(2);
  }
}

#endif
