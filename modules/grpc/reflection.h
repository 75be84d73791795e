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

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The reflection services of one run (internal to the module: the server makes one per library
// server, which it must outlive). Every member may be called from any thread.
class ReflectionService {
 public:
  explicit ReflectionService(const google::protobuf::DescriptorPool* pool);
  ~ReflectionService();
  ReflectionService(const ReflectionService&) = delete;
  ReflectionService& operator=(const ReflectionService&) = delete;

  // The library services to register on the library server (both protocol names).
  std::vector<::grpc::Service*> LibraryServices() const;
  // The services that list_services answers from now on (sorted, each once).
  void SetServices(std::vector<std::string> names);
  // Ends every stream once its answer in progress has gone out, and every later one at once.
  void EndStreams();

  // The ServerReflectionResponse (its bytes) for the bytes of one ServerReflectionRequest;
  // nullopt when the bytes are not such a message.
  std::optional<std::string> Answer(const std::string& request) const;

  class Stream;  // one reflection stream; internal to reflection.cc

 private:
  class Endpoint;
  ::grpc::ServerBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>* NewStream();
  void Remove(Stream* s);

  const google::protobuf::DescriptorPool* const pool_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;

  mutable std::mutex mu_;
  std::vector<std::string> services_;
  std::set<Stream*> streams_;  // each removes itself when the library is done with it
  bool ending_ = false;
};

}  // namespace orvex::grpcserver
