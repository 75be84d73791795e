# What an operator sees of greeter_server: metrics over HTTP (checked with promtool) and the log.
# On port 0.
orvex_e2e(SUITE observability MODULE test_observability CASES MetricsTest LogTest BINARIES greeter_server)
