# Shortens every sleep() of a guest it is preloaded into (see fast-sleep.cpp).
suite_helper_library(fast-sleep SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast-sleep.cpp)

# The counters started just before the 32-bit wrap, so that the wrap shows in seconds.
suite_variant(tick-slow-near-wrap OF tick-slow DEFINE FIRST_COUNT=2147483646)
suite_variant(tick-fast-near-wrap OF tick-fast DEFINE FIRST_COUNT=2147483640)
