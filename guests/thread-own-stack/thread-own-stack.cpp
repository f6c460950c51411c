// thread-own-stack: creates and joins threads without end, every one of them on the same
// 1 MiB stack that the program mapped itself. The main thread hands each thread a heap
// block that the thread frees, and the thread hands back a block of its own that the main
// thread frees after the join, so heap blocks cross between threads both ways. Nothing is
// printed while it works; only a failure writes to standard error.
//
// Reusing one stack is safe only because the next thread is created after the join of
// the previous one has returned, and the join returns only once that thread no longer
// uses its stack: keep the strict create, join, create order.
#include <assert.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t stacksize = 0x100000;

void* start_routine(void* arg) {
  free(arg);
  void* valuePtr = malloc(20);
  pthread_exit(valuePtr);
}

}  // namespace

int main() {
  void* stackaddr = mmap(nullptr, stacksize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  assert(stackaddr != MAP_FAILED);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stackaddr, stacksize);

  for (;;) {
    pthread_t thread;
    void* arg = malloc(10);
    int res = pthread_create(&thread, &attr, start_routine, arg);
    if (res != 0) {
      fprintf(stderr, "error creating thread: %s\n", strerror(res));
      return -1;
    }
    // The join stores the thread's result block over the argument pointer.
    res = pthread_join(thread, &arg);
    if (res != 0) {
      fprintf(stderr, "pthread_join() failed: %s\n", strerror(res));
      return -1;
    }
    free(arg);
  }
}
