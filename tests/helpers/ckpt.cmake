# Helpers of the checkpoint request client tests.

# Interfaces with one of the three functions missing.
foreach(missing IN ITEMS IS_ENABLED GET_GENERATION CHECKPOINT)
  string(TOLOWER ${missing} suffix)
  string(REPLACE "_" "-" suffix ${suffix})
  suite_helper_library(ckpt-without-${suffix} SOURCES ${CMAKE_CURRENT_LIST_DIR}/ckpt-partial-interface.cpp
    DEFINE WITHOUT_${missing})
endforeach()

# Traces each sleep() on standard error.
suite_helper_library(ckpt-sleep-trace SOURCES ${CMAKE_CURRENT_LIST_DIR}/ckpt-sleep-trace.cpp)

# A library whose main returns its call count, hosted by ckpt-host.
suite_helper_library(ckpt-main-counter SOURCES ${CMAKE_CURRENT_LIST_DIR}/ckpt-main-counter.cpp)
