# What one peer may take from greeter_server's dispatch: memory through repeated header keys,
# the calls' records through rapid reset, threads under a task limit. On port 0.
orvex_e2e(SUITE dispatch_limits MODULE test_dispatch_limits BINARIES greeter_server
          CASES RapidResetTest.test_streams_opened_and_reset_at_once)
