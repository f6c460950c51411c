// ckpt-request: asks the checkpointer for a checkpoint of this very process and reports
// what came of it: not running under the checkpointer, checkpoint taken and carrying on,
// or restarted from that checkpoint. The checkpointer's interface is bound weakly, so
// the program loads and runs to its end with or without it.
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

int main(int, char**) {
  const bool present = interfacePresent();
  const int enabled = present ? velto_is_enabled() : 0;

  puts("\n\n\n\n\n\n CHECKPOINT PROGRAM CALLED \n\n\n\n\n\n\n");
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
