"""End-to-end tests of TLS: greeter_server with --tls-cert/--tls-key/--tls-client-ca/--tokens
against greeter_client and against Debian's grpcio (ssl_channel_credentials with a client
certificate). Certificates come from tests/tls/make_certs.sh (openssl) in a temporary folder. The
table of cases: trust, plain text on either side, a wrong CA, an expired certificate, a server
name that does not match unless overridden, mutual TLS with and without a client certificate (the
server shows the subject it verified), tokens absent, wrong, refused and right; no token is ever
in a log."""

import os
import shutil
import subprocess
import tempfile
import unittest

import grpc

from greeter_util import BINARY, GreeterProc, hello_reply_message, hello_request, raw, run_greeter_client
from harness_util import NO_PROXY, stop_clean

MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tls", "make_certs.sh")
RUN_TIMEOUT = 60
TOKEN = "tok-8d41c0ffee2a"          # may call everything
LIMITED_TOKEN = "tok-lim-55e0bb9d"  # may call Greeter.Fail only
SUBJECT = "O=orvex tests,CN=client-a"

CERTS = None


def setUpModule():  # pylint: disable=invalid-name
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="orvex_tls_e2e_")
    subprocess.run(["bash", MAKE_CERTS, CERTS], check=True, timeout=120)
    with open(os.path.join(CERTS, "tokens"), "w", encoding="utf-8") as f:
        f.write(f"# account token endpoints\nci-bot {TOKEN}\nlimited {LIMITED_TOKEN} Greeter.Fail\n")


def tearDownModule():  # pylint: disable=invalid-name
    shutil.rmtree(CERTS, ignore_errors=True)


def cert(name):
    return os.path.join(CERTS, name)


def run_client(*args):
    """(exit status, stdout lines, stderr text) of one greeter_client run."""
    p = run_greeter_client(*args)
    return p.returncode, p.stdout.splitlines(), p.stderr


class Server:
    """greeter_server with `args` on a free port; stop() sends SIGTERM and checks a clean exit."""

    def __init__(self, *args):
        self.proc = GreeterProc("--address", "127.0.0.1:0", "--log-level", "trace", *args, binary=BINARY)
        try:
            self.address = self.proc.wait_address()
        except BaseException:
            self.proc.kill()
            raise

    def stop(self):
        stop_clean(self.proc)
        return self.proc.out + self.proc.err


def error_code(out):
    """The code of greeter_client's "error: id=... code=N ..." line, else None."""
    for line in out:
        if line.startswith("error: "):
            return int(line.split(" code=")[1].split()[0])
    return None


