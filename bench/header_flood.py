#!/usr/bin/env python3
"""What one header block that repeats a key costs a server: the plain generated gRPC C++ server
and the framework's dispatch, side by side on the same library (dispatch_bench's two server
modes), each sent the same request by a raw HTTP/2 peer (python3-h2) before the peer
acknowledges the server's SETTINGS (so the library's 16 MiB default applies, not the 8 KiB it
advertises). HPACK indexes the entry once: a few kB on the wire, megabytes of metadata.

Prints, per server, the grpc-status, the peak RSS before and after, and the CPU time the
requests took, then the framework's figures as ratios of the generated server's.

  bench/header_flood.py DISPATCH_BENCH [--repeats 1200] [--value-bytes 4000] [--requests 3]
"""

import argparse
import fcntl
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from h2_peer import Peer  # noqa: E402  pylint: disable=wrong-import-position


def usage(pid):
    """(peak RSS MiB, CPU seconds) of a process."""
    with open(f"/proc/{pid}/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return hwm / 1024, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def serve(binary, kind):
    """Starts `binary --serve kind` with its control pipes on descriptors 3 and 4; returns the
    process, the pipe to it, and its port."""
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()

    def pipes():
        # Copies above the targets first: a dup2 onto its own descriptor would keep it
        # close-on-exec.
        r, w = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10), fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
        os.dup2(r, 3)
        os.dup2(w, 4)

    p = subprocess.Popen([binary, "--serve", kind], preexec_fn=pipes, close_fds=False,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(to_child_r)
    os.close(from_child_w)
    reader = os.fdopen(from_child_r)
    line = reader.readline().split()
    if len(line) != 2 or line[0] != "port":
        p.kill()
        raise SystemExit(f"{kind}: no port line ({line})")
    return p, to_child_w, reader, int(line[1])


def flood(address, path, repeats, value, requests):
    statuses = []
    for _ in range(requests):
        with Peer(address, timeout=600) as peer:
            # Sent at once: the server's SETTINGS are not read, so not acknowledged.
            sid = peer.open(path, [(b"x-repeated", value)] * repeats, b"\x0a\x03big")
            call = peer.wait(sid, timeout=600)
            statuses.append(call.status if call.status is not None else f"reset {call.reset}")
    return statuses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dispatch_bench")
    ap.add_argument("--repeats", type=int, default=1200)
    ap.add_argument("--value-bytes", type=int, default=4000)
    ap.add_argument("--requests", type=int, default=3)
    a = ap.parse_args()
    value = b"v" * a.value_bytes
    rows = {}
    for kind, path in (("generated", "/bench.Direct/Hello"), ("framework", "/bench.Framework/Hello")):
        p, ctl, reader, port = serve(a.dispatch_bench, kind)
        try:
            address = f"127.0.0.1:{port}"
            time.sleep(0.2)  # let the start-up's allocations settle before the first reading
            rss0, cpu0 = usage(p.pid)
            began = time.monotonic()
            statuses = flood(address, path, a.repeats, value, a.requests)
            wall = time.monotonic() - began
            rss1, cpu1 = usage(p.pid)
        finally:
            os.close(ctl)
            reader.close()
            p.wait(timeout=60)
        rows[kind] = (statuses, rss0, rss1, cpu1 - cpu0, wall)
        print(f"{kind:9}  status {statuses}  peak RSS {rss0:.0f} -> {rss1:.0f} MiB  "
              f"CPU {cpu1 - cpu0:.2f} s  wall {wall:.2f} s")
    g, f = rows["generated"], rows["framework"]
    grow = lambda r: max(r[2] - r[1], 0.1)  # noqa: E731
    print(f"framework / generated: RSS growth {grow(f) / grow(g):.1f}x, "
          f"CPU {f[3] - g[3]:+.2f} s ({a.requests} requests of {a.repeats} x {a.value_bytes} bytes)")


if __name__ == "__main__":
    main()
