// The plain loop thread-own-stack is measured against: one mapped 1 MiB stack in one
// attribute object, and per pass a 10-byte block handed to a new thread that frees it and
// exits with a 20-byte block, which is freed after the join.
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t stackSize = 0x100000;

void* worker(void* block) {
  free(block);
  pthread_exit(malloc(20));
}

}  // namespace

int main() {
  void* stack = mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stackSize);
  for (;;) {
    pthread_t thread;
    void* block = malloc(10);
    if (pthread_create(&thread, &attr, worker, block) != 0) return 1;
    if (pthread_join(thread, &block) != 0) return 1;
    free(block);
  }
}
