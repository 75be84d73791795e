# Service discovery through Debian's etcd: greeter_servers register, greeter_client finds them,
# and the faults (etcd down, away past the TTL, SIGKILL, SIGTERM, bad records). One etcd for the
# class, on free ports.
if(EXISTS /usr/bin/etcd)
  orvex_e2e(SUITE etcd MODULE test_etcd CASES DiscoveryTest BINARIES greeter_server greeter_client)
endif()
