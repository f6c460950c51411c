# The short soak runs the built guest-driver; built without the tools it skips.
if(TARGET guest-driver)
  add_dependencies(${name} guest-driver suite_guests)
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="$<TARGET_FILE:guest-driver>")
else()
  target_compile_definitions(${name} PRIVATE DRIVER_BINARY="")
endif()
set(test_labels driver)

# A short soak of every looping guest, side by side: nothing may grow in half a minute.
if(TARGET guest-driver)
  add_test(NAME driver.soak.all COMMAND guest-driver run --all --soak 0.5 -j 18)
  set_tests_properties(driver.soak.all PROPERTIES LABELS soak TIMEOUT 600)
endif()
