# A loader that opens the twin libraries while it runs and calls their exports.
suite_helper_program(twins-loader SOURCES ${CMAKE_CURRENT_LIST_DIR}/twins-loader.cpp LIBS dl)
