# Build rules for the deliverables. Every link rule lives here, once:
#  - programs: dynamically linked, no RPATH/RUNPATH, nothing exported of their own;
#  - THREADS programs list the threads library as needed (glibc merged it into libc, so
#    it is named explicitly with as-needed switched off around it);
#  - LIBRARY programs list the suite library by its plain file name, before the threads
#    library, and find it at run time only through the loader's search path;
#  - shared libraries: PIC, no SONAME, no RPATH, only the C library needed, default
#    visibility, no symbolic binding.
# ASSERTS keeps assertions active in every build type, for guests whose behaviour
# includes the standard assertion report. Test builds of a guest (suite_variant) go
# through the same rules, so they link exactly as the guest does.
# `cmake --install` puts every deliverable in SUITE_INSTALL_GUEST_DIR and the helpers a
# run needs (suite_helper_program and suite_helper_library with INSTALL) in
# SUITE_INSTALL_HELPER_DIR, as they are built: the installed files link as the built ones.

set_property(GLOBAL PROPERTY SUITE_DELIVERABLES "")
set_property(GLOBAL PROPERTY SUITE_VARIANTS "")

# Helpers that are not deliverables (interposers, loaders, test builds of a guest) land in
# SUITE_HELPER_DIR; the tests depend on all of them through suite_helpers.
if(NOT TARGET suite_helpers)
  add_custom_target(suite_helpers)
endif()

