// The module's dispatch: how calls reach framework handler objects.
//
// Endpoints registered before Start are served under their full paths
// ("/PACKAGE.Service/Method") as asynchronous methods of one library service
// (NewEndpointService), whose calls arrive on the generic route's queue. A unary handler runs
// on the route's thread while it proves quick, else on the framework's executor
// (route_threads.h), so a short handler costs no thread hand-off and a blocking one holds no
// other call. A stream's handler runs on the executor and reads and writes the call directly,
// each operation completing on a queue of the call's own that its thread drains while it waits;
// a handler that stays away from its transfers (a watch waiting for events) hands that queue to
// a watcher within milliseconds, so that a caller who goes away ends its context at once.
// (No synchronous library method: the library would keep threads polling for them, which
// take their turns reading every call's bytes and hand them over.) Everything else (other
// paths to a known service, endpoints registered after Start, unknown services and methods,
// the fallback handler) takes the generic route: the library's asynchronous generic service
// on the same queue, whose handlers run on the executor. (A callback service of any kind would
// cost every call of the server, about half as much CPU again: the library then polls a
// callback queue of its own with threads of its own.)
//
// Per call: a server span, request metrics, a count in the wait group (held until the handler
// returns), framework metadata from the gRPC metadata, the "timeout" header, the content type
// ("x-content-type", else "application/grpc") and its codec, then unary or stream processing
// through the server's handler hooks, then the handler's outgoing metadata as the response
// headers (on a stream, entries added after the first message go with the trailing metadata).
//
// Wire hygiene: an exception escaping a handler, a hook, a codec or the module's own per-call
// code becomes an internal-server-error record for the caller and one error log line; an
// outgoing header entry the library would refuse is dropped with one log line naming its key.
//
// Thread-safety: the generic route's threads run its queue's completions; handlers run on the
// route's threads and the executor, many calls at once. Configure and
// CancelAll may run at any time, from any thread; calls already running keep the configuration
// they began with.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/service_type.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/base/result.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/server/server.h"
#include "framework/sync/sync.h"
#include "framework/tracer/tracer.h"
#include "modules/grpc/internal/route_threads.h"
#include "modules/grpc/internal/rserver.h"
#include "modules/grpc/internal/stream_reactor.h"
#include "modules/grpc/status.h"

namespace orvex::grpcserver {

struct ServiceMethod {
  std::string service;
  std::string method;
};

// Splits "/pkg.Service/Method" (service is the last dotted part) or "Service.Method".
// Anything else fails with "malformed method name: \"...\"".
Result<ServiceMethod> SplitServiceMethod(std::string_view full);

// The gRPC code of a framework error code (200 -> OK, 404 -> NotFound, ...; others Unknown).
::grpc::StatusCode voduzError(int32_t code);
// The gRPC code of a plain error: context and I/O sentinels, system errors, else Unknown.
::grpc::StatusCode convertCode(const Error& err);

// What dispatch reads of the server's options, fixed at each Init.
struct DispatchConfig {
  std::shared_ptr<tracer::Tracer> tracer;
  std::shared_ptr<meter::Meter> meter;
  std::shared_ptr<sync::WaitGroup> wait;
  std::shared_ptr<logger::Logger> logger;
  Context log_ctx;
  server::CodecMap codecs;
  std::string name;
  server::FuncHandler chain;  // the base function wrapped by the HookHandler hooks
  server::FuncCallEnd call_end;  // the HookCallEnd hooks applied; empty without any
  StreamHandler unknown;
};

// Looks a codec up by content type: cut at the first ";" and matched exactly. Fails with
// codec::ErrUnknownContentType().
Result<std::shared_ptr<codec::Codec>> newCodec(const server::CodecMap& codecs, std::string_view content_type);

class EndpointService;
struct RegisteredEndpoint;

class Dispatcher final {
 public:
  explicit Dispatcher(std::shared_ptr<RServer> rpc);
  // Stops the generic route (StopGenericRoute).
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Configure(std::shared_ptr<const DispatchConfig> config);

  // The generic route on one library server, in this order: AddGenericRoute on its builder;
  // StartGenericRoute once it is built; StopGenericRoute after it was shut down (the library
  // wants its queue shut down after the server and drained). StopGenericRoute first ends the
  // route's calls whose handlers still run (CancelAll: the library's shutdown does not wait for
  // them) and waits for its services' calls, since an operation started on the queue after its
  // shutdown aborts the process and one started after the server is gone reads freed memory.
  // The registered endpoints' calls (NewEndpointService) and the module's health and reflection
  // services (stream_reactor.h) arrive on this queue too. Called from one thread at a time (the
  // server's Start and stop sequence).
  void AddGenericRoute(::grpc::ServerBuilder& builder);
  void StartGenericRoute();
  void StopGenericRoute();

