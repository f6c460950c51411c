// reexec-signal: finds its own program file through /proc/self/exe, installs one handler
// for SIGUSR1 and SIGUSR2 and forks; the parent marks its environment with IS_CHILD and
// re-executes the program file, keeping its process id, while the child goes on in the
// first image. The re-executed image sees the marker and does not fork again. Each of the
// two processes then sleeps a second and raises SIGUSR1 against itself, without end, and
// its handler prints one line per signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void myHandler(int i) { printf("signal %d received.\n", i); }

[[noreturn]] void loop() {
  for (;;) {
    sleep(1);
    raise(SIGUSR1);
  }
}

}  // namespace

int main(int, char** argv) {
  char cmd_file[256];
  int cmd_len = static_cast<int>(readlink("/proc/self/exe", cmd_file, 255));
  // A path that fills the whole limit may have been cut: running it could start another
  // file or nothing at all, so it counts as not found.
  if (cmd_len == 255) cmd_len = -1;
  if (cmd_len == -1) {
    puts("WARNING:  Couldn't find /proc/self/exe.  Trying to continue anyway.");
    // The loop's own SIGUSR1 needs the handler here as on every other path.
    signal(SIGUSR1, myHandler);
    signal(SIGUSR2, myHandler);
    loop();
  }
  cmd_file[cmd_len] = '\0';

  signal(SIGUSR1, myHandler);
  signal(SIGUSR2, myHandler);

  if (getenv("IS_CHILD")) loop();  // the re-executed image

  if (fork() == 0) loop();  // the child stays in the first image, without the marker

  // The parent, or the lone process when fork failed. Without the marker the new image
  // would fork and re-execute again, so a failed setenv stays in this image instead.
  if (setenv("IS_CHILD", "true", 1) == 0) execv(cmd_file, argv);
  loop();  // execv failed (its failure is not reported), or setenv did
}
