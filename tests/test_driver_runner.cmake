# The runner's own tests call it in-process, with guests of the built suite.
if(TARGET driver_core)
  target_link_libraries(${name} PRIVATE driver_core)
else()
  target_compile_definitions(${name} PRIVATE NO_DRIVER)
endif()
set(test_labels driver)
