// The module's health service of one run (see health.h for what it serves); the server makes
// one per library server.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/grpc/internal/stream_reactor.h"

namespace orvex::grpcserver {

class Dispatcher;

// The health service of one run (internal to the module: the server makes one per library
// server, which it must outlive). Every member may be called from any thread.
class HealthService final : public ::grpc::Service {
 public:
  // The statuses of the protocol, with their wire numbers.
  enum class Status { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

  HealthService();
  ~HealthService() override;

  // Answers calls on `route`'s queue from now on; once, after the library server that the
  // service is registered on was built, before `route`'s generic route starts.
  void Serve(Dispatcher* route);

  // "" and each of `services` answer SERVING (ignored after Shutdown).
  void SetServing(const std::vector<std::string>& services);
  // Every known service answers NOT_SERVING from now on; later SetServing calls are ignored.
  void Shutdown();
  // Ends every Watch stream once its last status has gone out, and every Watch begun later
  // once it has sent its first. Check goes on answering.
  void EndStreams();
  // The status Check answers for `service`; nullopt when unknown.
  std::optional<Status> StatusOf(const std::string& service) const;

  class Watcher;  // one Watch stream; internal to health.cc
  class Checker;  // one Check call; internal to health.cc

 private:
  template <typename, typename, typename>
  friend class OwnedStream;  // tells Arrived and Remove

  ::grpc::Status Check(const ::grpc::ByteBuffer& req, ::grpc::ByteBuffer* rsp) const;
  void RequestCheck();
  void RequestWatch();
  // A Watch arrived: asks for the next one; true when it is to end after its first status.
  bool Arrived(Watcher* w);
  void Remove(Watcher* w, bool arrived);
  std::vector<std::shared_ptr<Watcher>> Snapshot() const;  // with mu_ held
  Status WatchedStatus(const std::string& service) const;   // SERVICE_UNKNOWN when unknown

  Dispatcher* route_ = nullptr;  // set by Serve
  QueueCalls* calls_ = nullptr;  // the route's count of its services' calls, set by Serve
  mutable std::mutex mu_;
  std::map<std::string, Status> statuses_;
  std::set<Watcher*> watchers_;  // the arrived ones; each removes itself when done
  bool shut_down_ = false;
  bool ending_ = false;
};

}  // namespace orvex::grpcserver
