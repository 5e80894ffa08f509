# Installs the build into a fresh prefix under WORK_DIR, builds the consumer
# against it with find_package and with pkg-config, and runs both builds.
# Run as cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DC_COMPILER= -DLIBDIR= -P this file.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/velquist.h include/velquist_enrol.h bin/velquist ${LIBDIR}/libvelquist.so
          ${LIBDIR}/libvelquist_enrol.so ${LIBDIR}/cmake/velquist/velquistConfig.cmake
          ${LIBDIR}/pkgconfig/velquist.pc ${LIBDIR}/python3/site-packages/velquist/__init__.py)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# With the CMake package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
message(STATUS "find_package consumer: ${last_output}")

# With pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs velquist-enrol)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/consumer_pc)
  run(${WORK_DIR}/consumer_pc)
  message(STATUS "pkg-config consumer: ${last_output}")
else()
  message(STATUS "pkg-config not found: only the CMake package was tried")
endif()

# The installed program runs from its own folder.
run(${prefix}/bin/velquist --help)

# The installed binding finds the installed libraries by itself.
find_program(PYTHON3 python3)
if(PYTHON3)
  set(ENV{PYTHONPATH} ${prefix}/${LIBDIR}/python3/site-packages)
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  unset(ENV{VELQUIST_LIBRARY})
  unset(ENV{VELQUIST_ENROL_LIBRARY})
  unset(ENV{VELQUIST_LIBRARY_DIR})
  run(${PYTHON3} -c "import velquist, sys; r = velquist.record_from_minutiae([(10 * j, 7 * j, 3 * j, 1) for j in range(2, 10)]); sys.exit(velquist.search(r, [r], 0).positions != [0])")
endif()
