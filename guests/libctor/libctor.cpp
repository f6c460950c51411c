// libctor-a and libctor-b: twin libraries that export `fnc`, bumping their own cell of the
// caller's array (libctor-a, TWIN=0: cell 0; libctor-b, TWIN=1: cell 1), and
// `print_constructor`, which announces its library through the shell (LIB3 or LIB4) and
// then pauses for a second. Despite its name, print_constructor is not run at load time:
// the libraries have no constructor, and loading or unloading them prints nothing.
// While the shell runs the caller has a short-lived child process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef TWIN
#error "TWIN selects the library: 0 for libctor-a, 1 for libctor-b"
#endif

namespace {

constexpr int cell = TWIN;

#if TWIN == 0
constexpr char command[] = "echo '    In LIB3::print_constructor'";
#else
constexpr char command[] = "echo '    In LIB4::print_constructor'";
#endif

}  // namespace

// Reads the cell, adds one and stores the sum back. The addition wraps in two's
// complement, so it is done on the unsigned type, where wrapping is defined.
extern "C" int fnc(int* result) {
  std::uint32_t value = static_cast<std::uint32_t>(result[cell]);
  int sum = static_cast<int>(value + 1u);
  result[cell] = sum;
  return sum;
}

// The shell inherits the caller's standard output and writes its line straight to the
// descriptor, so it can overtake text still sitting in the caller's stdio buffer. Only a
// status that could not be collected is reported; a failing shell or echo is ignored.
extern "C" int print_constructor() {
  int dummy = system(command);
  if (dummy == -1) perror("system failed.");
  sleep(1);
  return 0;
}
