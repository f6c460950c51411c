# The command-line tests run the built guest-driver, and know the version it prints.
include(${CMAKE_CURRENT_LIST_DIR}/driver-binary.cmake)
if(TARGET guest-driver)
  target_compile_definitions(${name} PRIVATE DRIVER_VERSION="$<TARGET_PROPERTY:guest-driver,DRIVER_VERSION>")
else()
  target_compile_definitions(${name} PRIVATE DRIVER_VERSION="")
endif()
set(test_labels driver)
