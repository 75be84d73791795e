"""greeter_server's metrics endpoint and log against peers that mean harm: a scrape read a few
bytes at a time must not hold SIGTERM past the graceful timeout, idle connections must not take
the endpoint from scrapers, and no header or field a peer sends may break the log's one record
per line (in JSON: one JSON object per line) or forge a record of its own."""

import json
import signal
import socket
import time
import unittest
import urllib.request

import grpc

from greeter_util import GreeterProc, channel, hello_request, raw, sanitizer_report
from h2_peer import Peer

GRACEFUL_TIMEOUT = 5  # seconds: the gRPC server's default, which also bounds the endpoint's stop
EXIT_MARGIN = 5       # seconds allowed past it for the rest of the exit (sanitizer builds)
FORGED = b'\n{"timestamp":"2027-01-01T00:00:00.000Z","level":"error","msg":"forged"}\n'


def scrape(address, timeout):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://{address}/metrics", timeout=timeout) as reply:
        return reply.status, reply.read()


def connect(address, rcvbuf=None):
    host, port = address.rsplit(":", 1)
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect((host, int(port)))
    return s


class Server:
    """greeter_server with a metrics endpoint on free ports."""

    def __init__(self, test, *args):
        self.test = test
        self.proc = GreeterProc("--address", "127.0.0.1:0", "--metrics-address", "127.0.0.1:0", *args)
        try:
            self.address = self.proc.wait_address()
            self.metrics = self.proc.wait_line("metrics on ")[len("metrics on "):]
        except BaseException:
            self.proc.kill()
            raise

    def stop(self, within=GRACEFUL_TIMEOUT + EXIT_MARGIN):
        """SIGTERM; the exit must come within `within` seconds, with status 0 and no sanitizer
        report. Returns the seconds it took."""
        began = time.monotonic()
        self.proc.signal(signal.SIGTERM)
        try:
            rc = self.proc.p.wait(timeout=within)
        except Exception:
            self.proc.kill()
            self.test.fail(f"greeter_server did not exit within {within} s of SIGTERM")
        took = time.monotonic() - began
        self.proc.finish()
        self.test.assertEqual(rc, 0, self.proc.err)
        self.test.assertEqual(sanitizer_report(self.proc.out + self.proc.err), [])
        return took


class ScrapeStopTest(unittest.TestCase):
    def test_slow_reader_does_not_hold_sigterm(self):
        s = Server(self)
        try:
            # A body larger than the socket buffers, where the server still makes one: each
            # unknown method named by a caller is its own series on servers that label them so.
            with channel(s.address) as ch:
                for i in range(150):
                    try:
                        ch.unary_unary(f"/greeter.Greeter/{'m' * 3000}{i}", request_serializer=raw,
                                       response_deserializer=raw)(b"", timeout=10)
                    except grpc.RpcError:
                        pass
            _, body = scrape(s.metrics, timeout=60)
            if len(body) < 2 << 20:
                # Loopback buffers take the whole reply at once: no scrape can be held. The
                # endpoint's own test (SlowReaderDoesNotHoldStop) holds one with a large meter.
                s.proc.kill()
                s.proc.finish()
                self.skipTest(f"the metrics reply ({len(body)} bytes) fits the socket buffers")
            reader = connect(s.metrics, rcvbuf=1024)
            reader.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue(reader.recv(16).startswith(b"HTTP/1.1 200"))
        except BaseException:
            s.proc.kill()
            raise
        try:
            # The reader takes 2,000 bytes a second, enough for the reply to make progress and far
            # too little for it to end (hours at that pace).
            stopping = time.monotonic()
            s.proc.signal(signal.SIGTERM)
            reader.settimeout(0.5)
            while s.proc.p.poll() is None and time.monotonic() - stopping < GRACEFUL_TIMEOUT + EXIT_MARGIN:
                try:
                    if not reader.recv(2000):
                        break
                except (socket.timeout, ConnectionError):
                    pass
                time.sleep(1)
            try:
                rc = s.proc.p.wait(timeout=max(0.1, GRACEFUL_TIMEOUT + EXIT_MARGIN - (time.monotonic() - stopping)))
            except Exception:
                self.fail(f"a slow scrape ({len(body)} bytes) held greeter_server past "
                          f"{GRACEFUL_TIMEOUT + EXIT_MARGIN} s after SIGTERM")
            self.assertEqual(rc, 0, s.proc.err)
        finally:
            reader.close()
            s.proc.kill()
            s.proc.finish()
        self.assertEqual(sanitizer_report(s.proc.out + s.proc.err), [])


