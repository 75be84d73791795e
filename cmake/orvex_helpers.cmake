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
  # One label per target (a list would be split into separate arguments here).
  set(label unit)
  if(A_LABELS)
    set(label ${A_LABELS})
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()

# orvex_fuzz_target(NAME errors_parse_fuzz SRCS parse_fuzz.cc DEPS orvex::errors CORPUS corpus/)
# The sources define LLVMFuzzerTestOneInput. With clang (-DCMAKE_CXX_COMPILER=clang++) this
# also builds NAME as a libFuzzer binary; in every build NAME_corpus feeds each file of CORPUS
# to the target once, as an ordinary ctest case.
function(orvex_fuzz_target)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SRCS;DEPS" ${ARGN})
  if(NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME}_corpus ${A_SRCS} ${PROJECT_SOURCE_DIR}/cmake/fuzz_corpus_main.cc)
  target_link_libraries(${A_NAME}_corpus PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME}_corpus PRIVATE ${ORVEX_WARNINGS})
  add_test(NAME ${A_NAME}_corpus
    COMMAND ${A_NAME}_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  set_tests_properties(${A_NAME}_corpus PROPERTIES LABELS fuzz)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${A_NAME} ${A_SRCS})
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
