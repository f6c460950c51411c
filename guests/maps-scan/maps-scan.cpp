// maps-scan: a parent and its forked child read one descriptor on /proc/self/maps, one
// byte per read, rewinding it at end of data. The descriptor was opened before the fork,
// so both share one open file description and one file offset. The parent reads without
// pause, the child once a second; neither prints anything, and each ends only when its
// own read reports an error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int, char**) {
  // The name is resolved now: the file shows the opener's (the parent's) memory map.
  int fd = open("/proc/self/maps", O_RDONLY);
  if (fd == -1) {
    perror("open failed:");
    return 1;
  }

  // A failed fork leaves one process, which runs the child's loop.
  if (fork() > 0) {
    for (;;) {
      char ch;
      int ret = static_cast<int>(read(fd, &ch, 1));
      // A rewind here moves the child's position as well: the offset is shared.
      if (ret == 0) lseek(fd, 0, SEEK_SET);
      if (ret == -1) exit(0);
    }
  }

  for (;;) {
    char ch;
    int ret = static_cast<int>(read(fd, &ch, 1));
    if (ret == 0) lseek(fd, 0, SEEK_SET);
    if (ret == -1) exit(0);
    sleep(1);
  }
}
