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

# vorn_export_library(<target>)
# Installs a library of this project as part of the vorn package: the target
# itself (exported as vorn::<name without its vorn_ prefix>), its public
# headers from <folder>/include, and their place in the installed include
# directory. A new library joins the package with this one call.
function(vorn_export_library target)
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
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
