include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quorvix_driver EXPORT quorvix_driverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvix ${PROJECT_BINARY_DIR}/generated/include/quorvix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QUORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvix_driver)
install(EXPORT quorvix_driverTargets NAMESPACE quorvix:: DESTINATION ${QUORVIX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvix_driverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvix_driverConfig.cmake INSTALL_DESTINATION ${QUORVIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvix_driverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvix_driverConfig.cmake ${PROJECT_BINARY_DIR}/quorvix_driverConfigVersion.cmake
  DESTINATION ${QUORVIX_CMAKE_DIR})