class MutualTLSTest(unittest.TestCase):
    """Client certificates required, bearer tokens checked."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--tls-cert", cert("server.pem"), "--tls-key", cert("server.key"),
                            "--tls-client-ca", cert("ca.pem"), "--tokens", cert("tokens"))
        cls.outputs = []

    @classmethod
    def tearDownClass(cls):
        log = cls.server.stop()
        # The token is in no line the server wrote (at trace level) nor any client printed.
        for line in log + cls.outputs:
            assert TOKEN not in line and LIMITED_TOKEN not in line, line

    def client(self, *args):
        rc, out, err = run_client("--address", self.server.address, *args, "bob")
        self.outputs.extend(out + err.splitlines())
        # The replies, then a failed call's error line, which greeter_client writes to stderr.
        return rc, out + [l for l in err.splitlines() if l.startswith("error: ")]

    def test_greeter_client_cases(self):
        mtls = ["--tls-ca", cert("ca.pem"), "--tls-cert", cert("client.pem"), "--tls-key", cert("client.key")]
        cases = [
            ("mutual TLS with the right token", [*mtls, "--token", TOKEN], 0),
            ("no client certificate", ["--tls-ca", cert("ca.pem"), "--token", TOKEN], 503),
            ("client certificate from another CA",
             ["--tls-ca", cert("ca.pem"), "--tls-cert", cert("other-client.pem"), "--tls-key",
              cert("other-client.key"), "--token", TOKEN], 503),
            ("server checked against another CA",
             ["--tls-ca", cert("other-ca.pem"), "--tls-cert", cert("client.pem"), "--tls-key", cert("client.key"),
              "--token", TOKEN], 503),
            ("plain text to a TLS server", [], 503),
            ("token absent", mtls, 401),
            ("token wrong", [*mtls, "--token", TOKEN + "x"], 401),
            ("token refused for Hello", [*mtls, "--token", LIMITED_TOKEN], 403),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                rc, out = self.client(*args)
                if code == 0:
                    self.assertEqual(rc, 0, out)
                    self.assertEqual(out[0], "Hello: Hello bob")
                    self.assertIn(f"peer-subject: {SUBJECT}", out)
                    self.assertEqual(out[-1], "Watch: Hello bob 3")
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(error_code(out), code, out)

    def test_token_from_a_file(self):
        path = cert("token.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")
        rc, out = self.client("--tls-ca", cert("ca.pem"), "--tls-cert", cert("client.pem"), "--tls-key",
                              cert("client.key"), "--token-file", path, "--method", "Hello")
        self.assertEqual((rc, out[0]), (0, "Hello: Hello bob"), out)

    def test_python_grpcio_with_mutual_tls(self):
        with open(cert("ca.pem"), "rb") as f:
            roots = f.read()
        with open(cert("client.key"), "rb") as f:
            key = f.read()
        with open(cert("client.pem"), "rb") as f:
            chain = f.read()
        hello = "/greeter.Greeter/Hello"
        creds = grpc.ssl_channel_credentials(root_certificates=roots, private_key=key, certificate_chain=chain)
        with grpc.secure_channel(self.server.address, creds, options=NO_PROXY) as ch:
            call = ch.unary_unary(hello, request_serializer=raw, response_deserializer=hello_reply_message)
            reply, info = call.with_call(hello_request("py"), timeout=30,
                                         metadata=(("authorization", f"Bearer {TOKEN}"),))
            self.assertEqual(reply, "Hello py")
            self.assertIn(("x-peer-subject", SUBJECT), tuple(info.initial_metadata()))
            with self.assertRaises(grpc.RpcError) as ctx:
                call(hello_request("py"), timeout=30)
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
            self.assertNotIn(TOKEN, ctx.exception.details())
            with self.assertRaises(grpc.RpcError) as ctx:
                call(hello_request("py"), timeout=30, metadata=(("authorization", f"Bearer {LIMITED_TOKEN}"),))
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        # Without a client certificate the handshake fails.
        bare = grpc.ssl_channel_credentials(root_certificates=roots)
        with grpc.secure_channel(self.server.address, bare, options=NO_PROXY) as ch:
            call = ch.unary_unary(hello, request_serializer=raw, response_deserializer=hello_reply_message)
            with self.assertRaises(grpc.RpcError) as ctx:
                call(hello_request("py"), timeout=30, metadata=(("authorization", f"Bearer {TOKEN}"),))
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNAVAILABLE)


class ServerTLSTest(unittest.TestCase):
    """TLS without client certificates: names, expiry, plain text the other way round."""

    def hello(self, address, *args):
        rc, _, err = run_client("--address", address, "--method", "Hello", *args, "bob")
        return 0 if rc == 0 else error_code(err.splitlines())  # the error line is on stderr

    def test_server_name_checked_unless_overridden(self):
        server = Server("--tls-cert", cert("named.pem"), "--tls-key", cert("named.key"))
        try:
            ca = ["--tls-ca", cert("ca.pem")]
            self.assertEqual(self.hello(server.address, *ca), 503)
            self.assertEqual(self.hello(server.address, *ca, "--tls-server-name", "service.internal"), 0)
            self.assertEqual(self.hello(server.address, *ca, "--tls-server-name", "other.internal"), 503)
        finally:
            server.stop()

    def test_expired_certificate_fails(self):
        server = Server("--tls-cert", cert("expired.pem"), "--tls-key", cert("expired.key"))
        try:
            self.assertEqual(self.hello(server.address, "--tls-ca", cert("ca.pem")), 503)
        finally:
            server.stop()

    def test_tls_client_to_a_plain_server_fails(self):
        server = Server()
        try:
            self.assertEqual(self.hello(server.address, "--tls-ca", cert("ca.pem")), 503)
            self.assertEqual(self.hello(server.address), 0)
        finally:
            server.stop()


class FlagsTest(unittest.TestCase):
    def run_server(self, *args):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        p = subprocess.run([BINARY, "--address", "127.0.0.1:0", *args], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT, env=env)
        return p.returncode, p.stderr

    def test_flags_that_do_not_go_together(self):
        cases = [
            (["--tls-key", cert("server.key")], 2, "--tls-cert and --tls-key go together"),
            (["--tls-client-ca", cert("ca.pem")], 2, "--tls-client-ca needs --tls-cert and --tls-key"),
            (["--tokens", cert("tokens")], 2, "--tokens needs --tls-cert and --tls-key"),
            (["--tls-cert", cert("missing.pem"), "--tls-key", cert("server.key")], 1, "cannot be read"),
            (["--tls-cert", cert("server.pem"), "--tls-key", cert("server.key"), "--tokens", cert("missing")], 1,
             "cannot be read"),
        ]
        for args, rc, text in cases:
            with self.subTest(args=args):
                got, err = self.run_server(*args)
                self.assertEqual(got, rc, err)
                self.assertIn(text, err)
        # A client that would send its token in plain text refuses to.
        rc, out, err = run_client("--address", "127.0.0.1:1", "--token", TOKEN, "bob")
        self.assertEqual(rc, 2, out)
        self.assertIn("a bearer token is sent over TLS only", err)
        self.assertNotIn(TOKEN, err + "".join(out))


if __name__ == "__main__":
    unittest.main()
