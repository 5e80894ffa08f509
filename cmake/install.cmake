# Installation: the shared libraries (the search, enrolment, the gallery
# store), their headers, the program, the Python binding, a CMake package (find_package(velquist): targets
# velquist::velquist and velquist::velquist_enrol), pkg-config files
# (velquist, velquist-enrol) and the licence. The version everywhere is the
# project's.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELQUIST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velquist)

# The Python binding goes where the target interpreter (the python3 that
# CMake finds, or -DPython3_EXECUTABLE=...) looks for packages under the
# prefix; that interpreter is asked when installing, for the prefix installed
# to, and now for CMAKE_INSTALL_PREFIX to say where that would be.
# VELQUIST_PYTHON_DIR overrides it.
set(VELQUIST_PYTHON_DIR "" CACHE STRING
  "Folder of the Python binding relative to the prefix (empty: ask the target interpreter)")
find_package(Python3 3.8 COMPONENTS Interpreter QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/python_dir.cmake)
set(velquist_python "")
if(Python3_Interpreter_FOUND)
  set(velquist_python ${Python3_EXECUTABLE})
endif()
velquist_python_folder("${velquist_python}" "${CMAKE_INSTALL_PREFIX}" "${VELQUIST_PYTHON_DIR}" ${CMAKE_INSTALL_LIBDIR}
  velquist_python_dir velquist_python_note)
message(STATUS "Python binding: ${CMAKE_INSTALL_PREFIX}/${velquist_python_dir} (${velquist_python_note}; "
               "asked again for the prefix installed to)")

# The binding's version must be the project's.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/velquist/__init__.py velquist_python_version REGEX "^__version__ = ")
if(NOT velquist_python_version STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/velquist/__init__.py has ${velquist_python_version}; the project version is "
                      "${PROJECT_VERSION}: they change together")
endif()

target_include_directories(velquist INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS velquist EXPORT velquistTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/velquist.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET velquist_enrol)
  target_include_directories(velquist_enrol INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS velquist_enrol EXPORT velquistTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/velquist_enrol.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The package and _installed.py, which tells it where the libraries are,
  # relative to itself; the folder is chosen for the prefix installed to.
  install(CODE "
    include(\"${CMAKE_CURRENT_LIST_DIR}/python_dir.cmake\")
    velquist_install_python(\"${velquist_python}\" \"${VELQUIST_PYTHON_DIR}\" \"${CMAKE_INSTALL_LIBDIR}\"
      \"${PROJECT_SOURCE_DIR}/python/velquist\" \"${CMAKE_CURRENT_LIST_DIR}/_installed.py.in\"
      \"${PROJECT_BINARY_DIR}/python\")")
endif()
# The store's library, for the binding's Store and the cluster's workers
# (not in the CMake package's targets: its consumers are the front ends).
if(TARGET velquist_gallery_shared)
  install(TARGETS velquist_gallery_shared
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/velquist_gallery.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(TARGET velquist_cli)
  install(TARGETS velquist_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT velquistTargets NAMESPACE velquist:: DESTINATION ${VELQUIST_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velquistConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velquistConfig.cmake INSTALL_DESTINATION ${VELQUIST_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velquistConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velquistConfig.cmake ${PROJECT_BINARY_DIR}/velquistConfigVersion.cmake
  DESTINATION ${VELQUIST_CMAKE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config files; paths relative to the prefix the files are installed under.
file(RELATIVE_PATH VELQUIST_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc velquist velquist-enrol)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
