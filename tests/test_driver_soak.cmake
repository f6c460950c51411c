# The soak's growth rule is tested on its own, from the driver's library.
target_link_libraries(${name} PRIVATE driver_core)
add_dependencies(${name} guest-driver suite_guests)
target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
set(test_labels driver)
