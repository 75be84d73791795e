#!/usr/bin/python3
"""Hostile-peer figures for greeter_server against a plain generated server on the same library
(plain_greeter_server), side by side: descriptors running out, idle connections, an unfinished
header block, an oversized message, a gzip bomb, and a client against a stalled stream.

  bench/hostile_edges.py --framework BUILD/examples/greeter/greeter_server \
      --plain BUILD/bench/plain_greeter_server [--before OLD/greeter_server] \
      [--framework-args "--memory-quota 16777216"] [--plain-args "--arg NAME=INT"] \
      [--only NAME,...] [--scale N]

Figures are memory (the server's peak RSS growth, VmHWM), CPU seconds and outcomes; --scale
multiplies the sizes (a descriptor limit of 256 and 100 connections beyond it, unfinished header block 128 MiB, oversized message 64 MiB, gzip bomb
inflating to 256 MiB). Only 127.0.0.1 is used; the one greeter_client case (a stalled stream)
is tests/e2e/test_hostile_edges.py's."""

import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import grpc  # noqa: E402

import edge_peers  # noqa: E402
from h2_peer import Peer  # noqa: E402

HELLO = "/greeter.Greeter/Hello"
MIB = 1 << 20


class Server:
    def __init__(self, binary, nofile=None, extra=()):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.p = subprocess.Popen([binary, "--address", "127.0.0.1:0", *extra], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, preexec_fn=limit, env=env)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()
        line = self.p.stdout.readline().strip()
        assert line.startswith("listening on "), line
        self.address = line[len("listening on "):]
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def mem(self):
        return edge_peers.proc_status(self.p.pid)

    def cpu(self):
        return edge_peers.cpu_seconds(self.p.pid)

    def hello(self, timeout=5):
        ch = grpc.insecure_channel(self.address, options=[("grpc.enable_http_proxy", 0)])
        try:
            ch.unary_unary(HELLO, request_serializer=bytes, response_deserializer=bytes)(
                b"\x0a\x01x", timeout=timeout)
            return "ok"
        except grpc.RpcError as e:
            return e.code().name
        finally:
            ch.close()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def measured(server, fn):
    before = server.mem()
    cpu0 = server.cpu()
    t0 = time.monotonic()
    outcome = fn()
    took = time.monotonic() - t0
    after = server.mem()
    return {"outcome": outcome, "hwm_growth_mb": (after["VmHWM"] - before["VmHWM"]) / 1e6,
            "cpu_s": server.cpu() - cpu0, "wall_s": took}


def emfile(binary, scale, extra=()):
    limit = 256 * scale
    s = Server(binary, nofile=limit, extra=extra)
    try:
        socks = []
        for _ in range(limit + 100):
            try:
                socks.append(edge_peers.connect(s.address, timeout=2))
            except OSError:
                break
        time.sleep(1)  # the accept loop meets the limit
        for x in socks:
            x.close()
        time.sleep(1)
        return {"outcome": f"{len(socks)} idle conns under nofile {limit}, then Hello: {s.hello()}",
                "log": [l.strip()[:120] for l in s.err if "open files" in l.lower()][:2]}
    finally:
        s.stop()


def preface_idle(binary, scale, extra=()):
    s = Server(binary, extra=extra)
    try:
        sock = edge_peers.connect(s.address)
        sock.sendall(edge_peers.PREFACE + edge_peers.frame(edge_peers.SETTINGS, 0, 0))
        t0 = time.monotonic()
        closed = edge_peers.closed_by_server(sock, 15 * scale)
        return {"outcome": f"closed after {time.monotonic() - t0:.1f} s" if closed
                else f"still open after {15 * scale} s"}
    finally:
        s.stop()


def header_block(binary, scale, extra=()):
    s = Server(binary, extra=extra)
    try:
        r = measured(s, lambda: edge_peers.unfinished_header_block(s.address, HELLO, 128 * MIB * scale))
        sent, closed = r["outcome"]
        r["outcome"] = f"{sent / MIB:.0f} MiB taken, {'closed' if closed else 'open'}; then Hello: {s.hello()}"
        return r
    finally:
        s.stop()


def oversized(binary, scale, extra=()):
    s = Server(binary, extra=extra)
    try:
        def run():
            with Peer(s.address) as peer:
                sid = peer.open(HELLO)
                took = edge_peers.send_message(peer, sid, 64 * MIB * scale, 64 * MIB * scale)
                call = peer.calls[sid]
                return f"{took / MIB:.1f} MiB of body taken, status {call.status}, reset {call.reset}"
        r = measured(s, run)
        r["outcome"] += f"; then Hello: {s.hello()}"
        return r
    finally:
        s.stop()


def gzip_bomb(binary, scale, extra=()):
    bomb = edge_peers.gzip_bomb(256 * MIB * scale)
    s = Server(binary, extra=extra)
    try:
        def run():
            call = edge_peers.compressed_call(s.address, HELLO, bomb)
            if call is None:
                return "no answer"
            return f"{len(bomb) / MIB:.2f} MiB -> {256 * scale} MiB: status {call.status} " \
                   f"{call.header('grpc-message')!r}"
        return measured(s, run)
    finally:
        s.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--framework", required=True)
    ap.add_argument("--plain", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--plain-args", default="", help="extra arguments of the plain server, space-separated")
    ap.add_argument("--framework-args", default="", help="extra arguments of greeter_server, space-separated")
    ap.add_argument("--before", default="", help="an earlier greeter_server to measure beside them")
    a = ap.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    scenarios = {"emfile": emfile, "preface_idle": preface_idle, "header_block": header_block,
                 "oversized": oversized, "gzip_bomb": gzip_bomb}
    only = [x for x in a.only.split(",") if x]
    for name, fn in scenarios.items():
        if only and name not in only:
            continue
        servers = [("before", a.before, []), ("framework", a.framework, a.framework_args.split()),
                   ("plain", a.plain, a.plain_args.split())]
        for label, binary, extra in servers:
            if binary in ("", "-"):
                continue
            print(f"{name:13} {label:9} {fn(binary, a.scale, extra)}", flush=True)


if __name__ == "__main__":
    main()
