"""End-to-end tests at the edges of a server's resources and a client's patience: greeter_server
under a descriptor limit it runs out of, idle and preface-only connections, a gzip bomb and an
oversized message from a raw HTTP/2 peer (the server's peak memory read from /proc), and
greeter_client against a server that sends a stream's headers and then stalls. Sizes and loops
are bounded so that each case takes seconds under ASan; everything runs on 127.0.0.1."""

import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

import h2.config
import h2.connection
import h2.events

import edge_peers
from greeter_util import (BINARY, SERVICE, TIMEOUT, GreeterProc, channel, hello_reply_message,
                          hello_request, raw, string_field)
from h2_peer import Peer, grpc_message
from harness_util import sanitizer_report

import grpc

CLIENT = os.environ.get("GREETER_CLIENT_BIN", "greeter_client")
MIB = 1 << 20
UNIMPLEMENTED = 12


def raise_own_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(test, *args, nofile=None):
    """greeter_server on a free port (under `nofile`="SOFT:HARD" when given), stopped with
    SIGTERM at the test's end, which must exit 0 without a sanitizer report."""
    cmd = [BINARY, "--address", "127.0.0.1:0", *args]
    server = GreeterProc(f"--nofile={nofile}", *cmd, binary="prlimit") if nofile else GreeterProc(*cmd[1:])
    try:
        server.address = server.wait_address()
    except BaseException:
        server.kill()
        raise

    def stop():
        server.signal(signal.SIGTERM)
        try:
            rc = server.finish()
        finally:
            server.kill()
        test.assertEqual(rc, 0, server.err[-5:])
        test.assertEqual(sanitizer_report(server.out + server.err), [])
    test.addCleanup(stop)
    return server


def hello(address, name="x"):
    ch = channel(address)
    try:
        return ch.unary_unary(SERVICE + "Hello", request_serializer=raw,
                              response_deserializer=hello_reply_message)(hello_request(name), timeout=TIMEOUT)
    finally:
        ch.close()


def scrape(address):
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://{address}/metrics", timeout=TIMEOUT) as reply:
        return reply.read().decode()


class DescriptorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_own_nofile()

    def test_running_out_of_descriptors_is_weather(self):
        # soft = hard: the start-up cannot raise it, and the idle connections exhaust it.
        limit = 128
        server = start(self, "--metrics-address", "127.0.0.1:0", nofile=f"{limit}:{limit}")
        metrics = server.wait_line("metrics on ")[len("metrics on "):]
        socks = [edge_peers.connect(server.address) for _ in range(limit + 64)]
        try:
            server.wait_line("gRPC Server accept error", stream="err", timeout=TIMEOUT)
        finally:
            for s in socks:
                s.close()
        # Served again once descriptors are free: the pending connections first, then new ones.
        self.assertEqual(hello(server.address, "again"), "Hello again")
        self.assertIsNone(server.p.poll())
        self.assertFalse(any("gRPC Server start error" in l for l in server.err), server.err[-3:])
        self.assertEqual(len([l for l in server.err if "gRPC Server accept error" in l]), 1,
                         "one line per episode")
        counts = [float(l.rsplit(" ", 1)[1]) for l in scrape(metrics).splitlines()
                  if l.startswith("voduz_server_accept_errors_total{") and 'reason="EMFILE"' in l]
        self.assertEqual(len(counts), 1)
        self.assertGreaterEqual(counts[0], 1)

    def test_soft_limit_raised_to_the_hard_limit_at_start(self):
        server = start(self, nofile="256:2048")
        self.assertIn("nofile: raised 256 -> 2048", server.wait_line("maxprocs: ", stream="err"))
        socks = [edge_peers.connect(server.address) for _ in range(400)]
        try:
            self.assertEqual(hello(server.address, "many"), "Hello many")
        finally:
            for s in socks:
                s.close()


class IdleConnectionTest(unittest.TestCase):
    def test_idle_connections_are_closed(self):
        server = start(self, "--max-connection-idle", "500")
        cases = [("nothing sent", b""),
                 ("preface only", edge_peers.PREFACE + edge_peers.frame(edge_peers.SETTINGS, 0, 0))]
        socks = []
        for label, first in cases:
            s = edge_peers.connect(server.address)
            if first:
                s.sendall(first)
            socks.append((label, s))
        for label, s in socks:
            with self.subTest(label):
                self.assertTrue(edge_peers.closed_by_server(s, 15), "still open 15 s later")
            s.close()
        self.assertEqual(hello(server.address, "after"), "Hello after")


