"""A hostile HTTP/2 peer for the end-to-end tests, on Debian's python3-h2: it sends gRPC calls
with headers a well-behaved client would refuse to send, opens calls without their request, and
reads what the server answers frame by frame. Waits are on socket events with a deadline."""

import select
import socket
import struct
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions


def grpc_message(body):
    """One gRPC length-prefixed message: flag 0 (not compressed), 4-byte big-endian length."""
    return struct.pack(">BI", 0, len(body)) + body


class Call:
    """What the peer has seen of one stream."""

    def __init__(self):
        self.headers = None   # response headers as [(bytes, bytes)], None before they arrive
        self.trailers = None  # trailers as [(bytes, bytes)] (a trailers-only reply has only these)
        self.data = b""
        self.reset = None     # the RST_STREAM error code, when the server reset the stream
        self.ended = False

    def header(self, name):
        """The first value of a response header or trailer, as text; None when absent."""
        for block in (self.headers or [], self.trailers or []):
            for key, value in block:
                if key == name.encode():
                    return value.decode("latin-1")
        return None

    @property
    def status(self):
        """The grpc-status as an int; None when the call ended without one."""
        value = self.header("grpc-status")
        return None if value is None else int(value)

    def messages(self):
        """The gRPC messages in the received DATA."""
        out, i = [], 0
        while i + 5 <= len(self.data):
            _, length = struct.unpack(">BI", self.data[i:i + 5])
            out.append(self.data[i + 5:i + 5 + length])
            i += 5 + length
        return out


class Peer:
    """One HTTP/2 connection to a gRPC server at HOST:PORT; not thread-safe."""

    def __init__(self, address, timeout=30):
        host, port = address.rsplit(":", 1)
        self.authority = address.encode()
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Header values go out and come in as they are: checking them is what the tests do.
        config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                           normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        # Plain literals: h2's pure-Python Huffman coder takes minutes over a 1 MiB value.
        encode = self.conn.encoder.encode
        self.conn.encoder.encode = lambda headers, huffman=True: encode(headers, huffman=False)
        self.conn.initiate_connection()
        self.calls = {}
        self.closed = False   # the connection is over (EOF, a GOAWAY with an error, an h2 error)
        self.goaway = None    # the GOAWAY error code, when one arrived
        self.error = None     # the h2 error that ended the connection, if any
        self._inbox = b""
        self._pings = 0
        self._acks = set()
        self._flush()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self, path, headers=(), body=None, end=True):
        """Sends HEADERS for `path` with the extra (bytes, bytes) `headers`; with `body`, one
        DATA frame carrying it as a gRPC message, ending the stream when `end`. Returns the id."""
        stream_id = self.conn.get_next_available_stream_id()
        block = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()),
                 (b":authority", self.authority), (b"content-type", b"application/grpc"),
                 (b"te", b"trailers"), *headers]
        self.conn.send_headers(stream_id, block, end_stream=False)
        self.calls[stream_id] = Call()
        if body is not None:
            self.conn.send_data(stream_id, grpc_message(body), end_stream=end)
        self._flush()
        return stream_id

    def send(self, stream_id, body, end=True):
        """Sends the request message on an open stream."""
        self.conn.send_data(stream_id, grpc_message(body), end_stream=end)
        self._flush()

    def sync(self, timeout=30):
        """Returns once the server has answered a PING sent now, so it has read every frame
        sent before it."""
        self._pings += 1
        opaque = self._pings.to_bytes(8, "big")
        self.conn.ping(opaque)
        self._flush()
        self.wait_for(lambda: opaque in self._acks or self.closed, timeout,
                      f"no PING ACK within {timeout} s")

    def wait(self, stream_id, timeout=30):
        """Reads until the stream ended, was reset, or the connection closed; returns its Call."""
        call = self.calls[stream_id]
        self.wait_for(lambda: call.ended or call.reset is not None or self.closed, timeout,
                      f"the call on stream {stream_id} did not end within {timeout} s")
        return call

    def wait_for(self, condition, timeout=30, what="the server did not answer in time"):
        """Reads frames until `condition()` holds; AssertionError(what) when `timeout` passes
        first."""
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(what)
            readable, _, _ = select.select([self.sock], [], [], left)
            if readable:
                self._read()

    def _read(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return
        self._inbox += data
        # Frame by frame, so that a graceful GOAWAY is seen (and h2 reopened) before the frames
        # that follow it in the same read.
        while len(self._inbox) >= 9 and not self.closed:
            size = 9 + int.from_bytes(self._inbox[:3], "big")
            if len(self._inbox) < size:
                break
            frame, self._inbox = self._inbox[:size], self._inbox[size:]
            try:
                events = self.conn.receive_data(frame)
            except h2.exceptions.ProtocolError as e:
                # What the server sent breaks HTTP/2 (or h2's limits, such as a header block
                # over 64 KiB): the connection is over; tests report why.
                self.error = e
                self.closed = True
                return
            for event in events:
                self._on(event)
        self._flush()

    def _on(self, event):
        call = self.calls.get(getattr(event, "stream_id", None))
        if isinstance(event, h2.events.ResponseReceived):
            call.headers = event.headers
        elif isinstance(event, h2.events.TrailersReceived):
            call.trailers = event.headers
        elif isinstance(event, h2.events.DataReceived):
            call.data += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            call.ended = True
        elif isinstance(event, h2.events.StreamReset) and call is not None:
            call.reset = event.error_code
        elif isinstance(event, h2.events.PingAckReceived):
            self._acks.add(event.ping_data)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = event.error_code
            if event.error_code == h2.errors.ErrorCodes.NO_ERROR:
                # A graceful GOAWAY lets the streams already open finish (RFC 9113, 6.8), but
                # h2 closes its whole connection on any GOAWAY: reopen it to read them.
                self.conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
            else:
                self.closed = True

    def _flush(self):
        out = self.conn.data_to_send()
        if out:
            try:
                self.sock.sendall(out)
            except (ConnectionResetError, BrokenPipeError):
                self.closed = True
