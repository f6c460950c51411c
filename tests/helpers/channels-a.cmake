# Helpers of the channel guests' tests (pty-echo, shm-pingpong, msgq-pingpong,
# mapped-counter).

# Leaves a segment or a queue under the guests' fixed keys, then execs the guest.
suite_helper_program(chan-a-sysv-preset SOURCES ${CMAKE_CURRENT_LIST_DIR}/chan-a-sysv-preset.cpp)
# Execs a program with SIGXFSZ ignored, so a file-size limit makes writes fail.
suite_helper_program(chan-a-ignore-sigxfsz SOURCES ${CMAKE_CURRENT_LIST_DIR}/chan-a-ignore-sigxfsz.cpp)

# Test builds of the guests that bring a far end within seconds: shm-pingpong starting
# at 99997 (its last number is 99999), mapped-counter's writer starting just before the
# 32-bit wrap.
suite_variant(shm-pingpong-near-end OF shm-pingpong DEFINE FIRST_NUMBER=99997)
suite_variant(mapped-counter-near-wrap OF mapped-counter DEFINE FIRST_COUNT=2147483646)
