# suite_driver_binary(TARGET): a test program that runs the built guest-driver gets its
# path as DRIVER_BINARY, and the driver and the guests are built before it. Where the
# build leaves the tools out (SUITE_BUILD_TOOLS=OFF) DRIVER_BINARY is empty, and the
# program's tests skip. suite_gtest's DRIVER option calls this.
function(suite_driver_binary target)
  if(TARGET guest-driver)
    add_dependencies(${target} guest-driver suite_guests)
    target_compile_definitions(${target} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
  else()
    target_compile_definitions(${target} PRIVATE DRIVER_BINARY="")
  endif()
endfunction()
