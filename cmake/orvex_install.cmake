# Installs every framework library with its headers and a CMake package config, so that an
# application can find_package(orvex CONFIG REQUIRED) and link orvex::<name>.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS ${ORVEX_INSTALL_TARGETS}
  EXPORT orvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION include)
install(EXPORT orvexTargets NAMESPACE orvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvexConfig.cmake ${PROJECT_BINARY_DIR}/orvexConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)
