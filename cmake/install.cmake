# Installation: the two shared libraries, their headers, the program, the
# Python binding, a CMake package (find_package(velquist): targets
# velquist::velquist and velquist::velquist_enrol) and pkg-config files
# (velquist, velquist-enrol).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELQUIST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velquist)
set(VELQUIST_PYTHON_DIR ${CMAKE_INSTALL_LIBDIR}/python3/site-packages)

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
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/velquist DESTINATION ${VELQUIST_PYTHON_DIR}
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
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

# pkg-config files; paths relative to the prefix the files are installed under.
foreach(pc velquist velquist-enrol)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# A C program built against the installed tree, once with the CMake package
# and once with pkg-config, then run.
# The consumer is built without sanitizer flags, so it runs in the plain builds only.
if(VELQUIST_BUILD_TESTS AND NOT VELQUIST_SANITIZE)
  add_test(NAME InstalledTreeBuildsAConsumer
    COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
            -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
            -DC_COMPILER=${CMAKE_C_COMPILER}
            -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/install_test.cmake)
  set_tests_properties(InstalledTreeBuildsAConsumer PROPERTIES TIMEOUT 300)
endif()
