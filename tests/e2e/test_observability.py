"""What an operator of greeter_server sees: metrics scraped over HTTP and checked with promtool,
and the log on standard error (one access line per call, the handler's own lines, the request id
on each)."""

import json
import re
import signal
import subprocess
import unittest
import urllib.error
import urllib.request

import grpc

from greeter_util import BINARY, TIMEOUT, GreeterProc, channel, fail_request, hello_request, raw, sanitizer_report

# The lint findings that follow from the metric families' fixed names and types (counters are
# exposed as gauges, no help text, the latency summary in microseconds). Anything else promtool
# says, and any parse error, fails.
KNOWN_LINT = ("no help text", 'non-counter metrics should not have "_total" suffix',
              'use base unit "seconds" instead of "microseconds"')
DEFAULT_BUCKETS = ["0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"]
PROCESS_FAMILIES = ["process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                    "process_virtual_memory_bytes", "process_resident_memory_bytes",
                    "process_start_time_seconds"]


def scrape(address, path="/metrics"):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://{address}{path}", timeout=TIMEOUT) as reply:
        return reply.headers.get("Content-Type"), reply.read().decode()


def labels_of(line):
    return dict(re.findall(r'(\w+)="([^"]*)"', line[line.index("{"):line.index("}") + 1])) if "{" in line else {}


class Served:
    """greeter_server with a metrics endpoint, on free ports, stopped with SIGTERM."""

    def __init__(self, test, *args):
        self.test = test
        self.server = GreeterProc("--address", "127.0.0.1:0", "--metrics-address", "127.0.0.1:0", *args)
        try:
            self.address = self.server.wait_address()
            self.metrics = self.server.wait_line("metrics on ")[len("metrics on "):]
        except BaseException:
            self.server.kill()
            raise
        self.channel = channel(self.address)

    def hello(self, name, **kw):
        return self.channel.unary_unary("/greeter.Greeter/Hello", request_serializer=raw,
                                        response_deserializer=raw)(hello_request(name), timeout=TIMEOUT, **kw)

    def stop(self):
        self.channel.close()
        self.server.signal(signal.SIGTERM)
        rc = self.server.finish()
        self.test.assertEqual(rc, 0, self.server.err)
        self.test.assertEqual(sanitizer_report(self.server.out + self.server.err), [])


class MetricsTest(unittest.TestCase):
    def test_scrape_after_one_call(self):
        s = Served(self)
        try:
            self.assertTrue(s.server.out[0].startswith("listening on "), s.server.out)
            s.hello("ops")
            content_type, text = scrape(s.metrics)
            self.assertTrue(content_type.startswith("text/plain; version=0.0.4"), content_type)

            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertIn(check.returncode, (0, 3), check.stderr)  # 3: lint findings only
            for finding in filter(None, (check.stdout + check.stderr).splitlines()):
                self.assertTrue(any(k in finding for k in KNOWN_LINT), f"promtool: {finding}\n{text}")

            lines = text.splitlines()
            total = [l for l in lines if l.startswith("voduz_server_request_total{")]
            self.assertTrue(total, text)
            hello = [l for l in total if labels_of(l).get("voduz_endpoint") == "/greeter.Greeter/Hello"]
            self.assertEqual(len(hello), 1, total)
            self.assertEqual(set(labels_of(hello[0])), {"voduz_code", "voduz_endpoint", "voduz_status", "voduz_type"})
            self.assertEqual(labels_of(hello[0])["voduz_status"], "success")
            self.assertEqual(hello[0].rsplit(" ", 1)[1], "1")

            self.assertIn("# TYPE voduz_server_request_duration_seconds histogram", lines)
            buckets = [labels_of(l)["le"] for l in lines
                       if l.startswith("voduz_server_request_duration_seconds_bucket{")
                       and labels_of(l).get("voduz_endpoint") == "/greeter.Greeter/Hello"]
            self.assertEqual(buckets, DEFAULT_BUCKETS)
            for family in PROCESS_FAMILIES:
                self.assertTrue(any(l.startswith(family + " ") for l in lines), f"{family} missing:\n{text}")

            with self.assertRaises(urllib.error.HTTPError) as err:
                scrape(s.metrics, "/other")
            self.assertEqual(err.exception.code, 404)
        finally:
            s.stop()

    def test_nothing_served_without_the_flag(self):
        server = GreeterProc("--address", "127.0.0.1:0")
        try:
            server.wait_address()
            self.assertFalse(any(l.startswith("metrics on ") for l in server.out))
        finally:
            server.signal(signal.SIGTERM)
            self.assertEqual(server.finish(), 0, server.err)


class LogTest(unittest.TestCase):
    def access_lines(self, server):
        return [l for l in server.err if " msg=request " in l]

    def test_access_line_and_handler_line_carry_the_request_id(self):
        s = Served(self)
        try:
            s.hello("secret-name", metadata=[("x-request-id", "req-42")])
            s.hello("other")
            with self.assertRaises(grpc.RpcError):
                s.channel.unary_unary("/greeter.Greeter/Fail", request_serializer=raw, response_deserializer=raw)(
                    fail_request(404, "no such greeting"), timeout=TIMEOUT)
        finally:
            s.stop()
        access = self.access_lines(s.server)
        self.assertEqual(len(access), 3, s.server.err)
        self.assertIn("method=/greeter.Greeter/Fail", access[2])
        self.assertIn("code=NOT_FOUND", access[2])
        first = access[0]
        for part in ("level=info", "method=/greeter.Greeter/Hello", "code=OK", "x-request-id=req-42"):
            self.assertIn(part, first)
        self.assertRegex(first, r"latency=[0-9.]+(ns|µs|us|ms|s)\b")
        self.assertRegex(access[1], r"x-request-id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
        handler = [l for l in s.server.err if "greeting a name" in l]
        self.assertEqual(len(handler), 2, s.server.err)
        self.assertIn("x-request-id=req-42", handler[0])
        self.assertFalse(any("secret-name" in l for l in s.server.err), "a request body was logged")

    def test_level_filters_lines(self):
        s = Served(self, "--log-level", "warn")
        try:
            s.hello("quiet")
        finally:
            s.stop()
        self.assertEqual(self.access_lines(s.server), [], s.server.err)
        self.assertFalse(any("level=info" in l for l in s.server.err), s.server.err)

    def test_json_lines(self):
        s = Served(self, "--log-format", "json")
        try:
            s.hello("j", metadata=[("x-request-id", "req-json")])
        finally:
            s.stop()
        records = [json.loads(l) for l in s.server.err if l.startswith("{")]
        access = [r for r in records if r.get("msg") == "request"]
        self.assertEqual(len(access), 1, s.server.err)
        self.assertEqual(access[0]["x-request-id"], "req-json")
        self.assertEqual(access[0]["code"], "OK")

    def test_bad_flags(self):
        for args in (["--log-level", "loud"], ["--log-format", "xml"], ["--metrics-address", "nonsense"]):
            with self.subTest(args=args):
                p = subprocess.run([BINARY, "--address", "127.0.0.1:0", *args],
                                   capture_output=True, text=True, timeout=TIMEOUT)
                self.assertNotEqual(p.returncode, 0, p.stderr)
                self.assertEqual(sanitizer_report(p.stdout.splitlines() + p.stderr.splitlines()), [])


if __name__ == "__main__":
    unittest.main()
