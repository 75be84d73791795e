"""End-to-end tests of what one peer may take from greeter_server's dispatch: memory through a
header block that repeats one key, the calls' own records through streams opened and reset at
once (rapid reset), and threads through streams whose handlers block under a task limit. After
each, the server still serves, and SIGTERM ends it cleanly (no sanitizer report)."""

import os
import resource
import select
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

import grpc
import urllib.request

from greeter_util import BINARY, SERVICE, TIMEOUT, GreeterProc, channel, hello_reply_message, hello_request, raw
from h2_peer import Peer
from harness_util import stop_clean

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

    def start(self, env=None, preexec_fn=None, args=(), binary=BINARY):
        # "/" as the working folder: a server running as another user may not reach ours.
        self.server = GreeterProc("--address", "127.0.0.1:0", *args, binary=binary, env=env, preexec_fn=preexec_fn,
                                  cwd="/")
        self.address = self.server.wait_address()
        self.channel = channel(self.address)

    def tearDown(self):
        if self.server is None:
            return
        self.channel.close()
        stop_clean(self.server, err_tail=5)

    def hello(self, name):
        return self.channel.unary_unary(SERVICE + "Hello", request_serializer=raw,
                                        response_deserializer=hello_reply_message)(
                                            hello_request(name), timeout=TIMEOUT)

    def assert_serving(self):
        self.assertIsNone(self.server.p.poll(), self.server.err[-5:])
        self.assertEqual(self.hello("after"), "Hello after")


