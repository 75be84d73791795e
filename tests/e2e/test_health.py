"""End-to-end tests of greeter_server's health checking and server reflection with Debian's
grpcio as the caller: the stubs of the two standard protocols are compiled here, at run time,
with grpc_tools.protoc, and greeter's messages are built from the descriptors the server sends,
as a grpcurl-style client does without the .proto file."""

import importlib
import os
import shutil
import signal
import sys
import tempfile
import unittest

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from grpc_tools import protoc

from greeter_util import (SERVICE, TIMEOUT, GreeterProc, ServerFixture, channel, hello_reply_message,
                          hello_request)
from h2_peer import Peer
from harness_util import sanitizer_report

HEALTH_PROTO = """
syntax = "proto3";
package grpc.health.v1;
message HealthCheckRequest { string service = 1; }
message HealthCheckResponse {
  enum ServingStatus { UNKNOWN = 0; SERVING = 1; NOT_SERVING = 2; SERVICE_UNKNOWN = 3; }
  ServingStatus status = 1;
}
service Health {
  rpc Check(HealthCheckRequest) returns (HealthCheckResponse);
  rpc Watch(HealthCheckRequest) returns (stream HealthCheckResponse);
}
"""

# The reflection protocol; one text for both of its package names.
REFLECTION_PROTO = """
syntax = "proto3";
package PACKAGE;
service ServerReflection {
  rpc ServerReflectionInfo(stream ServerReflectionRequest) returns (stream ServerReflectionResponse);
}
message ServerReflectionRequest {
  string host = 1;
  oneof message_request {
    string file_by_filename = 3;
    string file_containing_symbol = 4;
    ExtensionRequest file_containing_extension = 5;
    string all_extension_numbers_of_type = 6;
    string list_services = 7;
  }
}
message ExtensionRequest { string containing_type = 1; int32 extension_number = 2; }
message ServerReflectionResponse {
  string valid_host = 1;
  ServerReflectionRequest original_request = 2;
  oneof message_response {
    FileDescriptorResponse file_descriptor_response = 4;
    ExtensionNumberResponse all_extension_numbers_response = 5;
    ListServiceResponse list_services_response = 6;
    ErrorResponse error_response = 7;
  }
}
message FileDescriptorResponse { repeated bytes file_descriptor_proto = 1; }
message ExtensionNumberResponse { string base_type_name = 1; repeated int32 extension_number = 2; }
message ListServiceResponse { repeated ServiceResponse service = 1; }
message ServiceResponse { string name = 1; }
message ErrorResponse { int32 error_code = 1; string error_message = 2; }
"""

PROTOS = {
    "orvex_test_health.proto": HEALTH_PROTO,
    "orvex_test_reflection_v1alpha.proto": REFLECTION_PROTO.replace("PACKAGE", "grpc.reflection.v1alpha"),
    "orvex_test_reflection_v1.proto": REFLECTION_PROTO.replace("PACKAGE", "grpc.reflection.v1"),
}

_stubs = {}


def stubs():
    """The generated modules by proto name (without ".proto"), compiled once per process."""
    if not _stubs:
        out = tempfile.mkdtemp(prefix="orvex-health-")
        try:
            for name, text in PROTOS.items():
                with open(os.path.join(out, name), "w", encoding="utf-8") as f:
                    f.write(text)
            rc = protoc.main(["protoc", f"-I{out}", f"--python_out={out}", f"--grpc_python_out={out}",
                              *PROTOS])
            if rc != 0:
                raise RuntimeError(f"grpc_tools.protoc failed: {rc}")
            sys.path.insert(0, out)
            try:
                for name in PROTOS:
                    base = name[:-len(".proto")]
                    _stubs[base] = (importlib.import_module(base + "_pb2"),
                                    importlib.import_module(base + "_pb2_grpc"))
            finally:
                sys.path.remove(out)
        finally:
            shutil.rmtree(out)
    return _stubs


def health():
    return stubs()["orvex_test_health"]


def reflection(version="v1alpha"):
    return stubs()[f"orvex_test_reflection_{version}"]


def health_status(name):
    return health()[0].HealthCheckResponse.ServingStatus.Value(name)


def shape(file):
    """A file's package, messages, enums and services, without names of files or JSON."""
    copy = descriptor_pb2.FileDescriptorProto()
    copy.CopyFrom(file)
    for message in copy.message_type:
        for field in message.field:
            field.ClearField("json_name")
    return (copy.package, copy.syntax, list(copy.message_type), list(copy.enum_type), list(copy.service))