  // Ends every call still in progress, for a stop that ran out of time: each call's context is
  // cancelled, its caller gets UNAVAILABLE, and a handler still running finds its stream closed
  // (its outcome is discarded). Calls arriving afterwards get UNAVAILABLE at once. Returns
  // without waiting for handlers; each call is freed when both the library and its handler are
  // done with it, and leaves the wait group only then.
  void CancelAll();

  // The library service of the endpoints the registry holds now, each under its full path
  // "/PACKAGE.Service/Method", where PACKAGE is the protobuf package of the service's unary
  // request types (when they all have one and the same); for a service of stream methods only,
  // the package whose generated protobuf service of that name its C++ namespace names, else
  // none ("/Service/Method"). A service with unary methods of differing packages, or whose
  // "PACKAGE.Service" `skip` returns true for, is left to the generic route. Null when no
  // service qualifies. After Configure: the endpoints keep the configuration and their metrics.
  // Register it on the library server this dispatcher serves, before that server is built, and
  // before AddGenericRoute (its calls arrive on the route's queue); it must outlive that
  // server, and this dispatcher must outlive it.
  std::unique_ptr<::grpc::Service> NewEndpointService(const std::function<bool(const std::string&)>& skip);

  struct LiveCalls;  // internal to dispatch.cc: the calls not yet freed, on both routes

  // The per-endpoint metrics, labelled "endpoint" = `endpoint`.
  struct Metrics {
    std::shared_ptr<meter::Counter> inflight;
    std::shared_ptr<meter::Summary> latency;
    std::shared_ptr<meter::Histogram> duration;
    std::shared_ptr<meter::Counter> success;
    std::string endpoint;
  };
  // The metrics of a call to method `method` of the registered service `svc`, labelled with the
  // method's own path whatever path the caller used; with no method (an unknown service or
  // method, a malformed path: what the caller chose), the one shared label kUnknownEndpoint. So
  // the series are bounded by the registered methods, and the cache by the same.
  std::shared_ptr<const Metrics> MetricsFor(const DispatchConfig& config, const RpcService* svc,
                                            const MethodType* method);
  static constexpr std::string_view kUnknownEndpoint = "unknown";
  // The configuration calls begin with now.
  std::shared_ptr<const DispatchConfig> Config();
  const std::shared_ptr<LiveCalls>& Live() const { return live_; }
  const std::shared_ptr<RServer>& Rpc() const { return rpc_; }
  // Asks the library for the generic route's next call (from its queue thread, once per call).
  void RequestNext();
  // Asks the library for the next call of a registered unary endpoint (likewise).
  void RequestEndpoint(const std::shared_ptr<const RegisteredEndpoint>& ep);
  // The threads draining the route's queue; from its completions only.
  RouteThreads& Threads() { return *threads_; }
  // The module's own services answered on the route's queue (see stream_reactor.h) count their
  // calls here, from request to end; StopGenericRoute waits for them. Any thread.
  QueueCalls& ServiceCalls() { return service_calls_; }
  // Runs `request` with the route's queue unless the route has stopped; false when it has
  // (nothing ran). Those services ask for each next call through it. Any thread.
  template <typename F>
  bool OnQueue(F&& request) {
    std::lock_guard lk(route_mu_);
    if (route_closed_ || !cq_) return false;
    request(cq_.get());
    return true;
  }

 private:
  std::shared_ptr<RServer> rpc_;
  std::shared_ptr<LiveCalls> live_;  // shared with the calls, which may outlive the dispatcher
  ::grpc::AsyncGenericService generic_;
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<RouteThreads> threads_;  // drain cq_
  EndpointService* endpoints_ = nullptr;   // the last NewEndpointService, whose unary calls cq_ answers
  std::mutex route_mu_;  // orders the requests for calls before the queue's shutdown and their arrivals
  bool route_closed_ = false;
  QueueCalls service_calls_;
  std::mutex mu_;
  std::shared_ptr<const DispatchConfig> config_;
  std::shared_mutex metrics_mu_;
  std::map<std::string, std::shared_ptr<const Metrics>> metrics_;
  const void* metrics_meter_ = nullptr;  // the meter the cache was built with
};

// The base of the handler chain: calls the method of the request's service reflectively.
Error InvokeHandler(const Context& ctx, const std::shared_ptr<server::Request>& req, codec::AnyRef rsp);

}  // namespace orvex::grpcserver
