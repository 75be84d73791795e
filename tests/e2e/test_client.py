"""End-to-end tests of the framework's gRPC client through greeter_client: against the real
greeter_server, and against a foreign server (Debian's grpcio, raw bytes) that shows what arrives:
replies, streams, error records, headers and request ids, deadlines with the server's view of the
cancellation, a dead address beside a live one, and bad peers and replies."""

import json
import socket
import threading
import unittest
from concurrent import futures

import grpc

from greeter_util import BINARY, GreeterProc, fields, run_greeter_client, string_field
from harness_util import stop_clean

RUN_TIMEOUT = 60  # seconds one greeter_client run may take before the test fails it


def run_client(*args):
    """(exit status, stdout lines) of one greeter_client run; fails on a sanitizer report, and on
    an "error: " line on standard output, where only replies belong."""
    rc, out, _ = run_client_errors(*args)
    return rc, out


def run_client_errors(*args):
    """(exit status, stdout lines, the "error: " lines of stderr) of one greeter_client run."""
    p = run_greeter_client(*args)
    out = p.stdout.splitlines()
    if any(l.startswith("error: ") for l in out):
        raise AssertionError(f"an error on standard output: {out}")
    return p.returncode, out, [l for l in p.stderr.splitlines() if l.startswith("error: ")]


def dead_address():
    """127.0.0.1:PORT where nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


def watch_lines(name):
    return [f"Watch: Hello {name} {i}" for i in (1, 2, 3)]


class GreeterServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = GreeterProc("--address", "127.0.0.1:0", binary=BINARY)
        try:
            cls.address = cls.server.wait_address()
        except BaseException:
            cls.server.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_clean(cls.server)

    def test_hello_and_watch_in_both_codecs(self):
        for extra in ([], ["--json"]):
            with self.subTest(extra=extra):
                rc, out = run_client("--address", self.address, *extra, "bob")
                self.assertEqual(rc, 0, out)
                self.assertEqual(out[0], "Hello: Hello bob")
                self.assertEqual(out[-3:], watch_lines("bob"))

    def test_error_record_round_trips(self):
        for code, detail, status in [(404, "a<b, c: d", "Not Found"), (503, "later", "Service Unavailable"),
                                     (499, "odd", "")]:
            with self.subTest(code=code):
                rc, out, err = run_client_errors("--address", self.address, "--fail", f"{code}:{detail}", "x")
                self.assertEqual(rc, 1)
                self.assertEqual(out, [])
                self.assertEqual(err, [f"error: id=greeter code={code} status={status} detail={detail}"])

    def test_request_id_is_passed_on(self):
        rc, out = run_client("--address", self.address, "--request-id", "rid-42", "--method", "Hello", "x")
        self.assertEqual(rc, 0)
        self.assertIn("request-id: rid-42", out)

    def test_dead_address_beside_a_live_one(self):
        rc, out = run_client("--address", dead_address(), "--address", self.address, "--calls", "5", "z")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[:5], ["Hello: Hello z"] * 5)


def hello_request_name(data):
    return fields(data).get(1, b"").decode()


class Foreign:
    """A greeter.Greeter of grpcio's own, over raw bytes, that notes what it received."""

    def __init__(self):
        self.lock = threading.Lock()
        self.metadata = []  # one dict per call
        self.cancelled = threading.Event()

    def _note(self, context):
        md = dict(context.invocation_metadata())
        with self.lock:
            self.metadata.append(md)
        return md

    def _name(self, request, md):
        if md.get("x-content-type") == "application/json":
            return json.loads(request.decode() or "{}").get("name", "")
        return hello_request_name(request)

    def _reply(self, text, md):
        if md.get("x-content-type") == "application/json":
            return json.dumps({"message": text}).encode()
        return string_field(1, text)

    def hello(self, request, context):
        md = self._note(context)
        name = self._name(request, md)
        if name == "big":
            return string_field(1, "x" * (5 * 1024 * 1024))
        if name == "garbage":
            return b"\xff\xff\xff\xff"
        context.set_trailing_metadata((("x-request-id", md.get("x-request-id", "")),))
        return self._reply("Hi " + name, md)

    def watch(self, request, context):
        md = self._note(context)
        name = self._name(request, md)
        for i in (1, 2, 3):
            yield self._reply(f"Hello {name} {i}", md)

    def fail(self, request, context):
        f = fields(request)
        code, detail = f.get(1, 0), f.get(2, b"").decode()
        if code:
            record = json.dumps({"Id": "py", "Detail": detail, "Status": "Not Found", "Code": code},
                                separators=(",", ":"))
            context.abort(grpc.StatusCode.NOT_FOUND, record)
        context.abort(grpc.StatusCode.PERMISSION_DENIED, detail)

    def slow(self, request, context):
        ended = threading.Event()
        context.add_callback(ended.set)
        if ended.wait(RUN_TIMEOUT):
            self.cancelled.set()
        return b""

    def handler(self):
        raw = dict(request_deserializer=None, response_serializer=None)
        return grpc.method_handlers_generic_handler("greeter.Greeter", {
            "Hello": grpc.unary_unary_rpc_method_handler(self.hello, **raw),
            "Watch": grpc.unary_stream_rpc_method_handler(self.watch, **raw),
            "Fail": grpc.unary_unary_rpc_method_handler(self.fail, **raw),
            "Slow": grpc.unary_unary_rpc_method_handler(self.slow, **raw),
        })


