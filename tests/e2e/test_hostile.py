"""End-to-end tests as a hostile peer and a careless application: a raw HTTP/2 peer (h2) sends
headers a well-behaved client would refuse to send, extreme "timeout" values and calls that never
send their request; faulty_server's handlers throw and set headers gRPC cannot send. After each,
the server still serves, and it stops within its graceful timeout."""

import json
import re
import signal
import time
import unittest

import grpc

from greeter_util import BINARY as GREETER_BINARY
from greeter_util import (FAULTY_BINARY, SERVICE, TIMEOUT, GreeterProc, ServerFixture, channel,
                          fail_request, hello_reply_message, hello_request, raw)
from h2_peer import Peer
from harness_util import sanitizer_report

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
GRACEFUL_TIMEOUT = 5  # seconds: the servers keep the framework's default GracefulTimeout
CANCELLED, UNAVAILABLE = 1, 14                    # gRPC status codes
NO_ERROR, REFUSED_STREAM, CANCEL = 0x0, 0x7, 0x8  # HTTP/2 error codes of a reset stream
FAULTY = "/faulty.Faulty/"


def hello_replies(call):
    return [hello_reply_message(m) for m in call.messages()]


class PeerFixture(ServerFixture):
    """A server for the class, and a check that it is alive and serves a good call."""

    def assert_serving(self):
        self.assertIsNone(self.server.p.poll(), self.server.err)
        if self.binary == FAULTY_BINARY:
            self.assertEqual(self.unary("SetHeader")(hello_request("a=b"), timeout=TIMEOUT), "ok")
        else:
            self.assertEqual(self.hello("after"), "Hello after")


class RequestIdTest(PeerFixture, unittest.TestCase):
    def test_unsendable_request_id(self):
        cases = [
            ("tab", b"a\tb"),
            ("DEL", b"a\x7fb"),
            ("byte 0x80", b"a\x80b"),
            ("1 MiB of legal bytes", b"x" * (1 << 20)),
        ]
        for label, value in cases:
            for method, want in (("Hello", ["Hello id"]), ("Watch", [f"Hello id {i}" for i in (1, 2, 3)])):
                with self.subTest(label, method=method):
                    with Peer(self.address) as peer:
                        sid = peer.open(self.service + method, [(b"x-request-id", value)],
                                        hello_request("id"))
                        call = peer.wait(sid, timeout=TIMEOUT)
                        self.assertIsNone(peer.error, "the server's reply is not valid HTTP/2")
                        if call.status == 0:
                            # Served: under a fresh id, never the one sent.
                            self.assertRegex(call.header("x-request-id") or "", UUID4)
                            self.assertEqual(hello_replies(call), want)
                        else:
                            # Refused cleanly: a gRPC status, a stream reset or a GOAWAY.
                            self.assertTrue(call.status is not None or call.reset is not None
                                            or peer.goaway is not None,
                                            f"the call ended without a status; err={self.server.err[-3:]}")
                    self.assert_serving()


class TimeoutHeaderTest(PeerFixture, unittest.TestCase):
    def test_extreme_timeout(self):
        # INT64_MAX and UINT64_MAX are valid values: the deadline saturates; past 2^64-1 the
        # text does not parse and is ignored.
        for value in (b"9223372036854775807", b"9223372036854775808", b"18446744073709551615",
                      b"18446744073709551616"):
            for method, want in (("Hello", ["Hello t"]), ("Watch", [f"Hello t {i}" for i in (1, 2, 3)])):
                with self.subTest(value=value, method=method):
                    with Peer(self.address) as peer:
                        sid = peer.open(self.service + method, [(b"timeout", value)], hello_request("t"))
                        call = peer.wait(sid, timeout=TIMEOUT)
                    self.assertEqual((call.status, call.header("grpc-message")), (0, None))
                    self.assertEqual(hello_replies(call), want)
                    self.assert_serving()


