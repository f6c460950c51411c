// The plain loop sigchld-guard is measured against: signal(SIGCHLD, handler) back to back.
#include <signal.h>

#include <cstdlib>

namespace {

void handler(int) { exit(1); }

}  // namespace

int main() {
  for (;;) signal(SIGCHLD, handler);
}
