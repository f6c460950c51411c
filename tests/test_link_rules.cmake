find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
target_link_libraries(${name} PRIVATE PkgConfig::LIBELF)
target_compile_definitions(${name} PRIVATE SUITE_DELIVERABLES_FILE="${CMAKE_BINARY_DIR}/deliverables.txt")
