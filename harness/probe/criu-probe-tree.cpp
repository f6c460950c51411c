// criu-probe-tree: the small process tree a checkpointer is proved on before any guest
// runs: a parent and its forked child, both blocked in a sleep, the interrupted system
// call a checkpointer has to take its code out of and restart. The parent prints "ready"
// once the child exists; then both sleep for as long as they live.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void sleepForever() {
  for (;;) sleep(1000);
}

}  // namespace

int main() {
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) sleepForever();
  printf("ready\n");
  fflush(stdout);
  sleepForever();
}
