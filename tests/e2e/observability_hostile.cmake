# greeter_server's metrics endpoint against slow and idle HTTP peers, and its log against a
# hostile HTTP/2 peer (python3-h2) whose headers carry line breaks. On port 0.
orvex_e2e(SUITE observability_hostile MODULE test_observability_hostile
          CASES ScrapeStopTest IdleScrapeTest LogIntegrityTest BINARIES greeter_server)
