# The framework's gRPC client through greeter_client, against greeter_server and a grpcio server
# of the test's own (all on port 0).
if(TARGET greeter_client AND TARGET greeter_server)
  foreach(case GreeterServerTest ForeignServerTest)
    add_test(NAME e2e_client_${case}
      COMMAND ${ORVEX_PYTHON} -m unittest -v test_client.${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_client_${case} PROPERTIES
      ENVIRONMENT "GREETER_SERVER_BIN=$<TARGET_FILE:greeter_server>;GREETER_CLIENT_BIN=$<TARGET_FILE:greeter_client>;PYTHONDONTWRITEBYTECODE=1"
      LABELS "e2e"
      TIMEOUT 600)
  endforeach()
endif()