class IdleScrapeTest(unittest.TestCase):
    def test_idle_connections_leave_scrapes_served(self):
        s = Server(self)
        idle = []
        try:
            for _ in range(50):
                c = connect(s.metrics)
                c.sendall(b"GET /metr")  # a request line never finished
                idle.append(c)
            failed = []
            for i in range(10):
                try:
                    status, body = scrape(s.metrics, timeout=3)
                    if status != 200 or b"process_open_fds" not in body:
                        failed.append((i, status))
                except OSError as e:
                    failed.append((i, repr(e)))
            self.assertEqual(failed, [], "scrapes failed while 50 idle connections were open")
            # Each idle connection is closed by the server once its request time is up (after
            # an error reply, if any).
            for c in idle:
                c.settimeout(10)
                got = b""
                try:
                    while chunk := c.recv(4096):
                        got += chunk
                except socket.timeout:
                    self.fail("an idle connection was kept open")
                except ConnectionError:
                    pass
                self.assertFalse(got.startswith(b"HTTP/1.1 200"), got)
        finally:
            for c in idle:
                c.close()
            s.stop()


def h2_cases():
    """(headers, body) of calls whose headers or request make the gRPC library or libprotobuf
    write a line of their own, each value carrying a forged record after a line break."""
    hello = b"\x0a\x01x"
    return [
        ([(b"grpc-timeout", b"zz" + FORGED)], hello),
        ([(b"grpc-encoding", b"evil" + FORGED)], hello),
        ([(b"te", b"x" + FORGED)], hello),
        ([(b"content-type", b"application/evil" + FORGED)], hello),
        ([(b"x-request-id", b"id" + FORGED)], hello),
        ([(b"x-evil", b"a" + FORGED)], hello),
        # A proto3 string field that is not UTF-8: libprotobuf logs it when it refuses it.
        ([], b"\x0a\x05\xff\xfe" + FORGED[:3]),
    ]


class LogIntegrityTest(unittest.TestCase):
    def run_peer(self, fmt):
        s = Server(self, "--log-format", fmt)
        try:
            for headers, body in h2_cases():
                with Peer(s.address, timeout=10) as peer:
                    sid = peer.open("/greeter.Greeter/Hello", headers=headers, body=body)
                    try:
                        peer.wait(sid, timeout=10)
                    except AssertionError:
                        pass  # the call's fate is not the point; the log is
            # One well-formed call last, so that its access line shows the log still works.
            with channel(s.address) as ch:
                ch.unary_unary("/greeter.Greeter/Hello", request_serializer=raw,
                               response_deserializer=raw)(hello_request("last"), timeout=10)
        finally:
            s.stop()
        return s.proc.err

    def test_json_log_is_one_object_per_line(self):
        lines = self.run_peer("json")
        records = []
        for line in lines:
            try:
                records.append(json.loads(line))
            except ValueError:
                self.fail(f"not a JSON line: {line!r}\nlog:\n" + "\n".join(lines))
        self.assertTrue(all(isinstance(r, dict) for r in records), lines)
        self.assertEqual([r for r in records if r.get("msg") == "forged"], [], "a peer forged a record")
        libraries = {r.get("logger") for r in records}
        self.assertIn("grpc", libraries, lines)      # the library's lines are kept, as records
        self.assertIn("protobuf", libraries, lines)
        self.assertIn("stdlog", libraries, lines)    # the start-up report too
        self.assertTrue(any("forged" in r.get("msg", "") and r.get("logger") == "grpc" for r in records), lines)
        self.assertTrue(any(r.get("msg") == "request" and r.get("code") == "OK" for r in records), lines)

    def test_text_log_is_one_record_per_line(self):
        lines = self.run_peer("text")
        for line in lines:
            self.assertTrue(line.startswith("timestamp="), f"a line not a record: {line!r}\nlog:\n" + "\n".join(lines))
        self.assertTrue(any("logger=grpc" in l and "forged" in l for l in lines), lines)
        self.assertTrue(any("logger=protobuf" in l for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
