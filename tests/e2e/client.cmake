# The framework's gRPC client through greeter_client, against greeter_server and a grpcio server
# of the test's own (all on port 0).
orvex_e2e(SUITE client MODULE test_client CASES GreeterServerTest ForeignServerTest
          BINARIES greeter_server greeter_client)
