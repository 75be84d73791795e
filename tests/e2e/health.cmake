# Health checking and server reflection of greeter_server, with Debian's grpcio as the caller and
# the protocols' stubs compiled at run time (python3-grpc-tools). On port 0.
if(TARGET greeter_server)
  foreach(case ServedTest StopTest)
    add_test(NAME e2e_health_${case}
      COMMAND ${ORVEX_PYTHON} -m unittest -v test_health.${case}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    set_tests_properties(e2e_health_${case} PROPERTIES
      ENVIRONMENT "GREETER_SERVER_BIN=$<TARGET_FILE:greeter_server>;PYTHONDONTWRITEBYTECODE=1"
      LABELS "e2e"
      TIMEOUT 600)
  endforeach()
endif()
