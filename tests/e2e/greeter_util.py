"""Helpers for the end-to-end tests of greeter_server (and of faulty_server, which speaks the same
messages): the process, a fixture, and the protobuf wire encoding of the greeter messages written
by hand, so that the tests need no generated code."""

import os
import subprocess

import grpc

from harness_util import NO_PROXY, Proc, sanitizer_report, stop_clean

BINARY = os.environ.get("GREETER_SERVER_BIN", "greeter_server")
FAULTY_BINARY = os.environ.get("FAULTY_SERVER_BIN", "faulty_server")
SERVICE = "/greeter.Greeter/"
TIMEOUT = 30  # seconds a single call may take before the test gives up on it
CLIENT = os.environ.get("GREETER_CLIENT_BIN", "greeter_client")
CLIENT_TIMEOUT = 60  # seconds one greeter_client run may take before the test fails it


class GreeterProc(Proc):
    """A running greeter_server (or `binary`); wait_line, signal, finish and kill are the
    harness's."""

    def __init__(self, *args, binary=BINARY, env=None, preexec_fn=None, cwd=None):
        super().__init__(*args, binary=binary, env=env, preexec_fn=preexec_fn, cwd=cwd)

    def finish(self, timeout=60):
        try:
            return super().finish(timeout)
        finally:
            self._close()

    def kill(self):
        super().kill()
        self._close()

    def _close(self):
        if any(t.is_alive() for t in self._threads):
            return  # a pump still reads; the pipes close with the process
        self.p.stdout.close()
        self.p.stderr.close()

    def wait_address(self, timeout=60):
        """The HOST:PORT of the "listening on" line."""
        line = self.wait_line("listening on ", timeout=timeout)
        prefix = "listening on "
        assert line.startswith(prefix), line
        return line[len(prefix):]


def run_greeter_client(*args):
    """One greeter_client run with `args` (its CompletedProcess, text); fails on a sanitizer
    report."""
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    p = subprocess.run([CLIENT, *args], capture_output=True, text=True, timeout=CLIENT_TIMEOUT, env=env)
    report = sanitizer_report(p.stdout.splitlines() + p.stderr.splitlines())
    if report:
        raise AssertionError(f"sanitizer report {report}; stderr={p.stderr}")
    return p


def channel(address):
    return grpc.insecure_channel(address, options=NO_PROXY)


class ServerFixture:
    """One server (`binary`, greeter_server by default) on a free port for a whole test class,
    stopped with SIGTERM at the end (which must exit 0 without a sanitizer report)."""

    binary = BINARY
    service = SERVICE

    @classmethod
    def setUpClass(cls):
        cls.server = GreeterProc("--address", "127.0.0.1:0", binary=cls.binary)
        try:
            cls.address = cls.server.wait_address()
        except BaseException:
            cls.server.kill()
            raise
        cls.channel = channel(cls.address)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        stop_clean(cls.server)

    def unary(self, method, serializer=None, deserializer=None):
        return self.channel.unary_unary(self.service + method if not method.startswith("/") else method,
                                        request_serializer=serializer or raw,
                                        response_deserializer=deserializer or hello_reply_message)

    def stream(self, method, deserializer=None):
        return self.channel.unary_stream(self.service + method, request_serializer=raw,
                                         response_deserializer=deserializer or hello_reply_message)

    def hello(self, name, **kw):
        return self.unary("Hello")(hello_request(name), timeout=TIMEOUT, **kw)

    def assert_status(self, err, code, details=None):
        self.assertEqual(err.code(), code, err.details())
        if details is not None:
            self.assertEqual(err.details(), details)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def string_field(number, text):
    data = text.encode() if isinstance(text, str) else text
    return varint(number << 3 | 2) + varint(len(data)) + data if data else b""


def int32_field(number, value):
    if not value:
        return b""
    return varint(number << 3) + varint(value & 0xFFFFFFFFFFFFFFFF if value < 0 else value)


def hello_request(name):
    return string_field(1, name)


def fail_request(code, detail):
    return int32_field(1, code) + string_field(2, detail)


def fields(data):
    """The fields of a protobuf message as {number: value} (varints and length-delimited only)."""
    out, i = {}, 0

    def read_varint():
        nonlocal i
        n, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    while i < len(data):
        key = read_varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            out[number] = read_varint()
        elif wire == 2:
            length = read_varint()
            out[number] = data[i:i + length]
            i += length
        else:
            raise ValueError(f"unexpected wire type {wire}")
    return out


def hello_reply_message(data):
    """HelloReply.message."""
    return fields(data).get(1, b"").decode()


def raw(data):
    return data
