# Shortens every sleep() of a guest it is preloaded into (see fast-sleep.cpp).
suite_helper_library(fast-sleep SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast-sleep.cpp)

# The counters started just before the 32-bit wrap, so that the wrap shows in seconds.
suite_helper_program(tick-slow-near-wrap SOURCES ${CMAKE_SOURCE_DIR}/guests/tick-slow.cpp
  DEFINE FIRST_COUNT=2147483646)
suite_helper_program(tick-fast-near-wrap SOURCES ${CMAKE_SOURCE_DIR}/guests/tick-fast.cpp
  DEFINE FIRST_COUNT=2147483640)
