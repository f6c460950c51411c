// LD_PRELOAD interposers that make one C library call fail, for the failure paths of
// reexec-signal: built with FAIL_SETENV, setenv fails with ENOMEM; with FAIL_EXECV, execv
// fails with EACCES. Nothing else changes.
#include <cerrno>

#ifdef FAIL_SETENV
extern "C" int setenv(const char*, const char*, int) noexcept {
  errno = ENOMEM;
  return -1;
}
#endif

#ifdef FAIL_EXECV
extern "C" int execv(const char*, char* const*) noexcept {
  errno = EACCES;
  return -1;
}
#endif
