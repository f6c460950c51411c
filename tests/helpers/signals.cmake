# Helpers for the signal guests' tests.

# Starts a program with blocked or ignored signals it inherits.
suite_helper_program(signals-launch SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals-launch.cpp)

# Interposers that make reexec-signal's setenv or execv fail.
suite_helper_library(signals-fail-setenv SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals-fail.cpp DEFINE FAIL_SETENV)
suite_helper_library(signals-fail-execv SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals-fail.cpp DEFINE FAIL_EXECV)
