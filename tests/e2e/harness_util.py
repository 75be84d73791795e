"""Helpers for the end-to-end tests of the graceful_shutdown binary.

Every test drives the real binary over real sockets on 127.0.0.1 with real signals. Waits are
on output lines or sockets, never on fixed sleeps (except where a pause *is* the scenario, such
as signalling two seconds into a call)."""

import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time

BINARY = os.environ.get("GRACEFUL_SHUTDOWN_BIN", "graceful_shutdown")
PORT = 1234
NO_PROXY = [("grpc.enable_http_proxy", 0)]
# Options for a channel that must open a connection of its own rather than share one.
NEW_CONNECTION = NO_PROXY + [("grpc.use_local_subchannel_pool", 1)]
DATE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class Proc:
    """A running binary whose stdout and stderr lines are collected as they arrive."""

    def __init__(self, *args, binary=None, env=None, preexec_fn=None, cwd=None):
        """`binary` (graceful_shutdown when None) with `args`, the environment with `env` added,
        `preexec_fn` run in the child before it starts (a resource limit, say), in `cwd` when
        given."""
        full = dict(os.environ)
        full.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        full.update(env or {})
        self.p = subprocess.Popen([binary or BINARY, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=full, preexec_fn=preexec_fn,
                                  cwd=cwd)
        self.out, self.err = [], []
        self._events = queue.Queue()
        self._threads = [threading.Thread(target=self._pump, args=(self.p.stdout, self.out, "out"), daemon=True),
                         threading.Thread(target=self._pump, args=(self.p.stderr, self.err, "err"), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, sink, name):
        for line in stream:
            sink.append(line.rstrip("\n"))
            self._events.put((name, line.rstrip("\n")))
        self._events.put((name, None))

    def wait_line(self, text, stream="out", timeout=30):
        """Blocks until a line on `stream` contains `text`; returns it."""
        deadline = time.monotonic() + timeout
        sink = self.out if stream == "out" else self.err
        seen = 0
        while True:
            for line in sink[seen:]:
                if text in line:
                    return line
            seen = len(sink)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r} on std{stream}; out={self.out} err={self.err}")
            try:
                self._events.get(timeout=min(left, 0.5))
            except queue.Empty:
                pass
            if self.p.poll() is not None and all(not t.is_alive() for t in self._threads):
                for line in sink[seen:]:
                    if text in line:
                        return line
                raise AssertionError(f"exited ({self.p.returncode}) without {text!r}; out={self.out} err={self.err}")

    def signal(self, sig):
        self.p.send_signal(sig)

    def finish(self, timeout=60):
        rc = self.p.wait(timeout=timeout)
        for t in self._threads:
            t.join(timeout=5)
        return rc

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def stop_clean(proc, err_tail=None):
    """SIGTERM to `proc` and its exit; fails unless it exits 0 without a sanitizer report (the
    message shows its stderr, or only its last `err_tail` lines)."""
    proc.signal(signal.SIGTERM)
    try:
        rc = proc.finish()
    finally:
        proc.kill()
    report = sanitizer_report(proc.out + proc.err)
    if rc != 0 or report:
        err = proc.err if err_tail is None else proc.err[-err_tail:]
        raise AssertionError(f"server exit {rc}, sanitizer report {report}; err={err}")


def sanitizer_report(lines):
    return [l for l in lines if "Sanitizer" in l or "runtime error:" in l]


def wait_port(port=PORT, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"port {port} did not open")


def wait_port_closed(port=PORT, timeout=30):
    """Blocks until connections to the port are refused."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) != 0:
                return
        time.sleep(0.01)
    raise AssertionError(f"port {port} still accepts connections")


def work_response_message(data):
    """Decodes handler.WorkResponse: field 1 (message), wire type 2."""
    i, msg = 0, ""
    while i < len(data):
        tag = data[i]; i += 1
        length, shift = 0, 0
        while True:
            b = data[i]; i += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if tag == 0x0A:
            msg = data[i:i + length].decode()
        i += length
    return msg


def do_work_callable(channel):
    return channel.unary_unary("/handler.TestService/DoWork",
                               request_serializer=lambda _: b"",
                               response_deserializer=work_response_message)
