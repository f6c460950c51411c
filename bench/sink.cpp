// bench-sink null|pipe PROGRAM: runs PROGRAM with its standard output on /dev/null (in
// place, by exec), or on a pipe whose reader, this process, does nothing but count the
// bytes it takes; the count is printed when the pipe reaches its end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "null") != 0 && strcmp(argv[1], "pipe") != 0)) {
    fprintf(stderr, "usage: bench-sink null|pipe PROGRAM\n");
    return 2;
  }
  char* program[] = {argv[2], nullptr};
  if (strcmp(argv[1], "null") == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) {
      perror("/dev/null");
      return 1;
    }
    close(null);
    execv(argv[2], program);
    perror(argv[2]);
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(argv[2], program);
    perror(argv[2]);
    _exit(1);
  }
  close(fds[1]);
  static char buffer[1 << 16];
  unsigned long long bytes = 0;
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      bytes += static_cast<unsigned long long>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  printf("%llu bytes\n", bytes);
}
