// tick-fast: prints a growing count, one line per count, as fast as standard output
// takes them. The stream is never flushed by hand: lines leave as its own buffering
// sends them, line by line on a terminal and in full buffers on a pipe or a file.
#include <cstdint>
#include <cstdio>

namespace {

// The count wraps in two's complement: after 2147483647 comes -2147483648. The addition
// is done on the unsigned type, where wrapping is defined.
std::int32_t next(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace

// The first count; a test build starts it near the wrap so that the wrap shows in seconds.
#ifndef FIRST_COUNT
#define FIRST_COUNT 1
#endif

int main(int, char**) {
  for (std::int32_t count = FIRST_COUNT;; count = next(count)) printf("%2d\n", count);
}
