// libcell-a and libcell-b: twin libraries that both export `fnc`. Each adds one to its own
// cell of an integer array that the caller passes in: libcell-a (TWIN=0) to cell 0,
// libcell-b (TWIN=1) to cell 1. A caller that calls both can tell from the array which
// library it reached. The libraries keep no state, print nothing and do nothing when they
// are loaded or unloaded; every value lives in the caller's array.
#include <cstdint>

#ifndef TWIN
#error "TWIN selects the library: 0 for libcell-a, 1 for libcell-b"
#endif

namespace {

constexpr int cell = TWIN;

}  // namespace

// Reads the cell, adds one and stores the sum back: three plain steps, not one atomic
// operation. The addition wraps in two's complement (2147483647 + 1 is -2147483648), so it
// is done on the unsigned type, where wrapping is defined.
extern "C" int fnc(int* result) {
  std::uint32_t value = static_cast<std::uint32_t>(result[cell]);
  int sum = static_cast<int>(value + 1u);
  result[cell] = sum;
  return sum;
}
