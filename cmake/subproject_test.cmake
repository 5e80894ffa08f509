# Configures, builds and runs cmake/subproject, a consumer that adds this
# source tree with add_subdirectory, in a fresh folder.
# Run as cmake -DSOURCE= -DWORK_DIR= -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER= -P this file.
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE}/cmake/subproject -B ${WORK_DIR} -G ${GENERATOR} -DVELQUIST_SOURCE=${SOURCE}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR} -j 4)
run(${WORK_DIR}/subproject)
if(NOT last_output MATCHES "^found at every level, thresholds 140..240, ceiling 2047\n$")
  message(FATAL_ERROR "the consumer says: ${last_output}")
endif()
message(STATUS "${last_output}")
