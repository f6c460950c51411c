set(test_labels criu)

# Every guest through three dump/restore cycles, judged against the known failures.
if(TARGET guest-driver)
  add_test(NAME driver.criu.all
    COMMAND guest-driver run --all --checkpointer criu --cycles 3 -j 8
      --expect ${CMAKE_SOURCE_DIR}/tests/expected-verdicts/criu.txt
      --results-page ${CMAKE_BINARY_DIR}/criu-results.md)
  set_tests_properties(driver.criu.all PROPERTIES LABELS criu SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
