"""End-to-end tests of service discovery through etcd: real greeter_servers register in Debian's
etcd (started by the test on free ports), greeter_client finds them there and spreads its calls,
and the faults: etcd down at the start, etcd away for longer than the TTL (and back with its data
gone), an instance killed with SIGKILL, SIGTERM deregistering first, a bad record in etcd."""

import signal
import time
import unittest

from etcd_util import Etcd
from greeter_util import GreeterProc
from harness_util import sanitizer_report
from test_client import run_client, run_client_errors

PREFIX = "/orvex/registry/voduz/greeter/"
TTL_MS, INTERVAL_MS = 2000, 500


def start_server(url, *extra):
    s = GreeterProc("--address", "127.0.0.1:0", "--registry", url, "--register-ttl", str(TTL_MS),
                    "--register-interval", str(INTERVAL_MS), *extra)
    try:
        s.address = s.wait_address()
        line = s.wait_line("node greeter-", stream="err")
        s.node = line[line.index("node greeter-") + len("node "):].split('"')[0].split()[0]
        s.key = PREFIX + s.node
    except BaseException:
        s.kill()
        raise
    return s


def requests(server):
    return sum(1 for l in server.err if "msg=request " in l and "Greeter/Hello" in l)


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = Etcd()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.remove()

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        if self.etcd.p.poll() is not None:
            self.etcd.start()
        self.etcd.ctl("del", "--prefix", "/orvex/")

    def server(self, *extra):
        s = start_server(self.etcd.url, *extra)
        self.servers.append(s)
        return s

    def stop(self, s):
        s.signal(signal.SIGTERM)
        self.assertEqual(s.finish(), 0, s.err)
        self.assertEqual(sanitizer_report(s.err), [])

    def call(self, n=1, name="bob", url=None):
        return run_client("--registry", url or self.etcd.url, "--service", "greeter", "--calls", str(n),
                          "--method", "Hello", name)

    def test_calls_spread_over_the_instances(self):
        a, b = self.server(), self.server()
        self.etcd.wait_keys([a.key, b.key])
        rc, out = self.call(30)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("Hello: Hello bob"), 30)
        a.wait_line("msg=request ", stream="err")
        b.wait_line("msg=request ", stream="err")
        time.sleep(0.2)  # the last access lines reach the pipes
        self.assertEqual((requests(a), requests(b)), (15, 15))
        # No instance: one readable UNAVAILABLE record.
        self.stop(a)
        self.stop(b)
        rc, out, err = run_client_errors("--registry", self.etcd.url, "--service", "greeter", "--calls", "1",
                                         "--method", "Hello", "bob")
        self.assertEqual((rc, out), (1, []))
        self.assertEqual(err, ["error: id=di.reror.uziror code=503 status=Service Unavailable "
                               "detail=service greeter: route not found"])  # on standard error

    def test_sigterm_deregisters_first(self):
        a = self.server()
        self.etcd.wait_keys([a.key])
        a.signal(signal.SIGTERM)
        self.assertEqual(a.finish(), 0, a.err)
        self.assertEqual(self.etcd.keys(PREFIX), [])  # deleted, not left to the TTL
        dereg = next(i for i, l in enumerate(a.err) if "Deregistering node: " + a.node in l)
        stopping = next(i for i, l in enumerate(a.err) if "stoppping [service]" in l)
        self.assertLess(stopping, dereg)
        self.assertEqual(sanitizer_report(a.err), [])

    def test_sigkill_record_gone_within_ttl(self):
        a, b = self.server(), self.server()
        self.etcd.wait_keys([a.key, b.key])
        a.kill()
        # Calls go on at once: the instance that is gone is retried at the other.
        rc, out = self.call(4)
        self.assertEqual(rc, 0, out)
        took = self.etcd.wait_keys([b.key], timeout=TTL_MS / 1000 + 3)
        self.assertLess(took, TTL_MS / 1000 + 2)
        rc, out = self.call(4)
        self.assertEqual(rc, 0, out)
        self.stop(b)

    def test_etcd_down_at_start_then_up(self):
        self.etcd.kill()
        a = GreeterProc("--address", "127.0.0.1:0", "--registry", self.etcd.url, "--register-ttl", str(TTL_MS),
                        "--register-interval", str(INTERVAL_MS))
        self.servers.append(a)
        a.address = a.wait_address(timeout=30)  # it serves anyway
        line = a.wait_line("node greeter-", stream="err")
        node = line[line.index("node greeter-") + len("node "):].split('"')[0].split()[0]
        rc, out = run_client("--address", a.address, "--calls", "1", "--method", "Hello", "x")
        self.assertEqual(rc, 0, out)
        self.etcd.start()
        self.etcd.wait_keys([PREFIX + node], timeout=10)
        self.stop(a)

    def test_etcd_away_longer_than_ttl(self):
        a = self.server()
        self.etcd.wait_keys([a.key])
        self.etcd.kill()
        time.sleep(TTL_MS / 1000 + 1)  # the scenario: etcd away for longer than the TTL
        # Back without its data (a cluster made anew): the lease is gone with the record; the
        # server's next refresh grants a new one and writes the record again.
        self.etcd.start(wipe=True)
        took = self.etcd.wait_keys([a.key], timeout=10)
        self.assertLess(took, 5)
        a.wait_line("registering again", stream="err")
        rc, out = self.call(2)
        self.assertEqual(rc, 0, out)
        self.stop(a)

    def test_bad_record_is_skipped(self):
        a = self.server()
        self.etcd.wait_keys([a.key])
        self.etcd.ctl("put", PREFIX + "garbage", "{not json")
        self.etcd.ctl("put", PREFIX + "nodeless", '{"name":"greeter","nodes":[]}')
        rc, out = self.call(4)
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.count("Hello: Hello bob"), 4)
        self.stop(a)


if __name__ == "__main__":
    unittest.main()
