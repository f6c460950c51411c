// tick-slow: prints a growing count, one item every two seconds, flushed at once. The
// count lives only in memory, so a restored process shows at a glance whether it carried
// on from where it was saved.
#include <unistd.h>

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
  for (std::int32_t count = FIRST_COUNT;; count = next(count)) {
    printf(" %2d ", count);
    fflush(stdout);
    sleep(2);
  }
}
