# The live cases run the built guests and twin-host.
add_dependencies(${name} suite_guests twin-host)
