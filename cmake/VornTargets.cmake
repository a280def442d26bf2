# vorn_project_flags(<target>)
# Gives a target of this project its warnings and float semantics. They stay
# in the build tree: nothing of them reaches a target's installed interface.
function(vorn_project_flags target)
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:vorn_warnings> $<BUILD_INTERFACE:vorn_float_semantics>)
endfunction()

# Precompiled headers for the targets whose translation units all include
# the same heavy third-party headers (CLI11 in vornc, GoogleTest in the
# tests). ccache caches whole translation units and needs settings of its
# own to cache GCC's precompiled headers, so they are left out when a
# compiler launcher is set; -DVORN_PRECOMPILE_HEADERS=OFF leaves them out too.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(vorn_precompile_default OFF)
else()
  set(vorn_precompile_default ON)
endif()
option(VORN_PRECOMPILE_HEADERS "Precompile CLI11 for vornc and GoogleTest for the tests (off with a compiler launcher)"
  ${vorn_precompile_default})

# Unity builds: each target compiles its sources in batches of sixteen, one
# translation unit per batch, so that the standard library, fmt, CLI11 and
# GoogleTest are parsed and their templates instantiated once per batch
# instead of once per file (on two cores a cold build takes 40 % of the
# per-file time). A launcher such as ccache caches per source file and gains
# nothing from batches, so they are left out then; -DVORN_UNITY_BUILD=OFF
# leaves them out too. A source that must compile alone sets
# SKIP_UNITY_BUILD_INCLUSION.
option(VORN_UNITY_BUILD "Compile each target's sources in batches (off with a compiler launcher)"
  ${vorn_precompile_default})
if(VORN_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  endif()
endif()

# vorn_precompile_headers(<target> <header>...)
# Precompiles the given system headers (<...>) for <target> when
# VORN_PRECOMPILE_HEADERS is on.
function(vorn_precompile_headers target)
  if(VORN_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# The tests' precompiled header, built once and reused by every test
# executable of vorn_unit_tests (they share its flags).
function(vorn_test_precompiled_header target)
  if(NOT VORN_PRECOMPILE_HEADERS)
    return()
  endif()
  if(NOT TARGET vorn_test_pch)
    # An executable, as the tests are: they compile position-independent
    # for an executable (-fPIE), and the header must be built the same way.
    add_executable(vorn_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(vorn_test_pch PRIVATE GTest::gtest GTest::gtest_main fmt::fmt)
    vorn_project_flags(vorn_test_pch)
    target_precompile_headers(vorn_test_pch PRIVATE <gtest/gtest.h> <fmt/format.h> <fmt/ranges.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vorn_test_pch)
endfunction()

# How much longer tests take in this build than in the optimised one: the
# sanitizer builds run several times slower, and their timeouts grow with
# them. -DVORN_TEST_TIME_SCALE=N overrides it.
if(NOT DEFINED VORN_TEST_TIME_SCALE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" vorn_config)
  if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorn_config}}" MATCHES "-fsanitize=")
    set(VORN_TEST_TIME_SCALE 4)
  elseif(vorn_config STREQUAL "DEBUG" OR vorn_config STREQUAL "")
    set(VORN_TEST_TIME_SCALE 3)
  else()
    set(VORN_TEST_TIME_SCALE 1)
  endif()
endif()

# vorn_scaled_timeout(<variable> <seconds>)
# Sets <variable> to <seconds> times VORN_TEST_TIME_SCALE.
function(vorn_scaled_timeout variable seconds)
  math(EXPR scaled "${seconds} * ${VORN_TEST_TIME_SCALE}")
  set(${variable} ${scaled} PARENT_SCOPE)
endfunction()

# vorn_unit_tests(<name> LIBS <libs...> SOURCES <files...> [LABEL <label>] [TIMEOUT <seconds>])
# Builds the given tests/ sources of the calling folder into one GoogleTest
# binary registered with ctest, one ctest test per test case. LABEL (`unit`
# unless given; `integration` for tests that plan and run real workloads)
# lets ctest select them (ctest -L unit); TIMEOUT (30 s unless given, scaled
# for slower builds) bounds each case, so that a hang shows quickly.
function(vorn_unit_tests name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS;SOURCES" ${ARGN})
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 30)
  endif()
  vorn_scaled_timeout(timeout ${ARG_TIMEOUT})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  vorn_project_flags(${name})
  vorn_test_precompiled_header(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout})
endfunction()

# vorn_self_check_tests(<executable> DEFAULT_TIMEOUT <seconds> [TIMEOUTS <name> <seconds>...])
# Registers every named check of a check-runner executable as its own ctest
# test, selfcheck.<full name>, running that check alone (<full name>
# --exact). The names are read from the executable's --list after each
# build, so a check added to the table is registered without a change here.
# Each test's timeout is its entry in TIMEOUTS (full names, a little above
# the check's running time in the optimised build), else DEFAULT_TIMEOUT,
# scaled for slower builds. The tests carry the label `integration`.
function(vorn_self_check_tests executable)
  cmake_parse_arguments(ARG "" "DEFAULT_TIMEOUT" "TIMEOUTS" ${ARGN})
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  set(timeouts "")
  set(pending "")
  foreach(item IN LISTS ARG_TIMEOUTS)
    if(pending STREQUAL "")
      set(pending ${item})
    else()
      vorn_scaled_timeout(seconds ${item})
      list(APPEND timeouts "${pending}=${seconds}")
      set(pending "")
    endif()
  endforeach()
  if(NOT pending STREQUAL "")
    message(FATAL_ERROR "vorn_self_check_tests: TIMEOUTS needs a number of seconds after ${pending}")
  endif()
  vorn_scaled_timeout(default_timeout ${ARG_DEFAULT_TIMEOUT})
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${executable}_tests.cmake)
  string(REPLACE ";" "|" timeouts_argument "${timeouts}")
  add_custom_command(TARGET ${executable} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${executable}> -DOUTPUT=${tests_file}
      -DDEFAULT_TIMEOUT=${default_timeout} "-DTIMEOUTS=${timeouts_argument}"
      -P ${PROJECT_SOURCE_DIR}/cmake/SelfCheckTests.cmake
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # Before the first build there is no list: ctest then shows one test that
  # says so, as gtest_discover_tests does.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${executable}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [=[${tests_file}]=])\n"
    "  include([=[${tests_file}]=])\n"
    "else()\n"
    "  add_test(${executable}_NOT_BUILT ${executable}_NOT_BUILT)\n"
    "  set_tests_properties(${executable}_NOT_BUILT PROPERTIES LABELS integration TIMEOUT 10)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vorn_export_library(<target> [NO_HEADERS])
# Installs a library of this project as part of the vorn package: the target
# itself (exported as vorn::<name without its vorn_ prefix>), its public
# headers from <folder>/include, and their place in the installed include
# directory. A new library joins the package with this one call; a second
# library of a folder whose headers the first installs passes NO_HEADERS.
function(vorn_export_library target)
  cmake_parse_arguments(ARG "NO_HEADERS" "" "" ${ARGN})
  string(REGEX REPLACE "^vorn_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT vornTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT ARG_NO_HEADERS)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()
