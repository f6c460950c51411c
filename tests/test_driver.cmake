# The driver's tests run the built guest-driver, which runs the built guests and hosts.
add_dependencies(${name} guest-driver suite_guests twin-host)
if(TARGET ckpt-host)
  add_dependencies(${name} ckpt-host)
endif()
find_package(nlohmann_json REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
set(test_labels driver)
