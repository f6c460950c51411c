# The driver's tests run the built guest-driver, which runs the built guests and hosts.
find_package(nlohmann_json REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
include(${CMAKE_CURRENT_LIST_DIR}/driver-binary.cmake)
