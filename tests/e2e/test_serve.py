"""End-to-end tests of the one-call Serve through the real greeter_server, whose main is a few
lines on it: a call in flight when the signal comes completes during the stop, and an address in
use fails with a non-zero exit and the error (SIGINT and SIGTERM themselves:
test_greeter.ProcessTest)."""

import queue
import signal
import socket
import unittest

from greeter_util import SERVICE, TIMEOUT, GreeterProc, channel, hello_reply_message, hello_request, raw
from harness_util import sanitizer_report

SERVING, NOT_SERVING = b"\x08\x01", b"\x08\x02"  # HealthCheckResponse{status: 1 or 2}


class ServeTest(unittest.TestCase):
    def run_server(self, *args):
        server = GreeterProc(*args)
        self.addCleanup(server.kill)
        return server

    def test_call_in_flight_completes_after_the_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                server = self.run_server("--address", "127.0.0.1:0")
                address = server.wait_address()
                requests = queue.Queue()

                def request_stream():
                    # Watch reads one request: the handler waits for it, so the call stays in
                    # flight until the test lets it go.
                    yield requests.get(timeout=TIMEOUT)

                with channel(address) as ch:
                    watch = ch.stream_stream(SERVICE + "Watch", request_serializer=raw,
                                             response_deserializer=hello_reply_message)
                    replies = watch(request_stream(), timeout=TIMEOUT)
                    # One connection carries both calls in order: once Hello is answered, the
                    # server has the Watch call.
                    hello = ch.unary_unary(SERVICE + "Hello", request_serializer=raw,
                                           response_deserializer=hello_reply_message)
                    self.assertEqual(hello(hello_request("first"), timeout=TIMEOUT), "Hello first")
                    # The server's health (grpc.health.v1, written by hand: "" is the whole
                    # server) turns NOT_SERVING once the stop has begun.
                    health = ch.unary_stream("/grpc.health.v1.Health/Watch", request_serializer=raw,
                                             response_deserializer=raw)(b"", timeout=TIMEOUT)
                    self.assertEqual(next(health), SERVING)
                    server.signal(sig)
                    self.assertEqual(next(health), NOT_SERVING)
                    health.cancel()
                    requests.put(hello_request("late"))
                    self.assertEqual(list(replies), ["Hello late 1", "Hello late 2", "Hello late 3"])
                self.assertEqual(server.finish(), 0, server.err)
                self.assertEqual(sanitizer_report(server.out + server.err), [])

    def test_address_in_use_fails_with_the_error(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            address = f"127.0.0.1:{busy.getsockname()[1]}"
            server = self.run_server("--address", address)
            self.assertEqual(server.finish(), 1, server.err)
        self.assertEqual(sanitizer_report(server.out + server.err), [])
        self.assertFalse(any(l.startswith("listening on ") for l in server.out), server.out)
        self.assertTrue(any(f"listen tcp {address}: Address already in use" in l for l in server.err),
                        server.err)


if __name__ == "__main__":
    unittest.main()
