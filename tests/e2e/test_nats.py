"""greeter_server --broker publishes one event per Hello on NATS; greeter_events in one group
print each event once, across a restart of nats-server, with NATS down when the server starts,
and when a member is killed in the middle of an event. Each test runs Debian's nats-server of its
own (JetStream, store in a temporary folder, a free port) and stops only that process."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from greeter_util import GreeterProc, channel, hello_reply_message, hello_request, raw
from harness_util import sanitizer_report

EVENTS_BIN = os.environ.get("GREETER_EVENTS_BIN", "greeter_events")


def nats_server_binary():
    for p in (os.environ.get("ORVEX_NATS_SERVER", ""), "/usr/sbin/nats-server", "/usr/bin/nats-server"):
        if p and os.access(p, os.X_OK):
            return p
    return shutil.which("nats-server")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    """One nats-server process of this test; start() may be called again after stop()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-nats-e2e-")
        self.port = free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        self.p = None

    def start(self, timeout=10):
        self.p = subprocess.Popen([nats_server_binary(), "-a", "127.0.0.1", "-p", str(self.port), "-js",
                                   "-sd", os.path.join(self.dir, "js"), "-l", os.path.join(self.dir, "log")],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                if self.p.poll() is not None:
                    raise AssertionError("nats-server exited at start")
                time.sleep(0.02)  # the port has no event to wait on
        raise AssertionError("nats-server did not listen")

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.terminate()
            self.p.wait(timeout=30)
        self.p = None

    def close(self):
        if self.p and self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Events(GreeterProc):
    def __init__(self, url, group="g", env=None):
        saved = dict(os.environ)
        os.environ.update(env or {})
        try:
            super().__init__("--broker", url, "--group", group, binary=EVENTS_BIN)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def ids(self):
        return [l[len("event "):] for l in self.out if l.startswith("event ")]


@unittest.skipIf(nats_server_binary() is None, "nats-server is not installed")
class Base(unittest.TestCase):
    def setUp(self):
        self.nats = NatsServer()
        self.addCleanup(self.nats.close)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()

    def spawn(self, proc):
        self.procs.append(proc)
        return proc

    def server(self):
        srv = self.spawn(GreeterProc("--address", "127.0.0.1:0", "--broker", self.nats.url))
        addr = srv.wait_address()
        ch = channel(addr)
        self.addCleanup(ch.close)
        hello = ch.unary_unary("/greeter.Greeter/Hello", request_serializer=raw,
                               response_deserializer=hello_reply_message)
        return srv, hello

    def call(self, hello, rid):
        reply = hello(hello_request("secret-name"), timeout=30, metadata=[("x-request-id", rid)])
        self.assertEqual(reply, "Hello secret-name")

    def wait_ids(self, members, want, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = [i for m in members for i in m.ids()]
            if set(want) <= set(got):
                return got
            time.sleep(0.05)  # output arrives on the members' own pumps
        self.fail(f"missing {set(want) - set(got)}; got {got}")

    def stop_clean(self, proc):
        proc.signal(signal.SIGTERM)
        rc = proc.finish(timeout=60)
        report = sanitizer_report(proc.out + proc.err)
        self.assertEqual(rc, 0, proc.err)
        self.assertFalse(report, report)


class GroupTest(Base):
    def test_each_event_printed_once_across_a_restart(self):
        self.nats.start()
        srv, hello = self.server()
        a = self.spawn(Events(self.nats.url))
        b = self.spawn(Events(self.nats.url))
        a.wait_line("subscribed to greeter.hello", stream="err")
        b.wait_line("subscribed to greeter.hello", stream="err")
        first = [f"rid-{i}" for i in range(10)]
        for rid in first:
            self.call(hello, rid)
        self.wait_ids([a, b], first)
        self.nats.stop()
        self.nats.start()
        srv.wait_line("nats: connected to", stream="err")  # the reconnect line
        second = [f"rid-{i}" for i in range(10, 20)]
        for rid in second:
            self.call(hello, rid)
        got = self.wait_ids([a, b], first + second)
        self.assertEqual(sorted(got), sorted(first + second), "each event once, in one member")
        self.assertTrue(all("secret-name" not in l for l in a.out + b.out + a.err + b.err))
        self.stop_clean(a)
        self.stop_clean(b)
        self.stop_clean(srv)


class DownAtStartTest(Base):
    def test_server_serves_without_nats_and_publishes_once_it_is_up(self):
        srv, hello = self.server()  # NATS is not running yet
        self.call(hello, "rid-early")  # served; the event fails with a logged error
        srv.wait_line("hello event not published", stream="err")
        self.nats.start()
        srv.wait_line("nats: connected to", stream="err")
        ev = self.spawn(Events(self.nats.url))
        ev.wait_line("subscribed to greeter.hello", stream="err")
        self.call(hello, "rid-late")
        self.wait_ids([ev], ["rid-late"])
        self.stop_clean(ev)
        self.stop_clean(srv)


class KilledMemberTest(Base):
    def test_event_of_a_killed_member_goes_to_another(self):
        self.nats.start()
        srv, hello = self.server()
        fast = {"GREETER_EVENTS_ACK_WAIT_MS": "1000"}
        slow = self.spawn(Events(self.nats.url, env=dict(fast, GREETER_EVENTS_HANDLE_MS="60000")))
        slow.wait_line("subscribed to greeter.hello", stream="err")
        self.call(hello, "rid-k")
        slow.wait_line("handling event rid-k", stream="err")
        other = self.spawn(Events(self.nats.url, env=fast))
        other.wait_line("subscribed to greeter.hello", stream="err")
        slow.p.send_signal(signal.SIGKILL)
        slow.finish(timeout=30)
        self.wait_ids([other], ["rid-k"])
        self.assertEqual(slow.ids(), [])
        self.stop_clean(other)
        self.stop_clean(srv)


if __name__ == "__main__":
    unittest.main()
