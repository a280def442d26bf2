# The installed vorn package: vornConfig.cmake, its version file and the
# exported targets (each library joins with vorn_export_library), and the
# tests that install this build into a fresh prefix and use it from there.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${VORN_CMAKE_INSTALL_DIR})
configure_package_config_file(cmake/vornConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_CMAKE_INSTALL_DIR})
# Before 1.0 a minor version may break the interface: 0.2 accepts 0.2.x only.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${VORN_CMAKE_INSTALL_DIR})

# vorn_sanitizer_runtime(<test>)
# A sanitizer build's Python module can only be loaded into the (plain)
# interpreter with the AddressSanitizer runtime preloaded, and with the C++
# runtime preloaded too, so that the sanitizer finds the real __cxa_throw
# behind its interceptor. The interpreter's own allocations at exit are not
# leaks of ours.
function(vorn_sanitizer_runtime test)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}" MATCHES "-fsanitize=[a-z,]*address")
    return()
  endif()
  set(preload "")
  foreach(runtime libasan.so libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND preload "${preload_separator}${path}")
    set(preload_separator ":")
  endforeach()
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "LD_PRELOAD=${preload}" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endfunction()

if(VORN_BUILD_TESTS)
  set(VORN_TEST_PREFIX ${CMAKE_BINARY_DIR}/test-install)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  add_test(NAME package.install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DPREFIX=${VORN_TEST_PREFIX} -P ${CMAKE_SOURCE_DIR}/cmake/InstallForTest.cmake)
  vorn_scaled_timeout(install_timeout 30)
  set_tests_properties(package.install PROPERTIES FIXTURES_SETUP vorn_installed LABELS install TIMEOUT ${install_timeout})
  # The consumer is built with this build's compiler and flags, so that a
  # sanitizer build's consumer links the sanitizer runtimes it needs.
  add_test(NAME package.consumer
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DPREFIX=${VORN_TEST_PREFIX}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/test-consumer -DCXX=${CMAKE_CXX_COMPILER}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE} "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
      "-DCXX_FLAGS_CONFIG=${CMAKE_CXX_FLAGS_${config}}" "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      -P ${CMAKE_SOURCE_DIR}/cmake/BuildConsumer.cmake)
  # About 15 s, most of it configuring and compiling the consumer.
  vorn_scaled_timeout(consumer_timeout 90)
  set_tests_properties(package.consumer PROPERTIES FIXTURES_REQUIRED vorn_installed TIMEOUT ${consumer_timeout}
    LABELS install COST 15)
endif()