def proc_usage(pid):
    """(peak RSS in MiB, CPU seconds) of a process."""
    with open(f"/proc/{pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return hwm / 1024, (int(fields[11]) + int(fields[12])) / ticks


class RepeatedKeyTest(ServerCase):
    """A header block that repeats one key with a 4,000-byte value: a few kB on the wire (HPACK
    indexes the entry once), megabytes of metadata, sent before the peer acknowledges SETTINGS
    (so the library's limit does not apply yet). Dispatch must refuse it with
    RESOURCE_EXHAUSTED, on every route, without joining the values over and over."""

    REPEATS = 1200
    # Far above what refusing costs (a few MiB under the sanitizers), far below the gigabytes
    # of joining value by value.
    RSS_GROWTH_MIB = 256
    CPU_SECONDS = 20

    def test_repeated_key_is_refused_cheaply(self):
        self.start()
        self.hello("warm")
        rss_before, cpu_before = proc_usage(self.server.p.pid)
        value = b"v" * 4000
        for path in (SERVICE + "Hello", SERVICE + "Watch", SERVICE + "NoSuchMethod"):
            with self.subTest(path=path):
                with Peer(self.address) as peer:
                    # Sent at once: the server's SETTINGS are not read, so not acknowledged.
                    sid = peer.open(path, [(b"x-repeated", value)] * self.REPEATS, hello_request("big"))
                    call = peer.wait(sid, timeout=120)
                    self.assertEqual(call.status, RESOURCE_EXHAUSTED, (call.headers, call.trailers, call.reset))
        rss_after, cpu_after = proc_usage(self.server.p.pid)
        print(f"server peak RSS {rss_before:.0f} -> {rss_after:.0f} MiB, CPU {cpu_after - cpu_before:.2f} s "
              f"for 3 x {self.REPEATS} values of {len(value)} bytes")
        self.assertLess(rss_after - rss_before, self.RSS_GROWTH_MIB)
        self.assertLess(cpu_after - cpu_before, self.CPU_SECONDS)
        self.assert_serving()
        # A call with the same key repeated within the limit is served, its values joined.
        with Peer(self.address) as peer:
            peer.sync()
            sid = peer.open(SERVICE + "Hello", [(b"x-repeated", b"a"), (b"x-repeated", b"b")], hello_request("ok"))
            self.assertEqual(peer.wait(sid, timeout=TIMEOUT).status, 0)


class RapidResetTest(ServerCase):
    """Connections that each open streams and reset them at once, on the registered unary and
    stream endpoints and on the generic route (an unknown method), all in one burst."""

    CONNECTIONS = 10
    STREAMS = 1500  # per connection; more only lengthens the run (each burst races the same way)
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


NOBODY = 65534


def user_threads(uid):
    """The threads of every process of `uid` now (what RLIMIT_NPROC counts)."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        if int(fields.get("Uid", "-1 ").split()[0]) == uid:
            n += int(fields.get("Threads", "0"))
    return n


class ThreadLimitTest(ServerCase):
    """Streams whose handlers block (Watch waits for its request) each hold an executor thread.
    Past the executor's bound, or when the system lets no thread start, a stream is refused with
    RESOURCE_EXHAUSTED and counted, and the server goes on serving."""

    PER_CONNECTION = 20

    def metrics_text(self):
        with urllib.request.urlopen(f"http://{self.metrics}/metrics", timeout=TIMEOUT) as r:
            return r.read().decode()

    def refused_threads(self):
        for line in self.metrics_text().splitlines():
            if not line.startswith("#") and "server_request_refused_total{" in line and 'reason="threads"' in line:
                return float(line.rsplit(" ", 1)[1])
        return 0.0

    def reachable_binary(self):
        """The server binary, or, when this runs as root (the limited server then runs as nobody),
        a copy of it in a folder of its own that nobody can reach: the build tree may sit in a
        folder only root can enter (a CI clone in a private temporary folder)."""
        if os.geteuid() != 0:
            return BINARY
        folder = tempfile.mkdtemp(prefix="orvex-limited-", dir="/tmp")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(BINARY))
        shutil.copy(BINARY, copy)
        os.chmod(copy, 0o755)
        return copy

    def start_limited(self, env=None, preexec_fn=None, metrics=False):
        binary = self.reachable_binary() if preexec_fn else BINARY
        self.start(env=env, preexec_fn=preexec_fn, args=("--metrics-address", "127.0.0.1:0") if metrics else (),
                   binary=binary)
        if metrics:
            line = self.server.wait_line("metrics on ", timeout=60)
            self.metrics = line.split("metrics on ", 1)[1]

    def block_streams(self, count, expect=None):
        """Opens `count` Watch streams without their request; returns (peers, statuses of those
        the server ended). Waits until `expect` have ended, else until no more end for a while
        (the others stay open, their handlers blocked)."""
        peers = []
        for first in range(0, count, self.PER_CONNECTION):
            peer = Peer(self.address)
            peers.append(peer)
            for _ in range(min(self.PER_CONNECTION, count - first)):
                peer.open(SERVICE + "Watch")
            peer.sync()

        def ended():
            return [c.status for p in peers for c in p.calls.values() if c.ended or c.reset is not None]

        deadline, seen, still_since = time.monotonic() + 60, -1, time.monotonic()
        while time.monotonic() < deadline:
            n = len(ended())
            if expect is not None and n >= expect:
                break
            if n != seen:
                seen, still_since = n, time.monotonic()
            elif expect is None and n > 0 and time.monotonic() - still_since > 1.5:
                break
            readable, _, _ = select.select([p.sock for p in peers], [], [], 0.2)
            for p in peers:
                if p.sock in readable:
                    p._read()  # pylint: disable=protected-access
        return peers, ended()

    def release(self, peers):
        for peer in peers:
            peer.close()

    def test_executor_bound_refuses_and_serves(self):
        self.start_limited(env={"ORVEX_EXECUTOR_MAX_THREADS": "8"}, metrics=True)
        peers, refused = self.block_streams(12, expect=4)
        self.assertEqual(refused, [RESOURCE_EXHAUSTED] * 4)
        self.assert_serving()
        self.assertEqual(self.refused_threads(), 4)
        self.release(peers)
        # Freed threads serve again.
        deadline = time.monotonic() + 30
        while True:
            with Peer(self.address) as peer:
                sid = peer.open(SERVICE + "Watch", body=hello_request("again"))
                call = peer.wait(sid, timeout=TIMEOUT)
            if call.status == 0 or time.monotonic() > deadline:
                break
        self.assertEqual(call.status, 0)

    def task_limit(self, streams):
        """A preexec_fn that puts the server under RLIMIT_NPROC with room for its own threads
        and `streams` more, as nobody when this runs as root (root is exempt from the limit)."""
        uid = NOBODY if os.geteuid() == 0 else os.geteuid()
        limit = user_threads(uid) + 40 + streams

        def limit_tasks():
            if os.geteuid() == 0:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        return limit_tasks, limit

    def test_task_limit_refuses_without_abort(self):
        # The bound raised above the limit: the system refuses the threads, not the executor.
        preexec, limit = self.task_limit(streams=30)
        # LeakSanitizer needs a thread of its own at exit, which the limit may not allow. (No
        # metrics endpoint: its stop needs a thread too.)
        self.start_limited(env={"ORVEX_EXECUTOR_MAX_THREADS": "100000", "ASAN_OPTIONS": "detect_leaks=0"},
                           preexec_fn=preexec)
        peers, refused = self.block_streams(limit)
        self.assertGreater(len(refused), 0, f"no stream refused under a limit of {limit} tasks")
        self.assertEqual(set(refused), {RESOURCE_EXHAUSTED})
        self.assert_serving()
        self.release(peers)

    def test_default_bound_fits_the_task_limit(self):
        preexec, limit = self.task_limit(streams=30)
        self.start_limited(env={"ASAN_OPTIONS": "detect_leaks=0"}, preexec_fn=preexec)
        peers, refused = self.block_streams(limit)
        self.assertEqual(set(refused), {RESOURCE_EXHAUSTED})
        # The default bound is half the limit: the rest stays for the process's other threads.
        self.assertGreaterEqual(len(refused), limit - limit // 2)
        self.assert_serving()
        self.release(peers)
