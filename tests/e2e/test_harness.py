"""End-to-end tests of graceful_shutdown: the real binary, real signals, real sockets."""

import concurrent.futures
import signal
import socket
import sys
import threading
import time
import unittest

import grpc

from harness_util import (DATE_PREFIX, NEW_CONNECTION, NO_PROXY, PORT, Proc, do_work_callable,
                          sanitizer_report, wait_port, wait_port_closed)


class EntryTest(unittest.TestCase):
    def test_other_arguments_do_nothing(self):
        for args in ([], ["Server"], ["serve"], ["serverx"], ["clients"], ["CLIENT"], [""], ["-h"]):
            with self.subTest(args=args):
                p = Proc(*args)
                self.assertEqual(p.finish(timeout=30), 0)
                self.assertEqual(p.out, [])
                self.assertEqual(len(p.err), 1, p.err)
                self.assertRegex(p.err[0], DATE_PREFIX)
                self.assertIn("maxprocs: ", p.err[0])


class ServerTest(unittest.TestCase):
    def start_server(self, *extra):
        server = Proc("server", *extra)
        self.addCleanup(server.kill)
        server.wait_line("run server", stream="err")
        wait_port()
        return server

    def assert_clean(self, proc):
        self.assertEqual(sanitizer_report(proc.out + proc.err), [])

    def run_signal_during_call(self, sig, description, second_signal=False):
        server = self.start_server("extra", "args")
        client = Proc("client")
        self.addCleanup(client.kill)
        server.wait_line("Starting long-running operation")
        time.sleep(2)  # the scenario: the signal arrives two seconds into the call
        server.signal(sig)
        server.wait_line(f"handle signal {description}, exiting")
        if second_signal:
            server.wait_line("wait for Stop")
            server.signal(signal.SIGINT)
            server.signal(signal.SIGTERM)
        self.assertEqual(server.finish(), 0)
        self.assertEqual(client.finish(), 0)
        out = server.out
        self.assertIn("svc Run", out)
        self.assertIn("wait for ctx.Done", out)
        self.assertLess(out.index(f"handle signal {description}, exiting"), out.index("Operation completed"))
        self.assertLess(out.index("Operation completed"), out.index("svc End"))
        self.assertTrue(set(out[out.index("svc End") + 1:]) <= {"Stopped"}, out)
        self.assertNotIn("Operation interrupted", out)
        self.assertEqual(out.count(f"handle signal {description}, exiting"), 1)
        self.assertTrue(any(l.endswith("run server") and DATE_PREFIX.match(l) for l in server.err))
        self.assertTrue(any(l.endswith("all fine") for l in client.err), client.err + client.out)
        self.assertTrue(any(l.endswith("create grpc conn") for l in client.err))
        self.assert_clean(server)
        self.assert_clean(client)

    def test_sigint_during_call_lets_it_complete(self):
        self.run_signal_during_call(signal.SIGINT, "interrupt")

    def test_sigterm_during_call_and_second_signal_ignored(self):
        self.run_signal_during_call(signal.SIGTERM, "terminated", second_signal=True)

    def test_port_taken_ends_without_signal(self):
        with socket.socket() as blocker:
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", PORT))
            blocker.listen()
            server = Proc("server")
            self.addCleanup(server.kill)
            self.assertEqual(server.finish(timeout=30), 0)
        self.assertIn("svc Run", server.out)
        self.assertIn("svc End", server.out)
        # The stop-waiter task may still print its lines while the process exits.
        allowed = {"svc Run", "wait for ctx.Done", "svc End", "wait for Stop", "Stopped"}
        self.assertTrue(set(server.out) <= allowed, server.out)
        self.assertTrue(any(l.endswith("run server") for l in server.err))
        self.assert_clean(server)

    def test_client_started_first_waits_for_server(self):
        client = Proc("client")
        self.addCleanup(client.kill)
        client.wait_line("create grpc conn", stream="err")
        server = self.start_server()
        server.wait_line("Operation completed", timeout=30)
        self.assertEqual(client.finish(), 0)
        self.assertTrue(any(l.endswith("all fine") for l in client.err), client.err)
        server.signal(signal.SIGINT)
        self.assertEqual(server.finish(), 0)
        self.assert_clean(server)

    def test_load_fifty_calls_in_flight_at_sigterm(self):
        server = self.start_server()
        channel = grpc.insecure_channel(f"127.0.0.1:{PORT}", options=NO_PROXY)
        call = do_work_callable(channel)
        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            futures = [pool.submit(call, None, timeout=30) for _ in range(50)]
            deadline = time.monotonic() + 20
            while server.out.count("Starting long-running operation") < 50:
                self.assertLess(time.monotonic(), deadline, "calls did not all start")
                time.sleep(0.02)
            server.signal(signal.SIGTERM)
            server.wait_line("handle signal terminated, exiting")
            server.wait_line("wait for Stop")
            wait_port_closed()
            # A new connection after the stop began is refused; the call fails, never succeeds.
            # The local subchannel pool makes it a new connection: from the global pool the
            # channel would reuse the first channel's connection, still open until GOAWAY.
            late = grpc.insecure_channel(f"127.0.0.1:{PORT}", options=NEW_CONNECTION)
            with self.assertRaises(grpc.RpcError) as caught:
                do_work_callable(late)(None, timeout=10)
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
            late.close()
            results = [f.result() for f in futures]
        self.assertEqual(results, ["Work done"] * 50)
        channel.close()
        self.assertEqual(server.finish(), 0)
        self.assertEqual(server.out.count("Operation completed"), 50)
        self.assert_clean(server)

    def test_two_hundred_calls_run_side_by_side(self):
        server = self.start_server()
        channel = grpc.insecure_channel(f"127.0.0.1:{PORT}", options=NO_PROXY)
        call = do_work_callable(channel)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            results = list(pool.map(lambda _: call(None, timeout=60), range(200)))
        elapsed = time.monotonic() - started
        self.assertEqual(results, ["Work done"] * 200)
        # Each call works 4 s; run one after another they would take 800 s. A generous bound
        # shows that no handler waited for another.
        self.assertLess(elapsed, 20, f"200 calls took {elapsed:.1f}s")
        channel.close()
        server.signal(signal.SIGINT)
        self.assertEqual(server.finish(), 0)
        self.assert_clean(server)


class UnimplementedPeerTest(unittest.TestCase):
    def test_client_reports_unimplemented(self):
        def unimplemented(request, context):
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "method DoWork not implemented")

        handler = grpc.method_handlers_generic_handler(
            "handler.TestService",
            {"DoWork": grpc.unary_unary_rpc_method_handler(unimplemented)})
        server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4))
        server.add_generic_rpc_handlers((handler,))
        server.add_insecure_port(f"127.0.0.1:{PORT}")
        server.start()
        try:
            client = Proc("client")
            self.addCleanup(client.kill)
            self.assertEqual(client.finish(), 0)
        finally:
            server.stop(0)
        self.assertEqual(client.out, [
            "Client call failed: rpc error: code = Unimplemented desc = method DoWork not implemented"])
        self.assertTrue(client.err[-1].endswith("Expected reply 'Work done', got ''"), client.err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
