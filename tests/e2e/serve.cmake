# The one-call Serve through greeter_server (binds port 0 only).
if(TARGET greeter_server)
  add_test(NAME e2e_serve_ServeTest
    COMMAND ${ORVEX_PYTHON} -m unittest -v test_serve.ServeTest
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_serve_ServeTest PROPERTIES
    ENVIRONMENT "GREETER_SERVER_BIN=$<TARGET_FILE:greeter_server>;PYTHONDONTWRITEBYTECODE=1"
    LABELS "e2e"
    TIMEOUT 600)
endif()
