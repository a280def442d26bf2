# vorn_project_flags(<target>)
# Gives a target of this project its warnings and float semantics. They stay
# in the build tree: nothing of them reaches a target's installed interface.
function(vorn_project_flags target)
  target_link_libraries(${target} PRIVATE
    $<BUILD_INTERFACE:vorn_warnings> $<BUILD_INTERFACE:vorn_float_semantics>)
endfunction()

# vorn_unit_tests(<name> LIBS <libs...> SOURCES <files...>)
# Builds the given tests/ sources of the calling folder into one GoogleTest
# binary registered with ctest.
function(vorn_unit_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  vorn_project_flags(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
