# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPREFIX=... -P InstallForTest.cmake
# Installs the build into a fresh PREFIX and fails when an installed CMake
# file names the source or build tree.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install into ${PREFIX} failed (${status})")
endif()

file(GLOB_RECURSE installed_cmake_files ${PREFIX}/*.cmake)
if(NOT installed_cmake_files)
  message(FATAL_ERROR "no CMake package files under ${PREFIX}")
endif()
foreach(file IN LISTS installed_cmake_files)
  file(READ ${file} text)
  foreach(tree IN ITEMS ${SOURCE_DIR} ${BUILD_DIR})
    string(FIND "${text}" "${tree}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names the tree ${tree}")
    endif()
  endforeach()
endforeach()
list(LENGTH installed_cmake_files count)
message(STATUS "installed into ${PREFIX}; ${count} CMake files name no build or source path")
