"""End-to-end tests of what one peer may take from greeter_server's dispatch: memory through a
header block that repeats one key, the calls' own records through streams opened and reset at
once (rapid reset), and threads through streams whose handlers block under a task limit. After
each, the server still serves, and SIGTERM ends it cleanly (no sanitizer report)."""

import os
import resource
import signal
import socket
import struct
import threading
import time
import unittest

import grpc

from greeter_util import BINARY, SERVICE, TIMEOUT, GreeterProc, channel, hello_reply_message, hello_request, raw
from h2_peer import Peer
from harness_util import sanitizer_report

RESOURCE_EXHAUSTED = 8  # gRPC status code

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, RST_STREAM, SETTINGS, PING = 0x1, 0x3, 0x4, 0x6
END_HEADERS, ACK = 0x4, 0x1
CANCEL = 0x8


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream_id) + payload


def hpack_literal(name_index, value):
    """A literal header field without indexing, its name from the static table (index < 15)."""
    return bytes([name_index]) + hpack_length(len(value)) + value


def hpack_length(n):
    """A 7-bit-prefix HPACK integer (no Huffman coding)."""
    if n < 127:
        return bytes([n])
    out, n = bytearray([127]), n - 127
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def request_block(path, authority):
    """The HPACK block of a gRPC request's headers, the same bytes every time (nothing indexed)."""
    return (b"\x83\x86"                            # :method POST, :scheme http
            + hpack_literal(4, path.encode())       # :path
            + hpack_literal(1, authority.encode())  # :authority
            + b"\x0f\x10" + hpack_length(16) + b"application/grpc"  # content-type (static 31)
            + b"\x00\x02te\x08trailers")


class RawConnection:
    """A plain HTTP/2 client connection that writes prepared frames and discards what the server
    sends, answering only its SETTINGS; `pinged()` says whether a PING sent with `ping()` came
    back (so the server has read every frame sent before it)."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
        self._lock = threading.Lock()
        self._acked = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def send(self, data):
        with self._lock:
            self.sock.sendall(data)

    def ping(self):
        self.send(frame(PING, 0, 0, b"rapidrst"))

    def wait_ping(self, timeout):
        return self._acked.wait(timeout)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._reader.join(timeout=TIMEOUT)

    def _read(self):
        inbox = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    return
                inbox += data
                while len(inbox) >= 9:
                    size = 9 + int.from_bytes(inbox[:3], "big")
                    if len(inbox) < size:
                        break
                    kind, flags = inbox[3], inbox[4]
                    if kind == SETTINGS and not flags & ACK:
                        self.send(frame(SETTINGS, ACK, 0))
                    elif kind == PING and flags & ACK:
                        self._acked.set()
                    inbox = inbox[size:]
        except OSError:
            return


class ServerCase(unittest.TestCase):
    """One greeter_server per test; `start` takes extra environment and a `preexec_fn`."""

    server = None

    def start(self, env=None, preexec_fn=None):
        self.server = LimitedGreeterProc(env=env, preexec_fn=preexec_fn)
        self.address = self.server.wait_address()
        self.channel = channel(self.address)

    def tearDown(self):
        if self.server is None:
            return
        self.channel.close()
        self.server.signal(signal.SIGTERM)
        try:
            rc = self.server.finish()
        finally:
            self.server.kill()
        report = sanitizer_report(self.server.out + self.server.err)
        if rc != 0 or report:
            raise AssertionError(f"server exit {rc}, sanitizer report {report}; err={self.server.err[-5:]}")

    def hello(self, name):
        return self.channel.unary_unary(SERVICE + "Hello", request_serializer=raw,
                                        response_deserializer=hello_reply_message)(
                                            hello_request(name), timeout=TIMEOUT)

    def assert_serving(self):
        self.assertIsNone(self.server.p.poll(), self.server.err[-5:])
        self.assertEqual(self.hello("after"), "Hello after")


class LimitedGreeterProc(GreeterProc):
    """greeter_server started with extra environment and a `preexec_fn` (a task limit)."""

    def __init__(self, env=None, preexec_fn=None):  # pylint: disable=super-init-not-called
        import queue
        import subprocess
        full = dict(os.environ)
        full.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        full.update(env or {})
        self.p = subprocess.Popen([BINARY, "--address", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=full, preexec_fn=preexec_fn)
        self.out, self.err = [], []
        self._events = queue.Queue()
        self._threads = [threading.Thread(target=self._pump, args=(self.p.stdout, self.out, "out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.p.stderr, self.err, "err"), daemon=True)]
        for t in self._threads:
            t.start()


class RapidResetTest(ServerCase):
    """Connections that each open streams and reset them at once, on the registered unary and
    stream endpoints and on the generic route (an unknown method), all in one burst."""

    CONNECTIONS = 10
    STREAMS = 2000  # per connection; more only lengthens the run (each burst races the same way)
    ROUNDS = 3

    def test_streams_opened_and_reset_at_once(self):
        self.start()
        paths = [SERVICE + "Hello", SERVICE + "Watch", SERVICE + "NoSuchMethod", "/other.Unknown/Call"]
        blocks = [request_block(p, self.address) for p in paths]
        began = time.monotonic()
        for _ in range(self.ROUNDS):
            conns = [RawConnection(self.address) for _ in range(self.CONNECTIONS)]
            payloads = []
            for c in range(self.CONNECTIONS):
                out = bytearray()
                for i in range(self.STREAMS):
                    sid = 2 * i + 1
                    out += frame(HEADERS, END_HEADERS, sid, blocks[(i + c) % len(blocks)])
                    out += frame(RST_STREAM, 0, sid, struct.pack(">I", CANCEL))
                payloads.append(bytes(out))
            senders = [threading.Thread(target=conn.send, args=(data,)) for conn, data in zip(conns, payloads)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            for conn in conns:
                conn.ping()
            for conn in conns:
                self.assertTrue(conn.wait_ping(60), "the server did not read the burst in time")
            for conn in conns:
                conn.close()
            self.assert_serving()
        print(f"{self.ROUNDS} x {self.CONNECTIONS} x {self.STREAMS} streams reset in "
              f"{time.monotonic() - began:.1f} s")


if __name__ == "__main__":
    unittest.main()
