# Test programs that run the built guest-driver get its path as DRIVER_BINARY, empty (and
# their tests skip) when the build leaves the tools out (SUITE_BUILD_TOOLS=OFF).
if(TARGET guest-driver)
  add_dependencies(${name} guest-driver suite_guests)
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
else()
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="")
endif()
set(test_labels driver)
