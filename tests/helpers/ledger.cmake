# Helpers of the ledger's tests.

# Sets up one kind of kernel state in a parent and its child, and damages it on demand.
suite_helper_program(ledger-state SOURCES ${CMAKE_CURRENT_LIST_DIR}/ledger-state.cpp)
