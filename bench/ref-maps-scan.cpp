// The plain loop maps-scan's parent is measured against: one descriptor on
// /proc/self/maps shared with a forked child that reads a byte once a second, and a
// parent that reads one byte at a time without pause, rewinding at the end.
#include <fcntl.h>
#include <unistd.h>

int main() {
  int fd = open("/proc/self/maps", O_RDONLY);
  if (fd < 0) return 1;
  bool child = fork() <= 0;
  for (char byte;;) {
    ssize_t n = read(fd, &byte, 1);
    if (n < 0) return 0;
    if (n == 0) lseek(fd, 0, SEEK_SET);
    if (child) sleep(1);
  }
}
