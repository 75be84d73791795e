# TLS, mutual TLS and bearer tokens through greeter_server and greeter_client, with Debian's
# grpcio as a foreign peer; certificates made by tests/tls/make_certs.sh in a temporary folder.
orvex_e2e(SUITE tls MODULE test_tls CASES MutualTLSTest ServerTLSTest FlagsTest
          BINARIES greeter_server greeter_client)
