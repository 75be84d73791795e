# Health checking and server reflection of greeter_server, with Debian's grpcio as the caller and
# the protocols' stubs compiled at run time (python3-grpc-tools). On port 0.
orvex_e2e(SUITE health MODULE test_health CASES ServedTest StopTest BINARIES greeter_server)
