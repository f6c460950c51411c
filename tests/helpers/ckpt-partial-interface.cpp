// Part of the checkpointer's interface, for preloading into a checkpoint request client:
// the build leaves out the function named by WITHOUT_IS_ENABLED, WITHOUT_GET_GENERATION
// or WITHOUT_CHECKPOINT. The functions that are there answer as a running checkpointer
// would (enabled, checkpoint requested, generation moving on) and say on standard error
// that they were called, so a client that uses a partial interface shows it.
#include <unistd.h>

namespace {

void called(const char* line, unsigned long length) { (void)!write(STDERR_FILENO, line, length); }

}  // namespace

extern "C" {

#ifndef WITHOUT_IS_ENABLED
int velto_is_enabled() {
  called("velto_is_enabled called\n", 24);
  return 1;
}
#endif

#ifndef WITHOUT_GET_GENERATION
int velto_get_generation() {
  static int generation = 1;
  called("velto_get_generation called\n", 28);
  return generation++;
}
#endif

#ifndef WITHOUT_CHECKPOINT
int velto_checkpoint() {
  called("velto_checkpoint called\n", 24);
  return 1;
}
#endif

}  // extern "C"
