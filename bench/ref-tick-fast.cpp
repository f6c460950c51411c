// The plain loop tick-fast is measured against: one printf of the count per line, on an
// unsigned counter, and nothing else.
#include <cstdio>

int main() {
  for (unsigned count = 1;; ++count) printf("%2d\n", static_cast<int>(count));
}
