# How every call of greeter_server ends up in its access log and metrics, whatever ends it, and
# that no path a caller invents grows the metrics. On port 0.
orvex_e2e(SUITE call_ends MODULE test_call_ends CASES CallEndsTest BINARIES greeter_server)
