# The short soak runs the built guest-driver.
include(${CMAKE_CURRENT_LIST_DIR}/driver-binary.cmake)

# A short soak of every looping guest, side by side: nothing may grow in half a minute.
if(TARGET guest-driver)
  add_test(NAME driver.soak.all COMMAND guest-driver run --all --soak 0.5 -j 18)
  set_tests_properties(driver.soak.all PROPERTIES LABELS soak TIMEOUT 600)
endif()
