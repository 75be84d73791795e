"""End-to-end tests of greeter_server with Debian's grpcio as a foreign client: calls through the
framework's dispatch of handler objects, error records, request ids, JSON bodies, bad input and
the graceful stop on signals."""

import json
import re
import signal
import socket
import unittest

import grpc

from greeter_util import (SERVICE, TIMEOUT, GreeterProc, ServerFixture, channel, fail_request,
                          hello_reply_message, hello_request, raw)
from harness_util import sanitizer_report

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
MAX_MSG = 4 * 1024 * 1024
JSON_MD = (("x-content-type", "application/json"),)


class CallTest(ServerFixture, unittest.TestCase):
    def test_unary(self):
        self.assertEqual(self.hello("world"), "Hello world")
        self.assertEqual(self.hello(""), "Hello ")

    def test_stream(self):
        replies = list(self.stream("Watch")(hello_request("bob"), timeout=TIMEOUT))
        self.assertEqual(replies, ["Hello bob 1", "Hello bob 2", "Hello bob 3"])

    def test_error_record_maps_to_status(self):
        fail = self.unary("Fail")
        cases = [
            (404, "not here", grpc.StatusCode.NOT_FOUND,
             '{"Id":"greeter","Detail":"not here","Status":"Not Found","Code":404}'),
            (400, "bad", grpc.StatusCode.INVALID_ARGUMENT,
             '{"Id":"greeter","Detail":"bad","Status":"Bad Request","Code":400}'),
            (503, "later", grpc.StatusCode.UNAVAILABLE,
             '{"Id":"greeter","Detail":"later","Status":"Service Unavailable","Code":503}'),
            # The record's JSON text is HTML-safe.
            (404, "a<b", grpc.StatusCode.NOT_FOUND,
             '{"Id":"greeter","Detail":"a\\u003cb","Status":"Not Found","Code":404}'),
            # A code outside the mapping table.
            (499, "odd", grpc.StatusCode.UNKNOWN,
             '{"Id":"greeter","Detail":"odd","Status":"","Code":499}'),
        ]
        for code, detail, want, text in cases:
            with self.subTest(code=code, detail=detail):
                with self.assertRaises(grpc.RpcError) as cm:
                    fail(fail_request(code, detail), timeout=TIMEOUT)
                self.assert_status(cm.exception, want, text)

    def test_request_id(self):
        hello = self.unary("Hello")
        ids = []
        for _ in range(2):
            _, call = hello.with_call(hello_request("id"), timeout=TIMEOUT)
            got = dict(call.initial_metadata()).get("x-request-id", "")
            self.assertRegex(got, UUID4)
            ids.append(got)
        self.assertNotEqual(ids[0], ids[1])

        _, call = hello.with_call(hello_request("id"), metadata=(("x-request-id", "abc"),),
                                  timeout=TIMEOUT)
        self.assertEqual(dict(call.initial_metadata()).get("x-request-id"), "abc")

    def test_unknown_service_and_method(self):
        cases = [
            ("/greeter.Nope/Hello", "unknown service Nope"),
            ("/other.pkg.Nope/Hello", "unknown service Nope"),
            ("/greeter.Greeter/Nope", "unknown service method Greeter.Nope"),
            # Method names are matched as declared.
            ("/greeter.Greeter/hello", "unknown service method Greeter.hello"),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.unary(path)(hello_request("x"), timeout=TIMEOUT)
                self.assert_status(cm.exception, grpc.StatusCode.UNIMPLEMENTED, text)

    def test_json(self):
        hello = self.unary("Hello", deserializer=raw)
        reply = hello(b'{"name":"json"}', metadata=JSON_MD, timeout=TIMEOUT)
        self.assertEqual(json.loads(reply), {"message": "Hello json"})

        watch = self.stream("Watch", deserializer=raw)
        replies = [json.loads(r) for r in watch(b'{"name":"js"}', metadata=JSON_MD, timeout=TIMEOUT)]
        self.assertEqual(replies, [{"message": f"Hello js {i}"} for i in (1, 2, 3)])

        with self.assertRaises(grpc.RpcError) as cm:
            self.unary("Fail")(b'{"code":404,"detail":"json"}', metadata=JSON_MD, timeout=TIMEOUT)
        self.assert_status(cm.exception, grpc.StatusCode.NOT_FOUND,
                           '{"Id":"greeter","Detail":"json","Status":"Not Found","Code":404}')

    def test_timeout_header_that_is_not_a_number_is_ignored(self):
        for value in ("1s", "abc", "-5", "1.5", ""):
            with self.subTest(value=value):
                self.assertEqual(self.hello("t", metadata=(("timeout", value),)), "Hello t")


class BadInputTest(ServerFixture, unittest.TestCase):
    def test_undecodable_body_then_next_call_works(self):
        cases = [
            ("truncated varint", b"\xff", ()),
            ("length past the end", b"\x0a\x05ab", ()),
            ("invalid wire type", b"\x0f", ()),
            ("not JSON", b"{name", JSON_MD),
            ("JSON of the wrong shape", b'{"name":5}', JSON_MD),
        ]
        for label, body, md in cases:
            for method in ("Hello", "Watch"):
                with self.subTest(label, method=method):
                    with self.assertRaises(grpc.RpcError) as cm:
                        if method == "Hello":
                            self.unary(method)(body, metadata=md, timeout=TIMEOUT)
                        else:
                            list(self.stream(method)(body, metadata=md, timeout=TIMEOUT))
                    self.assertNotEqual(cm.exception.code(), grpc.StatusCode.OK)
                    self.assertNotEqual(cm.exception.details(), "")
                    self.assertEqual(self.hello("after"), "Hello after")

    def test_message_over_the_size_limit(self):
        with self.assertRaises(grpc.RpcError) as cm:
            self.hello("x" * MAX_MSG)
        self.assert_status(cm.exception, grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertEqual(self.hello("after"), "Hello after")

    def test_malformed_method_path(self):
        # The client sends these paths as given; the server splits them.
        for path in ("/a/b/c", "/x/", "//Hello", "/greeter.Greeter/"):
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.channel.unary_unary(path, request_serializer=raw,
                                             response_deserializer=raw)(b"", timeout=TIMEOUT)
                self.assert_status(cm.exception, grpc.StatusCode.INVALID_ARGUMENT,
                                   f'malformed method name: "{path}"')
        self.assertEqual(self.hello("after"), "Hello after")


class ProcessTest(unittest.TestCase):
    def run_server(self, *args):
        server = GreeterProc(*args)
        self.addCleanup(server.kill)
        return server

    def assert_clean_exit(self, server, rc=0):
        self.assertEqual(server.finish(), rc, server.err)
        self.assertEqual(sanitizer_report(server.out + server.err), [])

    def test_signal_stops_gracefully(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                server = self.run_server("--address", "127.0.0.1:0")
                address = server.wait_address()
                host, port = address.rsplit(":", 1)
                self.assertEqual(host, "127.0.0.1")
                self.assertGreater(int(port), 0)
                with channel(address) as ch:
                    reply = ch.unary_unary(SERVICE + "Hello", request_serializer=raw,
                                           response_deserializer=hello_reply_message)(
                                               hello_request("sig"), timeout=TIMEOUT)
                self.assertEqual(reply, "Hello sig")
                server.signal(sig)
                self.assert_clean_exit(server)
                self.assertEqual([l for l in server.out if l.startswith("listening on ")],
                                 [f"listening on {address}"])

    def test_default_address(self):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", 50051)) == 0:
                self.skipTest("127.0.0.1:50051 is in use by another program")
        server = self.run_server()
        self.assertEqual(server.wait_address(), "127.0.0.1:50051")
        server.signal(signal.SIGTERM)
        self.assert_clean_exit(server)

    def test_bad_arguments(self):
        for args in (["--address"], ["--port", "1"], ["serve"], ["--address", ""]):
            with self.subTest(args=args):
                server = self.run_server(*args)
                self.assert_clean_exit(server, rc=2)
                self.assertEqual(server.out, [])

    def test_unusable_address_fails(self):
        server = self.run_server("--address", "127.0.0.1:notaport")
        self.assertEqual(server.finish(), 1, server.err)
        self.assertEqual(sanitizer_report(server.out + server.err), [])
        self.assertFalse(any(l.startswith("listening on ") for l in server.out))


if __name__ == "__main__":
    unittest.main()
