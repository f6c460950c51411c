// Runs a program with SIGXFSZ ignored (an ignored disposition survives exec), so that a
// write beyond the file-size limit fails with EFBIG instead of killing the program:
//   chan-a-ignore-sigxfsz PROGRAM [ARGS...]
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 125;
  }
  signal(SIGXFSZ, SIG_IGN);
  execv(argv[1], argv + 1);
  perror("execv");
  return 125;
}
