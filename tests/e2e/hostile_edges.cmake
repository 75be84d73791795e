# greeter_server at the edges of its resources (descriptors, idle connections, the library's
# memory quota and compression) against raw peers, and greeter_client against a stalled stream.
orvex_e2e(SUITE hostile_edges MODULE test_hostile_edges
          CASES DescriptorTest IdleConnectionTest LibraryBoundsTest StalledStreamTest
          BINARIES greeter_server greeter_client)
