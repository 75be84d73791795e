# Fails when a source includes <nlohmann/json.hpp> itself instead of framework/codec/json.h.
# The integer checks of json_numbers.h specialise nlohmann's serializer; a translation unit that
# decodes integers without seeing them instantiates nlohmann's plain version under the same
# symbol, and the linker keeps either one for the whole program.
#   cmake -DROOT=<source dir> -P json_include_rule.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed framework/codec/json.h framework/codec/json_numbers.h)
set(offenders "")
foreach(dir framework modules tools examples test_server bench tests)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cc")
  foreach(f IN LISTS sources)
    if(f IN_LIST allowed)
      continue()
    endif()
    file(STRINGS "${ROOT}/${f}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]nlohmann/json\\.hpp[>\"]")
    if(hits)
      list(APPEND offenders "${f}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "include framework/codec/json.h instead of <nlohmann/json.hpp>:\n  ${text}")
endif()
