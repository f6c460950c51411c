// atfork-echo and libatfork-echo, built from this one source: with BUILD_LIBRARY defined
// it is the library, whose load-time constructor registers three fork handlers that each
// print a line; without it, the program that links the library, forks once and lets the
// child count without end while the parent waits for it. The handler lines show that the
// handlers were registered before main ran and that each ran on its side of the fork; the
// parent's wait turns any end of the child into an error report.
//
// The handlers print without flushing. On a pipe or a file "Before fork" is still in the
// buffer when the process is copied, so both processes hold it and each writes it once.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#ifdef BUILD_LIBRARY

// The library names only the C library as needed: pthread_atfork is bound from what the
// loading program has loaded.
extern "C" {

void prepare() { printf("Before fork\n"); }

void parent() { printf("After fork in parent\n"); }

void child() { printf("After fork in child\n"); }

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
