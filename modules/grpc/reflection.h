// Server reflection for the gRPC server module: grpc.reflection.v1alpha.ServerReflection and
// grpc.reflection.v1.ServerReflection (the same protocol under two names), so that grpcurl-style
// clients find the services and call them without the .proto files.
//
//   auto srv = orvex::grpcserver::NewServer({..., orvex::grpcserver::Reflection()});
//
// The list of services is what the run serves: the generated services registered directly, the
// handler objects served under their full names ("/PACKAGE.Service/Method", the services the
// server has at Start), and the health and reflection services. Descriptors (files, symbols,
// extensions) come from the given pool, by default the program's linked protobuf descriptors
// (DescriptorPool::generated_pool()), where a handler object's service is found when its .proto
// file declares it and is linked in; the health and reflection protocols' own descriptors are
// built in, where the pool lacks them. A file is answered together with every file it imports,
// directly or not.
//
// When a graceful stop begins its drain, open reflection streams end (UNAVAILABLE) once their
// answer in progress has gone out, so that no client holds the stop.
//
// The library's own reflection plugin (grpc::reflection::InitProtoReflectionServerBuilderPlugin)
// adds its service to every server of the process under the v1alpha path; with it, a server that
// has this option too cannot be built (Start fails). Use one or the other.
#pragma once

#include "framework/base/context.h"
#include "framework/server/server.h"

namespace google::protobuf {
class DescriptorPool;
}

namespace orvex::grpcserver {

// Serves server reflection with descriptors from `pool` (null: the program's linked
// descriptors), which must outlive the server. Given to NewServer or Init, like the module's
// other options; takes effect at the next Start.
server::Option Reflection(const google::protobuf::DescriptorPool* pool = nullptr);
// The pool Reflection() gave the options; null when reflection is off.
const google::protobuf::DescriptorPool* ReflectionPool(const Context& ctx);

}  // namespace orvex::grpcserver