class GarbagePeer:
    """A TCP peer that answers every connection with bytes that are no HTTP/2 and hangs up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n\xff\xfe\x00garbage")
            except OSError:
                pass
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(RUN_TIMEOUT)


class ForeignServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.foreign = Foreign()
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        cls.server.add_generic_rpc_handlers((cls.foreign.handler(),))
        port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.server.start()
        cls.address = f"127.0.0.1:{port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(None)

    def last_metadata(self):
        with self.foreign.lock:
            return self.foreign.metadata[-1]

    def test_hello_and_watch(self):
        rc, out = run_client("--address", self.address, "ann")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[0], "Hello: Hi ann")
        self.assertEqual(out[-3:], watch_lines("ann"))

    def test_json_goes_out_with_its_content_type(self):
        rc, out = run_client("--address", self.address, "--json", "--method", "Hello", "jo")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[0], "Hello: Hi jo")
        self.assertEqual(self.last_metadata().get("x-content-type"), "application/json")

    def test_error_records_and_plain_statuses(self):
        rc, out, err = run_client_errors("--address", self.address, "--fail", "404:gone: for now", "x")
        self.assertEqual((rc, out, err), (1, [], ["error: id=py code=404 status=Not Found detail=gone: for now"]))
        rc, out, err = run_client_errors("--address", self.address, "--fail", "0:not yours", "x")
        self.assertEqual((rc, out, err), (1, [], ["error: id=greeter code=403 status=Forbidden detail=not yours"]))

    def test_headers_and_request_id_arrive(self):
        rc, out = run_client("--address", self.address, "--header", "X-Custom=v1", "--header", "X-Bad=tab\there",
                             "--request-id", "rid-7", "--method", "Hello", "h")
        self.assertEqual(rc, 0, out)
        md = self.last_metadata()
        self.assertEqual(md.get("x-custom"), "v1")
        self.assertEqual(md.get("x-request-id"), "rid-7")
        self.assertNotIn("x-bad", md)  # a value the library would refuse is dropped
        self.assertIn("request-id: rid-7", out)  # the server's trailer, as the client returns it

    def test_deadline_ends_the_call_on_both_sides(self):
        self.foreign.cancelled.clear()
        rc, _, out = run_client_errors("--address", self.address, "--timeout", "200", "--method", "Slow", "s")
        self.assertEqual(rc, 1)
        self.assertEqual(out, ["error: id=di.reror.uziror code=408 status=Request Timeout "
                               "detail=context deadline exceeded"])
        self.assertTrue(self.foreign.cancelled.wait(RUN_TIMEOUT))

    def test_dead_address_beside_a_live_one(self):
        rc, out = run_client("--address", dead_address(), "--address", self.address, "--calls", "4",
                             "--method", "Hello", "d")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[:4], ["Hello: Hi d"] * 4)

    def test_bad_peers_and_replies_give_clear_errors(self):
        garbage = GarbagePeer()
        try:
            cases = [
                ("unresolvable", "no-such-host.invalid:1", "x", "code=503"),
                ("garbage peer", garbage.address, "x", "code=503"),
                ("reply over the limit", self.address, "big", "code=429"),
                ("undecodable reply", self.address, "garbage", "code=500"),
            ]
            for name, address, who, code in cases:
                with self.subTest(name):
                    rc, _, out = run_client_errors("--address", address, "--timeout", "20000", "--method", "Hello", who)
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(len(out), 1, out)
                    self.assertTrue(out[0].startswith("error: ") and code in out[0].split(), out)
        finally:
            garbage.close()


if __name__ == "__main__":
    unittest.main()
