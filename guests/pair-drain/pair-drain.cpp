// pair-drain: a forked child puts 256 numbered bytes into a Unix-domain socket pair in
// one write and closes every descriptor it has on the pair; the parent then drains the
// bytes one at a time, one every 2 seconds, checking that each carries the next number.
// For most of the run the pair holds queued data whose writing end has no descriptor
// left anywhere, and the parent's run ends at end of data after the last byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The child's line counter wraps in two's complement after 2147483647 lines; the
// addition is done on the unsigned type, where wrapping is defined.
std::int32_t next(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace

int main(int, char**) {
  // Element 0 is the child's writing end, element 1 the parent's reading end.
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) < 0) {
    perror("socketpair()");
    return -1;
  }

  // A failed fork leaves one process, which takes the child's role.
  if (fork() > 0) {
    const char* me = "parent";
    close(sockets[0]);
    // 256 bytes come with the values 0 to 255, so the expected value never wraps.
    std::uint8_t count = 0;
    for (;;) {
      std::uint8_t data;
      if (read(sockets[1], &data, 1) != 1) {
        // End of data sets no error number: the text is whatever was recorded last.
        perror("read failed");
        exit(1);
      }
      printf("%s %d\n", me, data);
      assert(count == data);
      ++count;
      sleep(2);
    }
  }

  const char* me = "child";
  unsigned char buf[256];
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = static_cast<unsigned char>(i);
  // The first byte is 0, so this prints nothing.
  printf("%s", reinterpret_cast<const char*>(buf));
  if (write(sockets[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
    perror("Write failed");
    exit(1);
  }
  // From here on the bytes wait in element 1's queue with no descriptor left on element 0.
  close(sockets[0]);
  close(sockets[1]);
  for (std::int32_t count = 1;; count = next(count)) {
    printf("%s %d\n", me, count);
    sleep(2);
  }
}