# Code that runs inside a guest's tree is never built with the sanitizers of a sanitized
# build (SUITE_SANITIZE), whatever the rest of the build has: it is what the checkpointer
# saves and the judges and the ledger look at, and a sanitizer runtime would change that.
# AddressSanitizer maps terabytes of shadow memory and a thread of its own into the
# process (criu would have to dump them; the ledger compares mappings and threads), opens
# descriptors of its own (against RLIMIT_NOFILE guests), installs signal handlers and
# an alternate stack, and must be loaded first (an interposer preloaded into a guest
# could not be); LeakSanitizer's check at exit changes a guest's exit status, and every
# guest loads a C++ runtime with it. The sanitized build checks the code that watches
# the guests, which is where its faults would be. The sanitizer options are taken out of
# the target's own (not countered with -fno-sanitize=all: any -fsanitize on the link line
# makes Debian's g++ link without --as-needed, and the guest would need the C++ runtime).
function(suite_unsanitized target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(REMOVE_ITEM options ${SUITE_SANITIZE_COMPILE_OPTIONS} ${SUITE_SANITIZE_LINK_OPTIONS})
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()

# Code that runs inside a guest's processes (the guests themselves, and the bench's
# programs and interposers) uses the C library and POSIX only: no C++ runtime may reach
# its link or be loaded into the process.
function(suite_plain_code target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  suite_unsanitized(${target})
endfunction()

# HELPER: a test build, put in SUITE_HELPER_DIR and not recorded as a deliverable.
function(_suite_common target)
  cmake_parse_arguments(arg "ASSERTS;HELPER" "" "DEFINE" ${ARGN})
  target_compile_definitions(${target} PRIVATE ${arg_DEFINE})
  suite_plain_code(${target})
  if(arg_ASSERTS)
    target_compile_options(${target} PRIVATE -UNDEBUG)
  endif()
  set(dir ${SUITE_GUEST_DIR})
  if(arg_HELPER)
    set(dir ${SUITE_HELPER_DIR})
  endif()
  set_target_properties(${target} PROPERTIES
    SKIP_BUILD_RPATH ON
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LIBRARY_OUTPUT_DIRECTORY ${dir})
  if(arg_HELPER)
    add_dependencies(suite_helpers ${target})
  else()
    set_property(GLOBAL APPEND PROPERTY SUITE_DELIVERABLES ${target})
    install(TARGETS ${target} DESTINATION ${SUITE_INSTALL_GUEST_DIR})
  endif()
endfunction()

# suite_program(NAME [SOURCE file] [THREADS] [LIBRARY libname] [ASSERTS] [DEFINE defs...]
#               [HELPER])
# HELPER builds a test build into the helper directory instead of a deliverable; use
# suite_variant for a test build of a guest.
function(suite_program name)
  cmake_parse_arguments(arg "THREADS;ASSERTS;HELPER" "SOURCE;LIBRARY" "DEFINE" ${ARGN})
  if(NOT arg_SOURCE)
    set(arg_SOURCE ${name}.cpp)
  endif()
  add_executable(${name} ${arg_SOURCE})
  set(common)
  set(rules)  # what a variant repeats (see suite_variant)
  if(arg_ASSERTS)
    list(APPEND common ASSERTS)
    list(APPEND rules ASSERTS)
  endif()
  if(arg_HELPER)
    list(APPEND common HELPER)
  endif()
  _suite_common(${name} ${common} DEFINE ${arg_DEFINE})
  set(needed)
  if(arg_LIBRARY)
    if(NOT TARGET ${arg_LIBRARY})
      message(FATAL_ERROR "${name} links ${arg_LIBRARY}, which is not defined")
    endif()
    add_dependencies(${name} ${arg_LIBRARY})
    target_link_directories(${name} PRIVATE ${SUITE_GUEST_DIR})
    list(APPEND needed -l:${arg_LIBRARY}.so)
    # The library changing must relink the program.
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${SUITE_GUEST_DIR}/${arg_LIBRARY}.so)
    list(APPEND rules LIBRARY ${arg_LIBRARY})
  endif()
  if(arg_THREADS)
    list(APPEND needed -l:libpthread.so.0)
    list(APPEND rules THREADS)
  endif()
  if(needed)
    target_link_libraries(${name} PRIVATE -Wl,--no-as-needed ${needed} -Wl,--as-needed)
  endif()
  get_filename_component(source ${arg_SOURCE} ABSOLUTE)
  set_property(TARGET ${name} PROPERTY SUITE_PROGRAM_SOURCE ${source})
  set_property(TARGET ${name} PROPERTY SUITE_PROGRAM_RULES ${rules})
  set_property(TARGET ${name} PROPERTY SUITE_PROGRAM_DEFINES ${arg_DEFINE})
endfunction()

# suite_variant(NAME OF guest [DEFINE defs...]): a test build of the program `guest` (one
# that brings a far end within seconds, say) into the helper directory. It is built from
# the guest's source through suite_program with the guest's own rules and definitions, so
# it links exactly as the guest does; DEFINE adds to the guest's definitions.
function(suite_variant name)
  cmake_parse_arguments(arg "" "OF" "DEFINE" ${ARGN})
  if(NOT arg_OF)
    message(FATAL_ERROR "suite_variant(${name}): name the guest it is a build of with OF")
  endif()
  if(NOT TARGET ${arg_OF})
    message(FATAL_ERROR "suite_variant(${name}): ${arg_OF} is not defined")
  endif()
  get_property(source TARGET ${arg_OF} PROPERTY SUITE_PROGRAM_SOURCE)
  if(NOT source)
    message(FATAL_ERROR "suite_variant(${name}): ${arg_OF} is not a program defined by suite_program")
  endif()
  get_property(rules TARGET ${arg_OF} PROPERTY SUITE_PROGRAM_RULES)
  get_property(defines TARGET ${arg_OF} PROPERTY SUITE_PROGRAM_DEFINES)
  suite_program(${name} SOURCE ${source} ${rules} HELPER DEFINE ${defines} ${arg_DEFINE})
  set_property(GLOBAL APPEND PROPERTY SUITE_VARIANTS "${name}=${arg_OF}")
endfunction()

# suite_library(NAME [SOURCE file] [ASSERTS] [DEFINE defs...]); NAME starts with "lib".
function(suite_library name)
  cmake_parse_arguments(arg "ASSERTS" "SOURCE" "DEFINE" ${ARGN})
  if(NOT arg_SOURCE)
    set(arg_SOURCE ${name}.cpp)
  endif()
  add_library(${name} SHARED ${arg_SOURCE})
  set(asserts)
  if(arg_ASSERTS)
    set(asserts ASSERTS)
  endif()
  _suite_common(${name} ${asserts} DEFINE ${arg_DEFINE})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    NO_SONAME ON
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET default)
  # The C library is named by its file: g++ moves a plain -lc to the end of the link line,
  # outside the no-as-needed window, and a library that calls nothing in it would lose it.
  target_link_libraries(${name} PRIVATE -Wl,--no-as-needed -l:libc.so.6 -Wl,--as-needed)
endfunction()

# Writes the names of every deliverable the build defines, for the link-rule test.
function(suite_write_deliverables file)
  get_property(all GLOBAL PROPERTY SUITE_DELIVERABLES)
  list(JOIN all "\n" text)
  file(GENERATE OUTPUT ${file} CONTENT "${text}\n")
endfunction()

# Writes the test builds of guests that suite_variant defines, one "VARIANT=GUEST" a line,
# for the link-rule test.
function(suite_write_variants file)
  get_property(all GLOBAL PROPERTY SUITE_VARIANTS)
  list(JOIN all "\n" text)
  file(GENERATE OUTPUT ${file} CONTENT "${text}\n")
endfunction()