class StopTest(unittest.TestCase):
    """Calls whose peer never sends the request do not hold SIGTERM past GracefulTimeout."""

    def start(self, binary):
        server = GreeterProc("--address", "127.0.0.1:0", binary=binary)
        self.addCleanup(server.kill)
        return server, server.wait_address()

    def sigterm(self, server):
        """SIGTERM; returns when it was sent."""
        server.signal(signal.SIGTERM)
        return time.monotonic()

    def stop_and_check(self, server, stuck, signalled):
        """After SIGTERM at `signalled`: the stuck calls end CANCELLED or UNAVAILABLE (or their
        connection closes), and the process exits 0 within GracefulTimeout + 1 s of the signal."""
        for peer, sid in stuck:
            call = peer.wait(sid, timeout=GRACEFUL_TIMEOUT + 1)
            self.assertIsNone(peer.error)
            if call.status is not None:
                self.assertIn(call.status, (CANCELLED, UNAVAILABLE), call.header("grpc-message"))
            elif call.reset is not None:
                self.assertIn(call.reset, (NO_ERROR, REFUSED_STREAM, CANCEL))
            else:
                self.assertTrue(peer.closed)  # which a client reports as UNAVAILABLE
        left = GRACEFUL_TIMEOUT + 1 - (time.monotonic() - signalled)
        self.assertEqual(server.finish(timeout=max(left, 0.01)), 0, server.err)
        self.assertEqual(sanitizer_report(server.out + server.err), [])

    def test_call_without_request_then_sigterm(self):
        # greeter_server has no slow method: its well-behaved call in flight is one whose
        # request the peer sends only after the signal.
        for method in ("Hello", "Watch"):
            with self.subTest(method=method):
                server, address = self.start(GREETER_BINARY)
                with Peer(address) as hostile, Peer(address) as polite:
                    stuck = hostile.open(SERVICE + method)               # HEADERS only
                    late = polite.open(SERVICE + "Hello", end=False)     # no request yet
                    hostile.sync()
                    polite.sync()
                    signalled = self.sigterm(server)
                    # The request goes out once the stop has begun (the node leaves the registry
                    # first): a call whose headers came before the stop is in flight and served.
                    server.wait_line("Deregistering node", stream="err", timeout=GRACEFUL_TIMEOUT)
                    polite.send(late, hello_request("late"))
                    call = polite.wait(late, timeout=GRACEFUL_TIMEOUT + 1)
                    self.assertEqual((call.status, hello_replies(call)), (0, ["Hello late"]))
                    self.stop_and_check(server, [(hostile, stuck)], signalled)

    def test_slow_call_completes_during_stop(self):
        server, address = self.start(FAULTY_BINARY)
        with Peer(address) as hostile, channel(address) as ch:
            stuck = [hostile.open(FAULTY + "Throw"), hostile.open(FAULTY + "Slow")]
            slow = ch.unary_stream(FAULTY + "Slow", request_serializer=raw,
                                   response_deserializer=hello_reply_message)(
                                       fail_request(1000, ""), timeout=TIMEOUT)
            self.assertEqual(next(slow), "started")  # the handler runs
            hostile.sync()
            signalled = self.sigterm(server)
            # Slow ends with its context's error if the stop cut it short.
            self.assertEqual(list(slow), ["done"])
            self.assertEqual(slow.code(), grpc.StatusCode.OK)
            self.stop_and_check(server, [(hostile, sid) for sid in stuck], signalled)


class ThrowTest(PeerFixture, unittest.TestCase):
    binary = FAULTY_BINARY
    service = FAULTY

    def assert_internal_record(self, err, what):
        self.assertEqual(err.code(), grpc.StatusCode.INTERNAL, err.details())
        record = json.loads(err.details())
        self.assertEqual((record["Code"], record["Status"]), (500, "Internal Server Error"), record)
        if what is not None:
            self.assertIn(what, record["Detail"])

    def test_throwing_handler_or_hook(self):
        hook = (("x-throw-in-hook", "boom in hook"),)
        cases = [
            # method, streaming, request, metadata, what() in the detail, replies before it
            ("Throw", False, fail_request(0, "boom unary"), (), "boom unary", []),
            ("Throw", False, fail_request(7, ""), (), None, []),  # not a std::exception
            ("ThrowStream", True, fail_request(0, "boom stream"), (), "boom stream", []),
            ("ThrowStream", True, fail_request(2, "boom late"), (), "boom late", ["reply 1", "reply 2"]),
            ("SetHeader", False, hello_request("a=b"), hook, "boom in hook", []),
            ("SetHeaderStream", True, hello_request("a=b"), hook, "boom in hook", []),
        ]
        for method, streaming, body, md, what, before in cases:
            with self.subTest(method=method, what=what, before=before):
                replies = []
                with self.assertRaises(grpc.RpcError) as cm:
                    if streaming:
                        for reply in self.stream(method)(body, metadata=md, timeout=TIMEOUT):
                            replies.append(reply)
                    else:
                        self.unary(method)(body, metadata=md, timeout=TIMEOUT)
                self.assert_internal_record(cm.exception, what)
                self.assertEqual(replies, before)
                self.assert_serving()


class HeaderTest(PeerFixture, unittest.TestCase):
    binary = FAULTY_BINARY
    service = FAULTY

    def test_unsendable_outgoing_headers_are_dropped(self):
        cases = [
            # key, value the handler sets, what the caller receives (None: the entry is dropped)
            ("x-fine", "a b~", "a b~"),
            ("x-tab", "a\tb", None),
            ("x-del", "a\x7fb", None),
            ("x-utf8", "\u00e9", None),
            ("x key", "v", None),
            ("x-raw-bin", "\x00\u00e9", b"\x00\xc3\xa9"),  # -bin keys carry any bytes
        ]
        for key, value, want in cases:
            for method in ("SetHeader", "SetHeaderStream"):
                with self.subTest(key=key, method=method):
                    body = hello_request(f"{key}={value}")
                    if method == "SetHeader":
                        reply, call = self.unary(method).with_call(body, timeout=TIMEOUT)
                        replies = [reply]
                    else:
                        call = self.stream(method)(body, timeout=TIMEOUT)
                        replies = list(call)
                    self.assertEqual(replies, ["ok"])
                    headers = dict(call.initial_metadata())
                    self.assertEqual(headers.get("x-ok"), "yes")
                    self.assertEqual(headers.get(key), want)
                    self.assert_serving()


if __name__ == "__main__":
    unittest.main()
