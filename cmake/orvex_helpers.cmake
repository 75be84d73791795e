# One helper per target kind, so that a folder's CMakeLists reads as a list of its targets.
#
#   orvex_cc_library(NAME server SRCS server.cc HDRS server.h DEPS orvex::base)
#     -> target orvex_server, alias orvex::server, exported and installed.
#   orvex_cc_test(NAME server_test SRCS server_test.cc DEPS orvex::server)
#     -> a GoogleTest binary registered with ctest.

include(CMakeParseArguments)

set(ORVEX_INSTALL_TARGETS "" CACHE INTERNAL "")

# Test-only libraries are never installed: those named for tests (logger_testing, *_testproto,
# *_testagent), those built from testing/ or testdata/ folders, and everything defined under
# examples/, bench/, tests/ and test_server/.
function(orvex_test_only name srcs out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(result FALSE)
  if(name MATCHES "test" OR rel MATCHES "^(examples|bench|tests|test_server)(/|$)"
     OR "${srcs}" MATCHES "(^|/|;)(testing|testdata)/")
    set(result TRUE)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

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
  orvex_test_only(${A_NAME} "${A_SRCS};${A_HDRS}" test_only)
  if(test_only)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(h ${A_HDRS})
    install(FILES ${h} DESTINATION include/${rel})
  endforeach()
  set(ORVEX_INSTALL_TARGETS ${ORVEX_INSTALL_TARGETS} ${target} CACHE INTERNAL "")
endfunction()

# Every test compiles against one precompiled header of the heavy third-party headers they share
# (GoogleTest, GoogleMock, the JSON library and the standard library), built once.
set(ORVEX_TEST_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <any> <atomic> <chrono> <condition_variable> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <vector>)

# Flags every test and the header share; -pthread (which some dependencies add and others do
# not) must match for the header to be used.
set(ORVEX_TEST_FLAGS -pthread)
# In sanitizer builds the tests' own code is compiled without optimisation (a third of the compile
# time); the code under test keeps the build's level, and the sanitizers check both alike.
if(ORVEX_SANITIZE)
  list(APPEND ORVEX_TEST_FLAGS -O0)
endif()

function(orvex_test_pch_target)
  if(TARGET orvex_test_pch OR NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  # An executable, so that the header is compiled with the tests' code-generation flags (-fPIE).
  file(WRITE ${PROJECT_BINARY_DIR}/orvex_test_pch.cc "int main() { return 0; }\n")
  add_executable(orvex_test_pch ${PROJECT_BINARY_DIR}/orvex_test_pch.cc)
  target_link_libraries(orvex_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
                        fmt::fmt)
  target_compile_options(orvex_test_pch PRIVATE ${ORVEX_WARNINGS} ${ORVEX_TEST_FLAGS})
  target_precompile_headers(orvex_test_pch PRIVATE ${ORVEX_TEST_PCH_HEADERS})
endfunction()

function(orvex_cc_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT ORVEX_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main fmt::fmt)
  target_compile_options(${A_NAME} PRIVATE ${ORVEX_WARNINGS} ${ORVEX_TEST_FLAGS})
  orvex_test_pch_target()
  target_precompile_headers(${A_NAME} REUSE_FROM orvex_test_pch)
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
