# Installs the build into a fresh prefix under WORK_DIR, builds the consumer
# against it with find_package and with pkg-config, and runs both builds;
# checks that the program, both packages and the binding give one version
# and the licence, that a C program on the store's library runs, that the
# installed binding imports (and opens a store), and that installed
# into a virtual environment's prefix it imports there with no PYTHONPATH.
# Run as cmake -DBUILD_DIR= -DWORK_DIR= -DCONSUMER_DIR= -DC_COMPILER= -DLIBDIR= -DPYTHON_OVERRIDE= -DPYTHON=
#   -DVERSION= -DLICENSE= -DDOCDIR= -P this file.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/python_dir.cmake)
velquist_python_folder("${PYTHON}" ${prefix} "${PYTHON_OVERRIDE}" ${LIBDIR} PYTHON_DIR python_note)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/velquist.h include/velquist_enrol.h include/velquist_gallery.h bin/velquist ${LIBDIR}/libvelquist.so
          ${LIBDIR}/libvelquist_enrol.so ${LIBDIR}/libvelquist_gallery.so ${LIBDIR}/cmake/velquist/velquistConfig.cmake
          ${LIBDIR}/pkgconfig/velquist.pc ${PYTHON_DIR}/velquist/__init__.py ${PYTHON_DIR}/velquist/_installed.py
          ${PYTHON_DIR}/velquist/store_schema.sql
          ${DOCDIR}/LICENSE)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# With the CMake package.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
if(NOT last_output MATCHES "found velquist ${VERSION}, licence ${LICENSE}\n")
  message(FATAL_ERROR "the CMake package does not give version ${VERSION} and licence ${LICENSE}:\n${last_output}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
message(STATUS "find_package consumer: ${last_output}")

# With pkg-config.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  foreach(pc velquist velquist-enrol)
    run(${PKG_CONFIG} --modversion ${pc})
    if(NOT last_output STREQUAL "${VERSION}\n")
      message(FATAL_ERROR "${pc}.pc gives version ${last_output}, not ${VERSION}")
    endif()
    file(STRINGS ${prefix}/${LIBDIR}/pkgconfig/${pc}.pc pc_license REGEX "^License: ")
    if(NOT pc_license STREQUAL "License: ${LICENSE}")
      message(FATAL_ERROR "${pc}.pc has no \"License: ${LICENSE}\" line")
    endif()
  endforeach()
  run(${PKG_CONFIG} --cflags --libs velquist-enrol)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/consumer_pc)
  run(${WORK_DIR}/consumer_pc)
  message(STATUS "pkg-config consumer: ${last_output}")
else()
  message(STATUS "pkg-config not found: only the CMake package was tried")
endif()

# A C program on the store's library, with its header alone.
run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror -pedantic ${CONSUMER_DIR}/gallery_consumer.c -I${prefix}/include
    -L${prefix}/${LIBDIR} -lvelquist_gallery -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/gallery_consumer)
run(${WORK_DIR}/gallery_consumer ${WORK_DIR}/consumer.db)
if(NOT last_output STREQUAL "created 1, id 1, read back 1, sound 1\n")
  message(FATAL_ERROR "the store's library from C says: ${last_output}")
endif()
message(STATUS "store library consumer: ${last_output}")

# The installed program runs from its own folder and tells its version.
run(${prefix}/bin/velquist --help)
run(${prefix}/bin/velquist --version)
if(NOT last_output STREQUAL "velquist ${VERSION}\n")
  message(FATAL_ERROR "velquist --version says ${last_output}, not velquist ${VERSION}")
endif()

# The installed binding finds the installed libraries by itself, and the
# folder it went to for the target interpreter's own prefix is one that
# interpreter searches.
if(PYTHON)
  set(ENV{PYTHONPATH} ${prefix}/${PYTHON_DIR})
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  unset(ENV{VELQUIST_LIBRARY})
  unset(ENV{VELQUIST_ENROL_LIBRARY})
  unset(ENV{VELQUIST_LIBRARY_DIR})
  unset(ENV{VELQUIST_GALLERY_LIBRARY})
  # (No semicolons in the code: run() takes its arguments as a list.)
  run(${PYTHON} -c "import velquist\nr = velquist.record_from_minutiae([(10 * j, 7 * j, 3 * j, 1) for j in range(2, 10)])\nprint(velquist.search(r, [r], 0).positions, velquist.version(), velquist.__version__, velquist.LIBRARIES.get('velquist_enrol'))")
  if(NOT last_output STREQUAL "[0] ${VERSION} ${VERSION} ${prefix}/${LIBDIR}/libvelquist_enrol.so\n")
    message(FATAL_ERROR "the installed binding says: ${last_output}")
  endif()
  # The store's library too, for a Store and the cluster's workers.
  run(${PYTHON} -c "import os, velquist\np = os.path.join('${WORK_DIR}', 'installed.db')\nwith velquist.Store(p) as s:\n    print(s.add([bytes(512)], [b'n\\xff']), s.names(), s.dedupe_state().kind, s.check().sound, velquist.LIBRARIES.get('velquist_gallery'))")
  if(NOT last_output STREQUAL "[1] ['n\\udcff'] None True ${prefix}/${LIBDIR}/libvelquist_gallery.so\n")
    message(FATAL_ERROR "the installed binding's store says: ${last_output}")
  endif()
  unset(ENV{PYTHONPATH})
  run(${PYTHON} -E -c "import sys\nprint(sys.prefix)")
  string(STRIP "${last_output}" own_prefix)
  run(${PYTHON} -E ${CMAKE_CURRENT_LIST_DIR}/python_site_dir.py ${own_prefix})
  if(NOT last_output MATCHES "\nsearched\n$")
    message(FATAL_ERROR "for its own prefix ${own_prefix}, ${PYTHON} is given a folder it does not search: ${last_output}")
  endif()

  # Installed into the prefix of a virtual environment, the binding is where
  # that environment's interpreter looks: it imports with nothing set.
  execute_process(COMMAND ${PYTHON} -m venv --without-pip ${WORK_DIR}/venv RESULT_VARIABLE no_venv
    OUTPUT_QUIET ERROR_QUIET)
  if(no_venv OR PYTHON_OVERRIDE)
    message(STATUS "no virtual environment (or VELQUIST_PYTHON_DIR is set): the install into one is not tried")
  else()
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/venv)
    string(FIND "${last_output}" "Python binding: ${WORK_DIR}/venv/" said)
    if(said LESS 0)
      message(FATAL_ERROR "the install into ${WORK_DIR}/venv does not say where the binding went:\n${last_output}")
    endif()
    find_program(venv_python NAMES python3 python PATHS ${WORK_DIR}/venv/bin NO_DEFAULT_PATH)
    run(${CMAKE_COMMAND} -E chdir ${WORK_DIR} ${venv_python} -c
        "import velquist\nprint(velquist.version(), velquist.LIBRARIES.get('velquist'))")
    if(NOT last_output STREQUAL "${VERSION} ${WORK_DIR}/venv/${LIBDIR}/libvelquist.so\n")
      message(FATAL_ERROR "the binding installed into a virtual environment says: ${last_output}")
    endif()
  endif()
endif()