class LibraryBoundsTest(unittest.TestCase):
    def test_gzip_bomb_is_refused_before_it_inflates(self):
        server = start(self)
        bomb = edge_peers.gzip_bomb(96 * MIB)
        before = edge_peers.proc_status(server.p.pid)["VmHWM"]
        for encoding in (b"gzip", b"deflate"):
            with self.subTest(encoding=encoding):
                call = edge_peers.compressed_call(server.address, SERVICE + "Hello", bomb, encoding)
                self.assertIsNotNone(call, "no answer")
                self.assertEqual(call.status, UNIMPLEMENTED, call.header("grpc-message"))
        grown = edge_peers.proc_status(server.p.pid)["VmHWM"] - before
        self.assertLess(grown, 48 * MIB, f"peak RSS grew {grown / MIB:.0f} MiB")
        self.assertEqual(hello(server.address), "Hello x")

    def test_an_oversized_message_is_cut_at_the_memory_quota(self):
        server = start(self, "--memory-quota", str(16 * MIB))
        before = edge_peers.proc_status(server.p.pid)["VmHWM"]
        with Peer(server.address) as peer:
            sid = peer.open(SERVICE + "Hello")
            taken = edge_peers.send_message(peer, sid, 96 * MIB, 96 * MIB)
        grown = edge_peers.proc_status(server.p.pid)["VmHWM"] - before
        self.assertLess(taken, 48 * MIB, f"{taken / MIB:.0f} MiB of the message taken")
        self.assertLess(grown, 64 * MIB, f"peak RSS grew {grown / MIB:.0f} MiB")
        self.assertEqual(hello(server.address), "Hello x")


class StallingServer:
    """An HTTP/2 gRPC server (h2) that answers greeter.Greeter/Hello and sends a Watch stream's
    response headers and then nothing more, while it still reads and answers PINGs: a live peer
    that stalls. Stopped by close()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stalled = threading.Event()
        self._conns = []
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop = True
        self.sock.close()
        for c in self._conns:
            c.close()

    def _accept(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self._conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        c.sendall(conn.data_to_send())
        paths = {}
        while not self._stop:
            try:
                data = c.recv(65536)
            except OSError:
                return
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    paths[event.stream_id] = dict(event.headers)[b":path"]
                elif isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if isinstance(event, (h2.events.RequestReceived, h2.events.StreamEnded)):
                    sid = event.stream_id
                    path = paths.get(sid, b"")
                    if path.endswith(b"/Watch") and isinstance(event, h2.events.RequestReceived):
                        conn.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc")])
                        self.stalled.set()
                    elif path.endswith(b"/Hello") and isinstance(event, h2.events.StreamEnded):
                        conn.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc")])
                        conn.send_data(sid, grpc_message(string_field(1, "Hello stall")))
                        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
            out = conn.data_to_send()
            if out:
                c.sendall(out)


class StalledStreamTest(unittest.TestCase):
    DEFAULT_STREAM_TIMEOUT = 30  # seconds: grpcclient::DefaultStreamTimeout

    def test_a_stalled_stream_ends_at_the_default_deadline(self):
        server = StallingServer()
        self.addCleanup(server.close)
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        started = time.monotonic()
        try:
            p = subprocess.run([CLIENT, "--address", server.address, "bob"], capture_output=True, text=True,
                               timeout=self.DEFAULT_STREAM_TIMEOUT + 20, env=env)
        except subprocess.TimeoutExpired:
            self.fail(f"greeter_client still waits {self.DEFAULT_STREAM_TIMEOUT + 20} s later")
        took = time.monotonic() - started
        self.assertTrue(server.stalled.is_set())
        self.assertEqual(sanitizer_report(p.stdout.splitlines() + p.stderr.splitlines()), [])
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], "Hello: Hello stall")
        self.assertEqual(p.returncode, 1, lines)
        errors = [l for l in p.stderr.splitlines() if l.startswith("error: ")]  # greeter_client reports on stderr
        self.assertEqual(len(errors), 1, p.stderr)
        self.assertRegex(errors[0], r"^error: .* code=408 ")
        self.assertGreater(took, self.DEFAULT_STREAM_TIMEOUT - 1)


if __name__ == "__main__":
    unittest.main()
