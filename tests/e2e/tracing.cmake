# The tracers greeter_server's environment chooses, against the test agents (on port 0).
if(TARGET greeter_server AND TARGET jaeger_test_agent AND TARGET instana_test_agent)
  foreach(case JaegerTest InstanaTest AbsentAgentTest)
    add_test(NAME e2e_tracing_${case}
      COMMAND ${ORVEX_PYTHON} -m unittest -v test_tracing.${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_tracing_${case} PROPERTIES
      ENVIRONMENT "GREETER_SERVER_BIN=$<TARGET_FILE:greeter_server>;JAEGER_TEST_AGENT_BIN=$<TARGET_FILE:jaeger_test_agent>;INSTANA_TEST_AGENT_BIN=$<TARGET_FILE:instana_test_agent>;PYTHONDONTWRITEBYTECODE=1"
      LABELS "e2e"
      TIMEOUT 600)
  endforeach()
endif()
