"""Peers for the resource-edge tests and bench/hostile_edges.py: raw HTTP/2 frames that h2 will
not send (an unfinished header block), a message sent under flow control, a gzip bomb, idle
connections, and readers of a server process's memory and CPU. Every loop is bounded in bytes and
time; everything talks to 127.0.0.1 only."""

import os
import select
import socket
import struct
import time
import zlib

import hpack

from h2_peer import Peer

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS, CONTINUATION = 0x1, 0x4, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream_id) + payload


def connect(address, timeout=10):
    host, port = address.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def proc_status(pid):
    """VmHWM and VmRSS of `pid` in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0]) * 1024
    return out


def cpu_seconds(pid):
    """User plus system CPU time of `pid`, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closed_by_server(sock, timeout):
    """True once the server closed `sock` (EOF or reset) within `timeout` seconds; what it sends
    meanwhile is read and dropped."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], left)
        if readable:
            try:
                if not sock.recv(65536):
                    return True
            except (ConnectionResetError, BrokenPipeError):
                return True


def request_headers(address, path, extra=()):
    enc = hpack.Encoder()
    return enc.encode([(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()),
                       (b":authority", address.encode()), (b"content-type", b"application/grpc"),
                       (b"te", b"trailers"), *extra], huffman=False)


def ack_server_settings(sock, timeout):
    """Reads frames until the server's SETTINGS arrives, then acknowledges it."""
    inbox, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        while len(inbox) >= 9:
            size = 9 + int.from_bytes(inbox[:3], "big")
            if len(inbox) < size:
                break
            kind, flags = inbox[3], inbox[4]
            inbox = inbox[size:]
            if kind == SETTINGS and not flags & 0x1:
                sock.sendall(frame(SETTINGS, 0x1, 0))
                return
        readable, _, _ = select.select([sock], [], [], 0.5)
        if readable:
            inbox += sock.recv(65536)
    raise AssertionError("no SETTINGS from the server")


def unfinished_header_block(address, path, total, timeout=20, ack=False):
    """Sends HEADERS without END_HEADERS and then CONTINUATION frames that carry one literal
    header value of `total` bytes, never ending the block; with `ack`, after acknowledging the
    server's SETTINGS (so its advertised header limit is in force). Returns (bytes sent, the server
    closed the connection)."""
    sock = connect(address, timeout)
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0))
    if ack:
        ack_server_settings(sock, timeout)
    # A literal header without indexing whose value is `total` bytes long (7-bit length prefix).
    name = b"x-big"
    prefix = bytes([0x00, len(name)]) + name
    n, length = total, bytearray()
    if n < 127:
        length.append(n)
    else:
        length.append(127)
        n -= 127
        while n >= 128:
            length.append(n % 128 + 128)
            n //= 128
        length.append(n)
    sock.sendall(frame(HEADERS, 0, 1, request_headers(address, path) + prefix + bytes(length)))
    chunk = b"v" * 16384
    sent, deadline = 0, time.monotonic() + timeout
    try:
        while sent < total and time.monotonic() < deadline:
            part = chunk[:min(len(chunk), total - sent)]
            sock.sendall(frame(CONTINUATION, 0, 1, part))
            sent += len(part)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        return sent, True
    closed = closed_by_server(sock, 2)
    sock.close()
    return sent, closed


def send_message(peer, stream_id, length, payload_total, flag=0, timeout=20):
    """Sends a gRPC message prefix announcing `length` bytes, then up to `payload_total` bytes of
    its body as flow control allows. Returns the bytes of body the server took before it ended
    the stream or the connection, or the deadline passed."""
    conn = peer.conn
    conn.send_data(stream_id, struct.pack(">BI", flag, length), end_stream=False)
    peer._flush()
    call = peer.calls[stream_id]
    sent, deadline = 0, time.monotonic() + timeout
    chunk = b"\0" * 16384
    while sent < payload_total and time.monotonic() < deadline:
        if call.ended or call.reset is not None or peer.closed:
            break
        window = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size)
        if window <= 0:
            readable, _, _ = select.select([peer.sock], [], [], 0.5)
            if readable:
                peer._read()
            continue
        n = min(window, payload_total - sent, len(chunk))
        conn.send_data(stream_id, chunk[:n], end_stream=False)
        peer._flush()
        sent += n
        readable, _, _ = select.select([peer.sock], [], [], 0)
        if readable:
            peer._read()
    return sent


def gzip_bomb(inflated):
    """A gzip stream of `inflated` zero bytes (about 1/1000 of that size)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = b"\0" * (1 << 20)
    out, left = [], inflated
    while left > 0:
        n = min(left, len(zeros))
        out.append(c.compress(zeros[:n]))
        left -= n
    out.append(c.flush())
    return b"".join(out)


def compressed_call(address, path, body, encoding=b"gzip", timeout=20):
    """One unary call whose message is `body`, flagged compressed with `encoding`. Returns the
    Call (status, reset) or None when the connection ended without an answer."""
    with Peer(address, timeout=timeout) as peer:
        sid = peer.open(path, [(b"grpc-encoding", encoding)])
        conn = peer.conn
        data = struct.pack(">BI", 1, len(body)) + body
        off = 0
        deadline = time.monotonic() + timeout
        while off < len(data) and time.monotonic() < deadline and not peer.closed:
            call = peer.calls[sid]
            if call.ended or call.reset is not None:
                break
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if window <= 0:
                readable, _, _ = select.select([peer.sock], [], [], 0.5)
                if readable:
                    peer._read()
                continue
            n = min(window, len(data) - off)
            conn.send_data(sid, data[off:off + n], end_stream=off + n == len(data))
            peer._flush()
            off += n
        try:
            return peer.wait(sid, timeout=max(deadline - time.monotonic(), 1))
        except AssertionError:
            return None
