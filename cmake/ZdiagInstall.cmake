# Install rules, the CMake package config and the pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zdiag zdiag_static
  EXPORT zdiagTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The debug-help provider goes beside libzdiag.so, where the library looks for it.
install(TARGETS zdiag_imagehlp LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zdiag.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZDIAG_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zdiag)
install(EXPORT zdiagTargets
  NAMESPACE zdiag::
  DESTINATION ${ZDIAG_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/zdiagConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zdiagConfig.cmake
  INSTALL_DESTINATION ${ZDIAG_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zdiagConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zdiagConfig.cmake
  ${PROJECT_BINARY_DIR}/zdiagConfigVersion.cmake
  DESTINATION ${ZDIAG_CMAKE_DIR})

file(RELATIVE_PATH ZDIAG_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc zdiag zdiag-static)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
