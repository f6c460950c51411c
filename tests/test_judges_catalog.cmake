# The catalog test compares the catalog with what the build defines: the deliverables
# (listed by guests/CMakeLists.txt) and the helper programs, listed here at generate time,
# once every directory has added its helpers to suite_helpers.
set(helpers_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-helpers.txt)
file(GENERATE OUTPUT ${helpers_file}
  CONTENT "$<JOIN:$<TARGET_PROPERTY:suite_helpers,MANUALLY_ADDED_DEPENDENCIES>,\n>\n")
target_compile_definitions(${name} PRIVATE
  SUITE_DELIVERABLES_FILE="${CMAKE_BINARY_DIR}/deliverables.txt"
  SUITE_HELPERS_FILE="${helpers_file}")
