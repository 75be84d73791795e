"""Debian's etcd as a test's own process: one member on free ports of 127.0.0.1 with its data in
a temporary folder, stopped, restarted (on the same ports, with its data or without) and removed
by the test. Only the process started here is ever signalled."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

ETCD = os.environ.get("ORVEX_ETCD", "/usr/bin/etcd")
ETCDCTL = os.environ.get("ORVEX_ETCDCTL", "/usr/bin/etcdctl")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Etcd:
    """One etcd member; `address` is its client HOST:PORT, `url` the registry URL for it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvex-etcd-e2e-")
        self.client_port, self.peer_port = free_port(), free_port()
        self.address = f"127.0.0.1:{self.client_port}"
        self.url = f"etcd://{self.address}"
        self.p = None
        self.start()

    def start(self, wipe=False):
        if wipe:
            shutil.rmtree(os.path.join(self.dir, "data"), ignore_errors=True)
        peer = f"http://127.0.0.1:{self.peer_port}"
        client = f"http://{self.address}"
        log = open(os.path.join(self.dir, "etcd.log"), "a")  # pylint: disable=consider-using-with
        self.p = subprocess.Popen(
            [ETCD, "--name", "m0", "--data-dir", os.path.join(self.dir, "data"),
             "--listen-client-urls", client, "--advertise-client-urls", client,
             "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
             "--initial-cluster", f"m0={peer}", "--heartbeat-interval", "50", "--election-timeout", "500",
             "--logger", "zap", "--log-level", "warn"],
            stdout=log, stderr=log)
        log.close()
        self.wait_healthy()

    def wait_healthy(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.p.poll() is not None:
                raise AssertionError(f"etcd exited {self.p.returncode}: {self.log()}")
            try:
                with urllib.request.urlopen(f"http://{self.address}/health", timeout=1) as r:
                    if b'"health":"true"' in r.read():
                        return
            except OSError:
                pass
            time.sleep(0.05)  # polling another process
        raise AssertionError(f"etcd not healthy: {self.log()}")

    def kill(self):
        if self.p and self.p.poll() is None:
            self.p.kill()
            self.p.wait()

    def remove(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.dir, "etcd.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def ctl(self, *args):
        env = dict(os.environ, ETCDCTL_API="3")
        env.pop("http_proxy", None)
        env.pop("HTTP_PROXY", None)
        p = subprocess.run([ETCDCTL, "--endpoints", self.address, *args], capture_output=True, text=True,
                           timeout=30, env=env, check=True)
        return p.stdout

    def keys(self, prefix="/orvex/registry/"):
        return [l for l in self.ctl("get", "--prefix", "--keys-only", prefix).splitlines() if l]

    def wait_keys(self, want, prefix="/orvex/registry/voduz/greeter/", timeout=15):
        """Blocks until the keys under `prefix` are exactly `want` (a list); returns the time it took."""
        start = time.monotonic()
        deadline = start + timeout
        while True:
            got = sorted(self.keys(prefix))
            if got == sorted(want):
                return time.monotonic() - start
            if time.monotonic() > deadline:
                raise AssertionError(f"keys {got}, want {sorted(want)}")
            time.sleep(0.05)  # polling another process
