# greeter_server --broker and greeter_events against a nats-server of the test's own (JetStream,
# a temporary store, a free port), with restarts and a killed member.
orvex_e2e(SUITE nats MODULE test_nats CASES GroupTest DownAtStartTest KilledMemberTest
          BINARIES greeter_server greeter_events)
