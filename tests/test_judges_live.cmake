# The live cases run the built guests (and twin-host, a tool: without it libcell skips).
add_dependencies(${name} suite_guests)
if(TARGET twin-host)
  add_dependencies(${name} twin-host)
endif()
