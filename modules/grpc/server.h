// The framework's gRPC server: server::Server on the C++ gRPC library.
//
//   auto srv = orvex::grpcserver::NewServer(orvex::voduz::ServerOptions(&cfg).value());
//   svc->Init();                                   // Init builds the library server's builder
//   srv->GRPCServer()->RegisterService(my_generated_service);   // directly, before Start
//   svc->Run();                                    // Start, wait, graceful Stop
//
// The module owns its listener (server::Options::Listener, a TLS or plain TCP listener at
// Address, limited to MaxConn connections) and hands each accepted connection to the library.
// Calls to services not registered directly reach the module's dispatch, which counts them in
// the options' wait group.
//
// Thread-safety: every operation may be called from any thread. Start and Stop may race with
// each other and with themselves: a second Start while started does nothing; concurrent Stops
// all return once the stop sequence has finished. Init on a started server restarts it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <any>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/chan.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/server/registration.h"
#include "framework/server/server.h"
#include "framework/server/stop.h"
#include "framework/util/net/net.h"
#include "modules/grpc/dispatch.h"
#include "modules/grpc/rserver.h"

namespace orvex::grpcserver {

class ConnWatcher;

// Where generated services are registered directly on the library server, before Start. The
// registrar keeps each service alive until the library server built from it is gone.
class Registrar {
 public:
  void RegisterService(std::shared_ptr<::grpc::Service> service);

 private:
  friend class Server;
  explicit Registrar(::grpc::ServerBuilder* builder) : builder_(builder) {}
  ::grpc::ServerBuilder* builder_;
  std::vector<std::shared_ptr<::grpc::Service>> services_;
};

// A caller-given change to the library's server builder, applied before the module's own
// settings (which therefore win): interceptors, channel arguments, resource quotas.
using BuilderOption = std::function<void(::grpc::ServerBuilder&)>;

// Module settings carried in server::Options::Context (option functions below set them).
server::Option GrpcOptions(std::vector<BuilderOption> opts);
server::Option MaxMsgSize(int bytes);
server::Option UnknownServiceHandler(StreamHandler h);

class Server final : public server::Server {
 public:
  explicit Server(const std::vector<server::Option>& opts);
  ~Server() override;

  // The registrar of the library server that the next Start builds; nullptr before Init.
  Registrar* GRPCServer();

  Error Handle(std::shared_ptr<server::Handler> h) override;
  Error Init(const std::vector<server::Option>& opts = {}) override;
  std::string Name() const override;
  std::shared_ptr<server::Handler> NewHandler(std::any handler,
                                              const std::vector<server::HandlerOption>& opts = {}) override;
  std::shared_ptr<server::Subscriber> NewSubscriber(
      const std::string& topic, std::any subscriber,
      const std::vector<server::SubscriberOption>& opts = {}) override;
  server::Options Options() const override;
  Error Start() override;
  Error Stop() override;
  std::string String() const override { return "grpc"; }
  Error Subscribe(std::shared_ptr<server::Subscriber> s) override;

  Error Register();
  Error Deregister();

  // The lock that guards the server's state, as an operation set of the record.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

 private:
  struct Run;
  using StopRequest = server::StopRun::Request;

  void Configure(const std::vector<server::Option>& opts, Error* out);
  std::shared_ptr<const DispatchConfig> DispatchSettings() const;  // with mu_ held
  void Serve(std::shared_ptr<Run> run);
  void Loop(std::shared_ptr<Run> run);
  void StopSequence(const std::shared_ptr<Run>& run, const StopRequest& req);
  Error ConnectBrokerForSubscribers(const server::Options& config);
  Error SubscribeAll();

  mutable std::shared_mutex mu_;
  server::Options opts_;
  server::HandlerMap handlers_;
  server::SubscriberMap subscribers_;
  std::shared_ptr<registry::Service> rsvc_;
  bool started_ = false;
  bool registered_ = false;
  server::Registration reg_{{this, &mu_, &opts_, &handlers_, &subscribers_, &registered_, &rsvc_},
                            server::Dialect::Grpc()};
  StreamHandler unknown_handler_;
  std::shared_ptr<RServer> rpc_ = std::make_shared<RServer>();

  // The builder for the next Start and what must outlive the library server built from it.
  std::unique_ptr<::grpc::ServerBuilder> builder_;
  std::unique_ptr<Registrar> registrar_;
  std::shared_ptr<Dispatcher> dispatch_;
  std::shared_ptr<ConnWatcher> watcher_;

  std::shared_ptr<Run> run_;     // the current or last run; guarded by mu_
  Chan<StopRequest> exit_;       // stop requests, taken only by the loop task
};

std::shared_ptr<Server> NewServer(const std::vector<server::Option>& opts = {});

}  // namespace orvex::grpcserver
