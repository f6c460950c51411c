// pair-records: a parent sends 32-byte text records through a Unix-domain socket pair to
// a forked child, one every 2 seconds, and the child prints each record as it arrives.
// The parent keeps both its descriptors on the pair, so the child's reading end is held
// by two processes at once. Each side ends with a "done" line only when its write or
// read stops moving whole records.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int recordSize = 32;

// The record counter wraps in two's complement; the addition is done on the unsigned
// type, where wrapping is defined. Even "parent(-2147483648)" fits a record with its zero.
std::int32_t next(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace

int main(int, char**) {
  // Element 0 is the parent's writing end, element 1 the child's reading end.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) < 0) {
    perror("socketpair");
    return 1;
  }
  char buf[recordSize] = {};

  // A failed fork leaves one process, which takes the child's role.
  if (fork() > 0) {
    const char* me = "parent";
    int fd = sockets[0];
    // Element 1 stays open here too, so the pair never breaks while this process lives.
    for (std::int32_t count = 1;;) {
      snprintf(buf, sizeof buf, "%s(%d)", me, count);
      count = next(count);
      if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) break;
      sleep(2);
    }
    printf("%s done\n", me);
    return 0;
  }

  const char* me = "child";
  close(sockets[0]);
  int fd = sockets[1];
  // Anything but one whole record (end of data, an error, a part) ends the loop.
  while (read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    // A record read from the stream need not hold a zero; print at most its 32 bytes.
    printf("%s read: %.*s\n", me, recordSize, buf);
  }
  printf("%s done\n", me);
  return 0;
}
