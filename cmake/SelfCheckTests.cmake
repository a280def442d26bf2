# Writes the ctest file of a check-runner executable's named checks (see
# vorn_self_check_tests): one test per name its --list prints.
#   -DEXECUTABLE=<path> -DOUTPUT=<file> -DDEFAULT_TIMEOUT=<seconds>
#   -DTIMEOUTS=<full name>=<seconds>|...
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EXECUTABLE} --list
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --list failed (${status}): ${errors}")
endif()
string(REPLACE "|" ";" timeouts "${TIMEOUTS}")
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" names "${listing}")
set(content "")
set(known "")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  set(timeout ${DEFAULT_TIMEOUT})
  foreach(entry IN LISTS timeouts)
    if(entry MATCHES "^(.*)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL name)
      set(timeout ${CMAKE_MATCH_2})
    endif()
  endforeach()
  list(APPEND known ${name})
  string(APPEND content
    "add_test([=[selfcheck.${name}]=] [=[${EXECUTABLE}]=] [=[${name}]=] --exact --test-threads 1)\n"
    "set_tests_properties([=[selfcheck.${name}]=] PROPERTIES TIMEOUT ${timeout} LABELS integration)\n")
endforeach()
# A timeout for a name the table does not have is a leftover: say so.
foreach(entry IN LISTS timeouts)
  if(entry MATCHES "^(.*)=[0-9]+$" AND NOT CMAKE_MATCH_1 IN_LIST known)
    message(FATAL_ERROR "a self-check timeout names ${CMAKE_MATCH_1}, which ${EXECUTABLE} --list does not print")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${content}")