# Other helpers, built with the ordinary rules of the build. INSTALL: one that runs use
# (the guests' init, the hosts, the checkpointer's interface), installed with the suite;
# the tests' own are not.
# suite_helper_program(NAME SOURCES files... [DEFINE defs...] [LIBS libs...] [INSTALL])
function(suite_helper_program name)
  cmake_parse_arguments(arg "INSTALL" "" "SOURCES;DEFINE;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINE})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  set_target_properties(${name} PROPERTIES SKIP_BUILD_RPATH ON RUNTIME_OUTPUT_DIRECTORY ${SUITE_HELPER_DIR})
  suite_unsanitized(${name})
  add_dependencies(suite_helpers ${name})
  if(arg_INSTALL)
    install(TARGETS ${name} DESTINATION ${SUITE_INSTALL_HELPER_DIR})
  endif()
endfunction()

# suite_helper_library(NAME SOURCES files... [DEFINE defs...] [LIBS libs...] [INSTALL]): a
# shared library named NAME.so, such as an LD_PRELOAD interposer.
function(suite_helper_library name)
  cmake_parse_arguments(arg "INSTALL" "" "SOURCES;DEFINE;LIBS" ${ARGN})
  add_library(${name} SHARED ${arg_SOURCES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINE})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" NO_SONAME ON SKIP_BUILD_RPATH ON
    LIBRARY_OUTPUT_DIRECTORY ${SUITE_HELPER_DIR})
  suite_unsanitized(${name})
  add_dependencies(suite_helpers ${name})
  if(arg_INSTALL)
    install(TARGETS ${name} DESTINATION ${SUITE_INSTALL_HELPER_DIR})
  endif()
endfunction()

# The guests, one folder each under guests/, as guests/guests.def lists them (the one list,
# in catalog order): SUITE_GUEST(tickSlow) is guests/tick-slow/. A guest's folder holds its
# source (NAME.cpp), its catalog entry and judge (judge.cpp), its damages of a
# checkpointer's images (damage.py) or why none can be done (no-damage.txt), and, for a
# guest built otherwise than as a plain program of NAME.cpp, its build call
# (CMakeLists.txt).
# suite_guest_folders(VAR): VAR is the guests' folder names, in the order of the list.
function(suite_guest_folders var)
  set(list ${CMAKE_SOURCE_DIR}/guests/guests.def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines REGEX "^SUITE_GUEST\\(")
  set(folders)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^SUITE_GUEST\\(([A-Za-z0-9]+)\\).*" "\\1" id "${line}")
    string(REGEX REPLACE "([A-Z])" "-\\1" folder "${id}")
    string(TOLOWER "${folder}" folder)
    list(APPEND folders ${folder})
  endforeach()
  set(${var} ${folders} PARENT_SCOPE)
endfunction()

# suite_check_guest(FOLDER): fails the configure unless guests/FOLDER holds what every guest
# has: its judge, its build call or its program's source, and either a damage.py that
# registers a damage (a line starting `@damage(` or `damage(`) or a no-damage.txt that says
# why none. Without it the guest would drop out of the damage table
# (scripts/damage-table.sh) unseen.
function(suite_check_guest folder)
  set(dir ${CMAKE_SOURCE_DIR}/guests/${folder})
  set(needed judge.cpp)
  if(NOT EXISTS ${dir}/CMakeLists.txt)
    list(APPEND needed ${folder}.cpp)
  endif()
  foreach(file IN LISTS needed)
    if(NOT EXISTS ${dir}/${file})
      message(FATAL_ERROR "guest ${folder}: guests/${folder}/${file} is missing (see README.md, \"Adding a guest\")")
    endif()
  endforeach()
  set(script ${dir}/damage.py)
  set(reason ${dir}/no-damage.txt)
  if(EXISTS ${script} AND EXISTS ${reason})
    message(FATAL_ERROR "guest ${folder}: guests/${folder} has both damages (damage.py) and a reason "
      "for none (no-damage.txt); keep the one that holds")
  endif()
  set(none "no damage row and no reason for none")
  if(EXISTS ${script})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
    file(STRINGS ${script} rows REGEX "^@?damage\\(")
    if(rows)
      set(none)
    else()
      set(none "guests/${folder}/damage.py registers no damage")
    endif()
  elseif(EXISTS ${reason})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${reason})
    file(READ ${reason} why)
    string(STRIP "${why}" why)
    if(why)
      set(none)
    else()
      set(none "guests/${folder}/no-damage.txt is empty")
    endif()
  endif()
  if(none)
    message(FATAL_ERROR "guest ${folder}: ${none}. Give guests/${folder}/damage.py its damages of a "
      "checkpointer's images (@damage(...), see tools/damage/README.md), or write in "
      "guests/${folder}/no-damage.txt why no image holds its state in a form worth damaging; "
      "else the guest drops out of the damage table")
  endif()
endfunction()
