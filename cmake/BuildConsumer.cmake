# cmake -DSOURCE_DIR=... -DPREFIX=... -DWORK_DIR=... -DCXX=... -DBUILD_TYPE=...
#       -DCXX_FLAGS=... -DCXX_FLAGS_CONFIG=... -DLINKER_FLAGS=... -P BuildConsumer.cmake
# Configures, builds and runs examples/consumer against the vorn package
# installed in PREFIX, and checks what it prints. When the package holds
# vornc, the consumer also reads the schedule that the installed
# `vornc encoder --emit schedule` writes, with vorn::json, and lowers it.
file(REMOVE_RECURSE ${WORK_DIR})
string(TOUPPER "${BUILD_TYPE}" config)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("configuring the consumer"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR} -G Ninja
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_CXX_FLAGS_${config}=${CXX_FLAGS_CONFIG}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
string(FIND "${out}" "vorn 0.2.0 from ${PREFIX}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the consumer did not find vorn 0.2.0 in ${PREFIX}:\n${out}")
endif()

run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR})
set(expected "gemm 256 x 256 x 256 (row block 13): 18 phases, 1472 tile programs, 26496 steps\n")
set(vornc ${PREFIX}/bin/vornc)
if(EXISTS ${vornc})
  set(schedule ${WORK_DIR}/encoder-schedule.json)
  run("writing a schedule with the installed vornc" ${vornc} encoder --emit schedule -o ${schedule})
  run("running the consumer" ${WORK_DIR}/consumer ${schedule})
  string(APPEND expected
    "schedule read: 17 phases on 64 tiles, 2 exchange phases, 64 tile programs, 1088 steps\n")
else()
  message(STATUS "no vornc in ${PREFIX} (a build without the tools): the consumer plans only")
  run("running the consumer" ${WORK_DIR}/consumer)
endif()
message(STATUS "consumer: ${out}")
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the consumer printed\n${out}instead of\n${expected}")
endif()