class ServedTest(ServerFixture, unittest.TestCase):
    """A running greeter_server: what health checking and reflection answer."""

    def check(self, service):
        pb, grpc_pb = health()
        return grpc_pb.HealthStub(self.channel).Check(pb.HealthCheckRequest(service=service), timeout=TIMEOUT)

    def test_check(self):
        for service in ("", "greeter.Greeter"):
            with self.subTest(service=service):
                self.assertEqual(self.check(service).status, health_status("SERVING"))
        for service in ("nope.Nope", "Greeter"):
            with self.subTest(service=service):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.check(service)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.NOT_FOUND)

    def test_watch_of_an_unknown_service(self):
        pb, grpc_pb = health()
        watch = grpc_pb.HealthStub(self.channel).Watch(pb.HealthCheckRequest(service="nope.Nope"), timeout=TIMEOUT)
        self.assertEqual(next(watch).status, health_status("SERVICE_UNKNOWN"))
        watch.cancel()

    def ask(self, version, *requests):
        pb, grpc_pb = reflection(version)
        stub = grpc_pb.ServerReflectionStub(self.channel)
        return list(stub.ServerReflectionInfo(iter([pb.ServerReflectionRequest(**r) for r in requests]),
                                              timeout=TIMEOUT))

    def test_reflection_lists_the_services(self):
        want = {"greeter.Greeter", "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                "grpc.reflection.v1.ServerReflection"}
        for version in ("v1alpha", "v1"):
            with self.subTest(version=version):
                (answer,) = self.ask(version, {"list_services": ""})
                self.assertEqual({s.name for s in answer.list_services_response.service}, want)

    def test_every_listed_service_resolves(self):
        # As a client that describes every service does (grpcurl's "describe").
        (listed,) = self.ask("v1", {"list_services": ""})
        names = [s.name for s in listed.list_services_response.service]
        answers = self.ask("v1", *[{"file_containing_symbol": name} for name in names])
        self.assertEqual(len(answers), len(names))
        served = {}
        for name, answer in zip(names, answers):
            with self.subTest(service=name):
                files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                         for b in answer.file_descriptor_response.file_descriptor_proto]
                self.assertTrue(files, answer.error_response.error_message)
                pool = descriptor_pool.DescriptorPool()
                for f in reversed(files):
                    pool.Add(f)
                self.assertTrue(pool.FindServiceByName(name).methods)
                served[name] = files[0]
        # The protocols' descriptors agree with their texts above, message by message.
        for module, name in ((health()[0], "grpc.health.v1.Health"),
                             (reflection("v1alpha")[0], "grpc.reflection.v1alpha.ServerReflection"),
                             (reflection("v1")[0], "grpc.reflection.v1.ServerReflection")):
            with self.subTest(protocol=name):
                want = descriptor_pb2.FileDescriptorProto()
                module.DESCRIPTOR.CopyToProto(want)
                self.assertEqual(shape(served[name]), shape(want))

    def test_reflection_describes_greeter_for_a_call_without_its_proto(self):
        answers = self.ask("v1alpha", {"file_containing_symbol": "greeter.HelloRequest"},
                           {"file_containing_symbol": "greeter.Nope"})
        self.assertEqual(len(answers), 2)
        files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                 for b in answers[0].file_descriptor_response.file_descriptor_proto]
        self.assertIn("HelloRequest", [m.name for m in files[0].message_type])
        self.assertIn("Greeter", [s.name for s in files[0].service])
        self.assertEqual(answers[1].error_response.error_code, grpc.StatusCode.NOT_FOUND.value[0])

        # The messages of a call to greeter.Greeter/Hello, from those descriptors alone.
        pool = descriptor_pool.DescriptorPool()
        for f in reversed(files):  # imports first
            pool.Add(f)
        method = pool.FindServiceByName("greeter.Greeter").FindMethodByName("Hello")
        factory = message_factory.MessageFactory(pool)
        request_class = factory.GetPrototype(method.input_type)
        reply_class = factory.GetPrototype(method.output_type)
        hello = self.channel.unary_unary(SERVICE + "Hello", request_serializer=request_class.SerializeToString,
                                         response_deserializer=reply_class.FromString)
        self.assertEqual(hello(request_class(name="reflected"), timeout=TIMEOUT).message, "Hello reflected")


class StopTest(unittest.TestCase):
    """A graceful stop held by a call in flight: health answers NOT_SERVING from its start."""

    def test_not_serving_during_a_stop_with_a_call_in_flight(self):
        server = GreeterProc("--address", "127.0.0.1:0")
        self.addCleanup(server.kill)
        address = server.wait_address()
        pb, grpc_pb = health()
        with channel(address) as ch, Peer(address) as peer:
            stub = grpc_pb.HealthStub(ch)
            request = pb.HealthCheckRequest(service="")
            watch = stub.Watch(request, timeout=TIMEOUT)
            self.assertEqual(next(watch).status, health_status("SERVING"))
            # A stream whose request comes only after the signal holds the stop meanwhile: its
            # handler runs (and waits for the request) from the start of the call.
            late = peer.open(SERVICE + "Watch", end=False)
            peer.sync()
            self.assertEqual(stub.Check(request, timeout=TIMEOUT).status, health_status("SERVING"))

            server.signal(signal.SIGTERM)
            self.assertEqual(next(watch).status, health_status("NOT_SERVING"))
            self.assertEqual(stub.Check(request, timeout=TIMEOUT).status, health_status("NOT_SERVING"))
            self.assertEqual(stub.Check(pb.HealthCheckRequest(service="greeter.Greeter"), timeout=TIMEOUT).status,
                             health_status("NOT_SERVING"))

            peer.send(late, hello_request("late"))
            call = peer.wait(late, timeout=TIMEOUT)
            self.assertEqual((call.status, [hello_reply_message(m) for m in call.messages()]),
                             (0, ["Hello late 1", "Hello late 2", "Hello late 3"]), call.header("grpc-message"))
            # The watch ends with the stop instead of holding it.
            with self.assertRaises(grpc.RpcError) as cm:
                next(watch)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAVAILABLE)
        self.assertEqual(server.finish(), 0, server.err)
        self.assertEqual(sanitizer_report(server.out + server.err), [])


if __name__ == "__main__":
    unittest.main()
