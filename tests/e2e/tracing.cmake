# The tracers greeter_server's environment chooses, against the test agents (on port 0).
orvex_e2e(SUITE tracing MODULE test_tracing CASES JaegerTest InstanaTest AbsentAgentTest
          BINARIES greeter_server jaeger_test_agent instana_test_agent)
