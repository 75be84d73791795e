// The module's reflection services of one run (see reflection.h for what they serve); the
// server makes one per library server.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace google::protobuf {
class DescriptorPool;
}

#include "modules/grpc/internal/stream_reactor.h"

namespace orvex::grpcserver {

class Dispatcher;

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
  // Answers calls on `route`'s queue from now on; once, after the library server that the
  // services are registered on was built, before `route`'s generic route starts.
  void Serve(Dispatcher* route);
  // The services that list_services answers from now on (sorted, each once).
  void SetServices(std::vector<std::string> names);
  // Ends every stream once its answer in progress has gone out, and every later one at once.
  void EndStreams();

  // The ServerReflectionResponse (its bytes) for the bytes of one ServerReflectionRequest;
  // nullopt when the bytes are not such a message.
  std::optional<std::string> Answer(const std::string& request) const;

  class Stream;  // one reflection stream; internal to reflection.cc

 private:
  template <typename, typename, typename>
  friend class OwnedStream;  // tells Arrived and Remove

  class Endpoint;
  void RequestStream(Endpoint* e);
  // A stream arrived: asks for the next one; true when it is to end at once.
  bool Arrived(Stream* s);
  void Remove(Stream* s, bool arrived);

  const google::protobuf::DescriptorPool* const pool_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  Dispatcher* route_ = nullptr;  // set by Serve
  QueueCalls* calls_ = nullptr;  // the route's count of its services' calls, set by Serve

  mutable std::mutex mu_;
  std::vector<std::string> services_;
  std::set<Stream*> streams_;  // the arrived ones; each removes itself when done
  bool ending_ = false;
};

}  // namespace orvex::grpcserver
