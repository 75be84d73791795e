// The module's health service of one run (see health.h for what it serves); the server makes
// one per library server.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvex::grpcserver {

template <typename Derived, typename Reactor, typename Owner>
class OwnedStream;

// The health service of one run (internal to the module: the server makes one per library
// server, which it must outlive). Every member may be called from any thread.
class HealthService final : public ::grpc::Service {
 public:
  // The statuses of the protocol, with their wire numbers.
  enum class Status { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

  HealthService();
  ~HealthService() override;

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

 private:
  template <typename, typename, typename>
  friend class OwnedStream;  // its OnDone calls Remove

  ::grpc::Status Check(const ::grpc::ByteBuffer& req, ::grpc::ByteBuffer* rsp) const;
  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* NewWatch(const ::grpc::ByteBuffer& req);
  void Remove(Watcher* w);
  std::vector<std::shared_ptr<Watcher>> Snapshot() const;  // with mu_ held
  Status WatchedStatus(const std::string& service) const;   // SERVICE_UNKNOWN when unknown

  mutable std::mutex mu_;
  std::map<std::string, Status> statuses_;
  std::set<Watcher*> watchers_;  // each removes itself when the library is done with it
  bool shut_down_ = false;
  bool ending_ = false;
};

}  // namespace orvex::grpcserver
