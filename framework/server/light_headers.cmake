# Run by ctest (cmake -P): fails when one of HEADERS includes, directly or through others, a file
# whose path matches FORBIDDEN: the headers every handler file includes must stay light.
#   -D CXX=compiler -D INCLUDES="dir;dir" -D HEADERS="framework/...h;..." -D FORBIDDEN=regex
#   -D WORK_DIR=scratch directory
foreach(dir ${INCLUDES})
  list(APPEND flags "-I${dir}")
endforeach()
set(failed "")
foreach(header ${HEADERS})
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${WORK_DIR}/light_${name}.cc")
  file(WRITE "${source}" "#include \"${header}\"\n")
  # -H lists every file the header brings in, one per line, on standard error.
  execute_process(COMMAND ${CXX} -std=c++20 ${flags} -H -fsyntax-only "${source}"
                  RESULT_VARIABLE rc ERROR_VARIABLE tree OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${header}: does not compile on its own:\n${tree}")
    continue()
  endif()
  string(REPLACE "\n" ";" lines "${tree}")
  foreach(line ${lines})
    if(line MATCHES "^\\.+ .*(${FORBIDDEN})")
      string(REGEX REPLACE "^\\.+ " "" path "${line}")
      list(APPEND failed "${header} includes ${path}")
      break()
    endif()
  endforeach()
endforeach()
if(failed)
  string(REPLACE ";" "\n" text "${failed}")
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "light: ${HEADERS}")
