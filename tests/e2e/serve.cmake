# The one-call Serve through greeter_server (binds port 0 only).
orvex_e2e(SUITE serve MODULE test_serve CASES ServeTest BINARIES greeter_server)
