// libckpt-request: the checkpoint request flow as the exported function `main` of a
// shared library, for a loader outside the suite to call. It asks the checkpointer for a
// checkpoint of the calling process and reports what came of it. Loading the library
// does nothing; every call of `main` runs the whole flow with a fresh request. The
// checkpointer's interface is bound weakly, so the library loads without it.
#include <unistd.h>

#include <cstdio>

// The checkpointer's programming interface: weak undefined references, null when nothing
// in the process defines them.
extern "C" {
int velto_is_enabled() __attribute__((weak));
int velto_get_generation() __attribute__((weak));
int velto_checkpoint() __attribute__((weak));
}

namespace {

// The interface is used only as a whole: one that lacks any of the three functions
// counts as absent, so that no null function is ever called.
bool interfacePresent() { return velto_is_enabled && velto_get_generation && velto_checkpoint; }

}  // namespace

// Not a program's entry point: an ordinary exported function named `main`, taking no
// arguments, that the loading process calls. The name main is never mangled, so it needs
// (and may not be given) C linkage.
int main() {
  puts("\n\n\n\nCHECKPOINT\n\n\n");

  const bool present = interfacePresent();
  const int enabled = present ? velto_is_enabled() : 0;
  if (enabled == 0) puts("\n *** velto_is_enabled: executable seems to not be running under velto_launch.\n");

  // Read before the request whenever the interface is there, whatever the enabled flag
  // said: the wait below compares against it.
  const int savedGeneration = present ? velto_get_generation() : 0;
  const int requestResult = present ? velto_checkpoint() : 3;

  switch (requestResult) {
    case 1:
      // The checkpoint has been requested; it has been taken once the generation moves.
      while (velto_get_generation() == savedGeneration) sleep(1);
      puts(
          "*** velto_checkpoint: This program has now invoked a checkpoint.\n      It will resume its "
          "execution next.");
      break;
    case 2:
      puts("*** velto_checkpoint: This program is now restarting.");
      break;
    case 3:
      puts(" *** velto_checkpoint: VELTO is not running.  Skipping checkpoint.");
      break;
    default:
      break;
  }

  puts("\n*** Process done executing.  Successfully exiting.");
  if (requestResult == 1) puts("*** Execute ./velto_restart_script.sh to restart.");
  return 0;
}
