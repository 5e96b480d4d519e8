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

# The same for pkg-config (a Makefile's or Meson's application), beside the
# CMake package. Its public headers include libusb's and nlohmann-json's.
file(RELATIVE_PATH QUORVIX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUORVIX_PC_TO_PREFIX "${QUORVIX_PC_TO_PREFIX}")
file(RELATIVE_PATH QUORVIX_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QUORVIX_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvix_driver.pc.in ${PROJECT_BINARY_DIR}/quorvix_driver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvix_driver.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The udev rule that gives the supported cameras' device nodes to their user,
# for an administrator to copy into /etc/udev/rules.d (never installed there by
# the kit itself). Discovery names it where it refuses a camera for access,
# found from the library's own folder.
set(QUORVIX_UDEV_RULE_DIR ${CMAKE_INSTALL_DATADIR}/quorvix_driver/udev)
set(QUORVIX_UDEV_RULE 70-quorvix-cameras.rules)
install(FILES ${PROJECT_SOURCE_DIR}/udev/${QUORVIX_UDEV_RULE} DESTINATION ${QUORVIX_UDEV_RULE_DIR})
file(RELATIVE_PATH _rule_from_library ${CMAKE_INSTALL_FULL_LIBDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/quorvix_driver/udev/${QUORVIX_UDEV_RULE})
target_compile_definitions(quorvix_driver PRIVATE QUORVIX_UDEV_RULE_FROM_LIBRARY="${_rule_from_library}"
                                                  QUORVIX_UDEV_RULE_IN_PREFIX="${QUORVIX_UDEV_RULE_DIR}/${QUORVIX_UDEV_RULE}")
