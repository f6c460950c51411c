# The adversary checkpointers run the built guest-driver over every guest, with the
# command templates' scripts from tests/adversaries and the known criu failures.
find_package(nlohmann_json REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
include(${CMAKE_CURRENT_LIST_DIR}/driver-binary.cmake)
target_compile_definitions(${name} PRIVATE
  ADVERSARIES_DIR="${CMAKE_CURRENT_LIST_DIR}/adversaries"
  EXPECTED_VERDICTS_DIR="${CMAKE_CURRENT_LIST_DIR}/expected-verdicts")
# Each row runs every guest, most of them more than once over: minutes, not seconds.
set(test_labels adversaries)
set(test_timeout 600)
