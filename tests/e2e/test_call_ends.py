"""Every call of greeter_server, whatever ends it, writes one access line and counts once in the
metrics; calls to paths the caller invents share one metrics label, so no caller grows the
series, and the access line keeps the path cut to a bounded length."""

import re
import unittest

import grpc

from greeter_util import TIMEOUT, hello_request, raw
from test_observability import Served, labels_of, scrape

REGISTERED = {"/greeter.Greeter/Hello", "/greeter.Greeter/Fail", "/greeter.Greeter/Watch"}


def request_series(text):
    """The endpoint label values of the server_request_* sample lines, and their number."""
    samples = [l for l in text.splitlines() if l and not l.startswith("#") and "server_request_" in l]
    return {labels_of(l).get("voduz_endpoint", "") for l in samples}, len(samples)


def total_calls(text):
    return sum(float(l.rsplit(" ", 1)[1]) for l in text.splitlines()
               if l and not l.startswith("#") and "server_request_total{" in l)


class CallEndsTest(unittest.TestCase):
    def call(self, served, path, body):
        try:
            served.channel.unary_unary(path, request_serializer=raw, response_deserializer=raw)(body, timeout=TIMEOUT)
            return grpc.StatusCode.OK
        except grpc.RpcError as err:
            return err.code()

    def test_every_end_logged_once_and_invented_paths_share_one_label(self):
        s = Served(self)
        long_path = "/greeter.Greeter/" + "x" * 6000
        try:
            calls = [("/greeter.Greeter/Hello", hello_request("a"), grpc.StatusCode.OK),
                     ("/greeter.Greeter/Hello", b"\xff\xff\xff", grpc.StatusCode.INTERNAL),  # undecodable
                     ("/greeter.Greeter/Nope", hello_request("a"), grpc.StatusCode.UNIMPLEMENTED),
                     ("/no.Such/Hello", hello_request("a"), grpc.StatusCode.UNIMPLEMENTED),
                     ("/other.pkg.Greeter/Hello", hello_request("a"), grpc.StatusCode.OK),  # generic route
                     (long_path, hello_request("a"), grpc.StatusCode.UNIMPLEMENTED)]
            calls += [(f"/invented.S{i}/M{i}", hello_request("a"), grpc.StatusCode.UNIMPLEMENTED) for i in range(150)]
            calls += [(f"/greeter.Greeter/M{i}", hello_request("a"), grpc.StatusCode.UNIMPLEMENTED) for i in range(150)]
            calls += [(f"/p{i}.Greeter/Hello", hello_request("a"), grpc.StatusCode.OK) for i in range(50)]
            for path, body, want in calls:
                self.assertEqual(self.call(s, path, body), want, path[:80])
            _, text = scrape(s.metrics)
        finally:
            s.stop()
        endpoints, count = request_series(text)
        self.assertLessEqual(endpoints, REGISTERED | {"unknown"}, sorted(e[:80] for e in endpoints))
        self.assertIn("unknown", endpoints)
        # Latency summary and histogram, in flight and totals of three labels and a few codes.
        self.assertLess(count, 200, text[:2000])
        self.assertEqual(total_calls(text), len(calls))
        access = [l for l in s.server.err if " msg=request " in l]
        self.assertEqual(len(access), len(calls), "\n".join(a[:200] for a in access[:20]))
        codes = [re.search(r"\bcode=(\w+)", l).group(1) for l in access]
        self.assertEqual(sorted(codes), sorted(c[2].name for c in calls))
        long_line = [l for l in access if "/greeter.Greeter/xxxx" in l]
        self.assertEqual(len(long_line), 1)
        self.assertLess(len(long_line[0]), 1000)


if __name__ == "__main__":
    unittest.main()
