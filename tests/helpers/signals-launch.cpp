// Starts a program with signal state it inherits: "signals-launch ACTION SIGNAL... PROGRAM"
// where each ACTION is "block" (added to the blocked mask) or "ignore" (set to SIG_IGN),
// followed by a signal number. The program is then executed in this process, with its own
// path as argv[0], so it keeps the pid the harness started.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  int i = 1;
  for (; i + 2 < argc; i += 2) {
    int sig = atoi(argv[i + 1]);
    if (strcmp(argv[i], "block") == 0) {
      sigaddset(&blocked, sig);
    } else if (strcmp(argv[i], "ignore") == 0) {
      signal(sig, SIG_IGN);
    } else {
      fprintf(stderr, "signals-launch: unknown action %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 != argc) {
    fprintf(stderr, "usage: signals-launch [block|ignore SIGNAL]... PROGRAM\n");
    return 2;
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  char* args[] = {argv[i], nullptr};
  execv(argv[i], args);
  perror("signals-launch: execv");
  return 127;
}
