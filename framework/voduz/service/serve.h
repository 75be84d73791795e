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
// Serve blocks SIGINT and SIGTERM in the calling thread before it starts any thread, so that only
// its own watcher sees them. Call it from main before starting threads of your own (or call
// signals::BlockTermination() first): a thread started earlier with the signals unblocked may
// take one and end the process. Serve may be called again after it returns.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/base/context.h"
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
