# What an operator sees of greeter_server: metrics over HTTP (checked with promtool) and the log.
# On port 0.
if(TARGET greeter_server)
  foreach(case MetricsTest LogTest)
    add_test(NAME e2e_observability_${case}
      COMMAND ${ORVEX_PYTHON} -m unittest -v test_observability.${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_observability_${case} PROPERTIES
      ENVIRONMENT "GREETER_SERVER_BIN=$<TARGET_FILE:greeter_server>;PYTHONDONTWRITEBYTECODE=1"
      LABELS "e2e"
      TIMEOUT 600)
  endforeach()
endif()
