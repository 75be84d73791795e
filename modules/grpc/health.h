// Health checking for the gRPC server module: the standard grpc.health.v1.Health service.
//
//   auto srv = orvex::grpcserver::NewServer({..., orvex::grpcserver::Health()});
//
// With the option, each run of the server serves Check and Watch. Once Start has succeeded, ""
// (the server as a whole) and every service the run serves answer SERVING. As soon as a stop
// begins, before the server leaves the registry and drains its calls, all of them answer
// NOT_SERVING, so that load balancers move traffic away while calls in flight finish. When the
// drain begins, each Watch stream is ended (UNAVAILABLE) once its last status has gone out, so
// that no watcher holds the graceful stop; a Watch begun after that gets its status and ends.
// Check of a service the run does not serve fails with NOT_FOUND; Watch of one sends
// SERVICE_UNKNOWN first.
//
// The library's own default health service is switched on for the whole process by one flag,
// and its Watch streams hold every graceful stop until the graceful timeout; this service is
// per server and ends its streams. A server with the option turns the library's one off for
// itself, so the two never clash.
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

#include "framework/base/context.h"
#include "framework/server/server.h"

namespace orvex::grpcserver {

// Serves grpc.health.v1.Health on the server (`on` false takes an earlier Health() back). Like
// the module's other options, it is given to NewServer or Init and takes effect at the next
// Start.
server::Option Health(bool on = true);
// Whether the options carry Health(true).
bool HealthEnabled(const Context& ctx);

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
