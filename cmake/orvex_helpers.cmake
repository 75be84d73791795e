# One helper per target kind, so that a folder's CMakeLists reads as a list of its targets.
#
#   orvex_cc_library(NAME server SRCS server.cc HDRS server.h DEPS orvex::base)
#     -> target orvex_server, alias orvex::server, exported and installed.
#   orvex_cc_test(NAME server_test SRCS server_test.cc DEPS orvex::server)
#     -> a GoogleTest binary registered with ctest.

include(CMakeParseArguments)

set(ORVEX_INSTALL_TARGETS "" CACHE INTERNAL "")

function(orvex_cc_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;HDRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target orvex_${A_NAME})
  if(A_SRCS)
    add_library(${target} ${A_SRCS})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:include>)
    target_compile_options(${target} PRIVATE ${ORVEX_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:include>)
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${A_NAME})
  add_library(orvex::${A_NAME} ALIAS ${target})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(h ${A_HDRS})
    install(FILES ${h} DESTINATION include/${rel})
  endforeach()
  set(ORVEX_INSTALL_TARGETS ${ORVEX_INSTALL_TARGETS} ${target} CACHE INTERNAL "")
endfunction()

function(orvex_cc_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${A_NAME} PRIVATE ${ORVEX_WARNINGS})
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${A_LABELS}")
endfunction()
