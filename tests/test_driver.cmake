# The driver's tests run the built guest-driver, which runs the built guests and hosts.
# Built without the tools (SUITE_BUILD_TOOLS=OFF), they skip.
find_package(nlohmann_json REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
if(TARGET guest-driver)
  add_dependencies(${name} guest-driver suite_guests)
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
else()
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="")
endif()
set(test_labels driver)
