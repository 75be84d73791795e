// The gRPC server's state and work behind the Server facade (server.h), which forwards to it and
// documents the contract; see there for the lifecycle and who may call what concurrently.
#pragma once

#include <grpcpp/grpcpp.h>

#include <any>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/chan.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/server/internal/registration.h"
#include "framework/server/server.h"
#include "framework/server/internal/stop.h"
#include "modules/grpc/internal/dispatch.h"
#include "modules/grpc/internal/rserver.h"
#include "modules/grpc/server.h"

namespace orvex::grpcserver {

struct LibServer;
class HandoverListener;

class ServerImpl {
 public:
  // `owner` is the facade, named in the registry's records; it owns this and outlives it.
  ServerImpl(const server::Server* owner, const std::vector<server::Option>& opts);
  ~ServerImpl();
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;

  Registrar* GRPCServer();
  Error Handle(std::shared_ptr<server::Handler> h);
  Error Init(const std::vector<server::Option>& opts);
  std::string Name() const;
  std::shared_ptr<server::Handler> NewHandler(std::any handler, const std::vector<server::HandlerOption>& opts);
  server::Options Options() const;
  Error Start();
  Error Stop();
  Error Subscribe(std::shared_ptr<server::Subscriber> s);
  Error Register();
  Error Deregister();
  std::shared_mutex& Mutex() const { return shared_.mu; }

 private:
  friend class Registrar;
  struct Run;
  using StopRequest = server::StopRun::Request;
  enum class State { kNew, kInitialised, kStarting, kServing, kStopping, kStopped };

  void Configure(const std::vector<server::Option>& opts, Error* out);
  std::shared_ptr<const DispatchConfig> DispatchSettings() const;  // with the lock held
  Error RegisterDirect(size_t generation, std::shared_ptr<::grpc::Service> service);
  // The work of one Start, with the library server that Init prepared; the run on success.
  Result<std::shared_ptr<Run>> StartRun(std::shared_ptr<LibServer> lib);
  // The run's listener at the options' address (or their own listener), limited to MaxConn;
  // records the address it took in the options.
  Result<std::shared_ptr<HandoverListener>> OpenListener(const server::Options& config);
  // Registers both routes, health and reflection on `lib`'s builder and builds the library
  // server; the full names of the services it serves.
  Result<std::vector<std::string>> BuildLibraryServer(LibServer& lib, const server::Options& config);
  void Serve(std::shared_ptr<Run> run);
  void Loop(std::shared_ptr<Run> run);
  void StopSequence(const std::shared_ptr<Run>& run, const StopRequest& req);
  Error ConnectBrokerForSubscribers(const server::Options& config);
  // Subscribes every added subscriber at the options' broker (Start only, after registering).
  // Subscriptions left from an earlier run are dropped first; when one Subscribe fails, those
  // made by this call are dropped again and its error is returned. The broker is called
  // without the server's lock.
  Error SubscribeAll();

  // Its lock guards everything below too.
  server::RegistrationState shared_;
  server::Registration reg_;
  StreamHandler unknown_handler_;
  std::shared_ptr<RServer> rpc_ = std::make_shared<RServer>();

  // The lifecycle; every change is made under the lock and announced on state_changed_.
  State state_ = State::kNew;
  std::condition_variable_any state_changed_;
  std::shared_future<Error> starting_;  // the outcome of the Start under way (kStarting)

  // What the last Init prepared for the next Start (builder, direct services, dispatch); null
  // once a Start has taken it. One registrar per Init, the last one current; index = generation.
  std::shared_ptr<LibServer> pending_;
  std::vector<std::unique_ptr<Registrar>> registrars_;

  std::shared_ptr<Run> run_;     // the current or last run; guarded by the lock
  Chan<StopRequest> exit_;       // stop requests, taken only by the loop task
};

}  // namespace orvex::grpcserver
