# What one peer may take from greeter_server's dispatch: memory through repeated header keys,
# the calls' records through rapid reset, threads under a task limit. On port 0.
orvex_e2e(SUITE dispatch_limits MODULE test_dispatch_limits BINARIES greeter_server
          CASES RapidResetTest.test_streams_opened_and_reset_at_once)
orvex_e2e(SUITE dispatch_limits MODULE test_dispatch_limits BINARIES greeter_server
          CASES RepeatedKeyTest.test_repeated_key_is_refused_cheaply)
orvex_e2e(SUITE dispatch_limits MODULE test_dispatch_limits BINARIES greeter_server
          CASES ThreadLimitTest.test_executor_bound_refuses_and_serves)
# Under RLIMIT_NPROC, which counts every thread of the user (nobody, when the tests run as
# root): one at a time, so that each sees only its own server's threads.
orvex_e2e(SUITE dispatch_limits MODULE test_dispatch_limits BINARIES greeter_server
          CASES ThreadLimitTest.test_task_limit_refuses_without_abort
                ThreadLimitTest.test_default_bound_fits_the_task_limit
          RESOURCE_LOCK task_limit_user)
