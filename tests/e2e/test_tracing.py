"""Tracing end to end: greeter_server with the tracer its environment chooses, the spans of its
calls arriving at a test agent of each kind (jaeger_test_agent, instana_test_agent), a caller's
trace context continued, and an agent that is absent or broken never failing a call."""

import json
import os
import queue
import signal
import subprocess
import threading
import time
import unittest

import grpc

from greeter_util import TIMEOUT, GreeterProc, channel, fail_request, hello_request, raw, sanitizer_report

JAEGER_AGENT = os.environ.get("JAEGER_TEST_AGENT_BIN", "jaeger_test_agent")
INSTANA_AGENT = os.environ.get("INSTANA_TEST_AGENT_BIN", "instana_test_agent")
HELLO_SPAN = "/greeter.Greeter/Hello rpc-server"


class Agent:
    """A test agent process: its first line, then one JSON object per span, read as they come."""

    def __init__(self, *argv):
        self.p = subprocess.Popen(list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.first = self.p.stdout.readline().strip()
        if not self.first:
            raise AssertionError(f"{argv[0]} printed nothing: {self.p.stderr.read()}")
        self.spans = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.p.stdout:
            self.spans.put(json.loads(line))

    def wait_span(self, match, timeout=TIMEOUT):
        """The first span for which match(span) holds; spans that do not match are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching span arrived")
            try:
                span = self.spans.get(timeout=left)
            except queue.Empty:
                continue
            if match(span):
                return span

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(timeout=TIMEOUT)
        self.p.stdout.close()
        self.p.stderr.close()


class TracedServer:
    def __init__(self, test, env):
        self.test = test
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            self.server = GreeterProc("--address", "127.0.0.1:0", "--log-level", "error")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        try:
            self.channel = channel(self.server.wait_address())
        except BaseException:
            self.server.kill()
            raise

    def hello(self, name, metadata=()):
        return self.channel.unary_unary("/greeter.Greeter/Hello", request_serializer=raw,
                                        response_deserializer=raw)(hello_request(name), metadata=metadata,
                                                                   timeout=TIMEOUT)

    def stop(self):
        self.channel.close()
        self.server.signal(signal.SIGTERM)
        self.test.assertEqual(self.server.finish(), 0, self.server.err)
        self.test.assertEqual(sanitizer_report(self.server.out + self.server.err), [])


JAEGER_ENV = {"JAEGER_AGENT_HOST": "127.0.0.1", "APP_NAME": "greeter-e2e"}
CALLER_TRACE, CALLER_SPAN = "5e1f0c2a9b3d4e6f", "1a2b3c4d5e6f7081"


class JaegerTest(unittest.TestCase):
    def setUp(self):
        self.agent = Agent(JAEGER_AGENT)
        udp = dict(kv.split("=") for kv in self.agent.first.split())["udp"]
        self.server = TracedServer(self, dict(JAEGER_ENV, JAEGER_AGENT_PORT=udp))

    def tearDown(self):
        self.server.stop()
        self.agent.stop()

    def test_server_span_reaches_the_agent_and_continues_the_callers_trace(self):
        self.server.hello("a", metadata=[("uber-trace-id", f"{CALLER_TRACE}:{CALLER_SPAN}:0:1")])
        span = self.agent.wait_span(lambda s: s["operation"] == HELLO_SPAN)
        self.assertEqual(span["service"], "greeter-e2e")
        self.assertEqual(span["trace_id"], CALLER_TRACE)
        self.assertEqual(span["parent_id"], CALLER_SPAN)
        # The endpoint label is a log record of the span.
        self.assertIn({"endpoint": "/greeter.Greeter/Hello"}, span["logs"])

        # A failed call: the error tag and an error record.
        with self.assertRaises(grpc.RpcError):
            self.server.channel.unary_unary("/greeter.Greeter/Fail", request_serializer=raw,
                                            response_deserializer=raw)(fail_request(500, "boom"), timeout=TIMEOUT)
        span = self.agent.wait_span(lambda s: s["operation"] == "/greeter.Greeter/Fail rpc-server")
        self.assertIn(span["tags"].get("error"), (True, "true"), span)
        self.assertTrue(any("error" in record for record in span["logs"]), span)

        # Without a caller's context, and with a malformed one: a new trace, the call served.
        for header in ([], [("uber-trace-id", "zz:not-a-trace")], [("uber-trace-id", "0:0:0:1")]):
            with self.subTest(header=header):
                self.assertEqual(self.server.hello("b", metadata=header), b"\n\x07Hello b")
                span = self.agent.wait_span(lambda s: s["operation"] == HELLO_SPAN)
                self.assertNotEqual(span["trace_id"], CALLER_TRACE)
                self.assertIn(span["parent_id"], ("0", "0000000000000000", ""))


class InstanaTest(unittest.TestCase):
    def setUp(self):
        self.agent = Agent(INSTANA_AGENT)
        self.server = TracedServer(self, {"INSTANA_AGENT_HOST": "127.0.0.1", "INSTANA_AGENT_PORT": self.agent.first,
                                          "APP_NAME": "greeter-e2e"})

    def tearDown(self):
        self.server.stop()
        self.agent.stop()

    def test_server_span_reaches_the_agent_and_continues_the_callers_trace(self):
        self.server.hello("a", metadata=[("x-instana-t", CALLER_TRACE), ("x-instana-s", CALLER_SPAN),
                                         ("x-instana-l", "1")])
        span = self.agent.wait_span(lambda s: s.get("name") == HELLO_SPAN)
        self.assertEqual(span["type"], "ENTRY")
        self.assertEqual(span["traceId"], CALLER_TRACE)
        self.assertEqual(span["parentId"], CALLER_SPAN)
        self.assertEqual(span["data"].get("service"), "greeter-e2e")

        self.server.hello("b", metadata=[("x-instana-t", "not hex"), ("x-instana-s", CALLER_SPAN)])
        span = self.agent.wait_span(lambda s: s.get("name") == HELLO_SPAN)
        self.assertNotEqual(span["traceId"], CALLER_TRACE)
        self.assertNotIn("parentId", span)


class AbsentAgentTest(unittest.TestCase):
    """Agents that are not there or do not answer: every call is served, and the stop is prompt."""

    def test_calls_are_served(self):
        # A UDP port nobody reads, and an Instana agent that never answers.
        hang = Agent(INSTANA_AGENT, "--hang")
        try:
            for env in ({**JAEGER_ENV, "JAEGER_AGENT_PORT": "9"},
                        {"INSTANA_AGENT_HOST": "127.0.0.1", "INSTANA_AGENT_PORT": hang.first},
                        {"INSTANA_AGENT_HOST": "127.0.0.1", "INSTANA_AGENT_PORT": "9"}):
                with self.subTest(env=env):
                    server = TracedServer(self, env)
                    try:
                        for i in range(200):
                            self.assertEqual(server.hello("c"), b"\n\x07Hello c")
                    finally:
                        server.stop()
        finally:
            hang.stop()


if __name__ == "__main__":
    unittest.main()
