# Installs every framework library with its headers and a CMake package config, so that an
# application can find_package(orvex CONFIG REQUIRED) and link orvex::orvex, which brings every
# framework library, or single libraries as orvex::<name>. The framework's root package library
# (orvex::orvex inside this build) is installed as orvex::framework. The package also defines
# orvex_generate_proto (cmake/orvex_proto.cmake) and installs the protoc plugin that it runs,
# bin/protoc-gen-orvex, imported as orvex::protoc-gen-orvex. Tests, examples, benchmarks and
# test-only libraries are not installed (orvex_test_only).
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

# What an application links: every installed library.
add_library(orvex_package INTERFACE)
target_link_libraries(orvex_package INTERFACE ${ORVEX_INSTALL_TARGETS})
set_target_properties(orvex_package PROPERTIES EXPORT_NAME orvex)
add_library(orvex::all ALIAS orvex_package)
set_target_properties(orvex_orvex PROPERTIES EXPORT_NAME framework)

install(TARGETS ${ORVEX_INSTALL_TARGETS} orvex_package
  EXPORT orvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION include)
# The plugin of orvex_generate_proto, run by the applications' builds; it links nothing that an
# application needs to find.
install(TARGETS protoc-gen-orvex EXPORT orvexTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT orvexTargets NAMESPACE orvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)

# One find_dependency per outside package the installed libraries link, found from their link
# lists, so that a module that starts using a library needs no change here.
set(orvex_dep_calls "")
set(orvex_dep_seen "")
foreach(target ${ORVEX_INSTALL_TARGETS})
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT libs)
    continue()
  endif()
  string(REGEX MATCHALL "[A-Za-z0-9_.+-]+::" namespaces "${libs}")
  foreach(ns ${namespaces})
    string(REGEX REPLACE "::$" "" ns ${ns})
    if(ns STREQUAL "orvex" OR ns STREQUAL "Threads")  # Threads: always found first
      continue()
    endif()
    if(ns STREQUAL "protobuf")
      set(call "find_dependency(Protobuf)")
    elseif(ns STREQUAL "CURL")
      set(call "find_dependency(CURL)")
    elseif(ns STREQUAL "Boost")
      set(call "find_dependency(Boost)")
    elseif(ns STREQUAL "thrift")
      set(call "find_dependency(Thrift CONFIG)")
    elseif(ns STREQUAL "c-ares")  # c-ares::cares comes with gRPC's package
      set(call "find_dependency(gRPC CONFIG)")
    else()  # fmt, nlohmann_json, gRPC, prometheus-cpp, civetweb, spdlog, OpenTracing, ...
      set(call "find_dependency(${ns} CONFIG)")
    endif()
    if(NOT call IN_LIST orvex_dep_seen)
      list(APPEND orvex_dep_seen "${call}")
      string(APPEND orvex_dep_calls "${call}\n")
    endif()
  endforeach()
endforeach()
set(ORVEX_FIND_DEPENDENCIES "${orvex_dep_calls}")

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvexConfig.cmake ${PROJECT_BINARY_DIR}/orvexConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/orvex_proto.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvex)
