# The short soak runs the built guest-driver; built without the tools it skips.
if(TARGET guest-driver)
  add_dependencies(${name} guest-driver suite_guests)
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
else()
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="")
endif()
set(test_labels driver)
