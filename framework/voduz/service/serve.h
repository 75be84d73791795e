// One call serves: the presets' gRPC server built from plain settings, with health checking and
// server reflection, the given handler objects and generated gRPC services on it, a run until
// the first SIGINT or SIGTERM, a graceful stop, and the process's exit code.
//
//   int main() {
//     orvex::voduz::ServerConfig cfg{.Name = "greeter", .Addr = "127.0.0.1:50051"};
//     return orvex::voduz::Serve(cfg, std::make_shared<Greeter>(),         // a handler object
//                                std::make_shared<MyGeneratedService>());  // a grpc::Service
//   }
//
// Handler objects are classes that describe their RPC methods with reflect::Describe; Serve
// checks each method's shape when it is compiled (reflect/handler_shape.h). Generated services
// are registered directly on the library server after Init, before Start.
//
// The order Serve keeps, so that nothing has to come before it (and nothing set up before it
// is lost):
//   1. It subscribes to SIGINT and SIGTERM (signals::Notify: a handler that only writes to a
//      pipe), first of all, so a signal stops the service whichever thread takes it; threads
//      the program started earlier need no signal mask of their own.
//   2. Logging: ServeOptions::Logger when set; else, when the application set no logger (logger::DefaultLogger() is still the
//      do-nothing one), it installs a writing one at info level on standard error
//      (modules/spdlog), so handlers' lines and the framework's are seen; one the application
//      set stays as it is.
//   3. The presets' start-up (Startup(): the Prometheus meter, the tracer, the broker).
//   4. The metrics endpoint when MetricsAddress is set; it serves meter::DefaultMeter() as it
//      is at each scrape, so no order matters for it either.
//   5. The server: the presets' options, health and reflection, ServerOptions, then the access
//      line (voduz::AccessLog, one per call whatever ended it) unless AccessLog is false.
//   6. The service: Init, the generated services, Start, then OnListening; the run; the stop
//      (graceful, bounded by the server's GracefulTimeout), the metrics endpoint within the
//      same bound, the tracer's last spans.
// Serve may be called again after it returns.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/logger/logger.h"
#include "framework/options.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/service.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace orvex::voduz {

// Exit codes of Serve.
inline constexpr int kExitOk = 0;      // stopped by a signal or by ServeOptions::Context
inline constexpr int kExitFailed = 1;  // could not start (bad settings, address in use, ...) or
                                       // the run or its stop failed; the error is on stderr

// What Serve serves: a handler object or a generated gRPC service, from a std::shared_ptr.
class Served {
 public:
  template <typename T>
  Served(std::shared_ptr<T> obj) : null_(obj == nullptr) {  // NOLINT: implicit by design
    if constexpr (std::is_base_of_v<::grpc::Service, T>) {
      generated_ = std::move(obj);
    } else {
      static_assert(!std::is_const_v<T>, "a handler object is served through a non-const pointer");
      reflect::CheckHandler<T>();
      if constexpr (reflect::IsHandler<T>()) handler_ = reflect::ValueOf(std::move(obj));
    }
  }

  // Made from a null pointer: Serve refuses it.
  bool IsNull() const { return null_; }
  // A generated service (null for a handler object).
  const std::shared_ptr<::grpc::Service>& Generated() const { return generated_; }
  // The handler object as server::Server::NewHandler takes it (empty for a generated service).
  const std::any& Handler() const { return handler_; }

 private:
  std::shared_ptr<::grpc::Service> generated_;
  std::any handler_;
  bool null_;
};

// Every field has a default, so designated initializers may name any subset of them.
struct ServeOptions {
  // The presets' settings (ServerOptions); an empty Addr is refused.
  ServerConfig Config{};
  // Applied after the presets' server options (they win).
  std::vector<server::Option> ServerOptions{};
  // Applied after Serve's own service options.
  std::vector<orvex::Option> ServiceOptions{};
  // Called once the server serves, with the address it is bound to (the port chosen for port
  // 0). Unset: writes "listening on HOST:PORT" as one line on standard output.
  std::function<void(const std::string& address)> OnListening{};
  // When it ends, the service stops as on a signal. Absent: signals only.
  orvex::Context Context{};
  // The process's logger (logger::SetDefaultLogger before the presets' start-up, and given the
  // context attributes: span and request ids, after it). Null: the one the application set, or
  // a writing one at info level when it set none.
  std::shared_ptr<logger::Logger> Logger{};
  // One access line per call at info level (voduz::AccessLog); false turns it off.
  bool AccessLog = true;
  // HOST:PORT of the metrics endpoint (GET /metrics); empty: none. Once it serves, the default
  // OnListening also writes "metrics on HOST:PORT" with the bound port.
  std::string MetricsAddress{};
};

// Builds the presets' gRPC server from opts.Config, with health checking (grpc.health.v1.Health:
// SERVING once started, NOT_SERVING as soon as the stop begins) and server reflection, then
// opts.ServerOptions; handles each handler
// object, starts a service with it, registers the generated services after Init, runs until the
// first SIGINT or SIGTERM (or the end of opts.Context), stops gracefully and returns kExitOk. Any
// failure is written as one line "PROGRAM: STEP: ERROR" on standard error and returns
// kExitFailed; whatever was started is stopped first. Exceptions from the service or from
// OnListening are caught and reported the same way.
int Serve(const ServeOptions& opts, std::vector<Served> served);

template <typename... T>
int Serve(const ServeOptions& opts, std::shared_ptr<T>... served) {
  return Serve(opts, std::vector<Served>{Served(std::move(served))...});
}

template <typename... T>
int Serve(ServerConfig config, std::shared_ptr<T>... served) {
  ServeOptions opts;
  opts.Config = std::move(config);
  return Serve(opts, std::vector<Served>{Served(std::move(served))...});
}

}  // namespace orvex::voduz
