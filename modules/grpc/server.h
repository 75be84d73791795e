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
// Lifecycle: new -> initialised (Init) -> starting -> serving (Start) -> stopping -> stopped
// (Stop). Init from any settled state builds a fresh library server (initialised again); a
// serving server is stopped first and started again. A library server serves one run only, so
// Start before the first Init, after a Stop or after a failed Start returns ErrInitRequired()
// and changes nothing: Init, register the generated services again, then Start.
//
// Thread-safety: every operation may be called from any thread, Start, Stop and Init also at
// the same time as each other and as themselves:
//  - Start on a serving server does nothing and succeeds. A Start that finds another Start under
//    way waits for it and returns the very same outcome (the same Error, or success). A Start
//    during a Stop returns ErrInitRequired().
//  - Stop on a server that is not serving does nothing and succeeds; Stop during a Start waits
//    for that Start and stops what it started; concurrent Stops all return once the one stop
//    sequence has run.
//  - Init waits for a Start or Stop under way before it changes anything.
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
#include "framework/base/read_locker.h"
#include "framework/base/result.h"
#include "framework/server/registration.h"
#include "framework/server/server.h"
#include "framework/server/stop.h"
#include "framework/util/net/net.h"
#include "modules/grpc/dispatch.h"
#include "modules/grpc/health.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/rserver.h"

namespace orvex::grpcserver {

class Server;
struct LibServer;

// The error of Start when there is no library server to start: before the first Init, after a
// Stop, after a failed Start. Text: "grpc server: Init required".
const Error& ErrInitRequired();

// Where generated services are registered directly on the library server that the next Start
// builds. Each Init makes a new registrar (GRPCServer() returns the current one); a registrar
// stays valid as long as its server, and RegisterService through it succeeds only between its
// Init and the next Start or Init. Before the first Init, through a registrar of an earlier
// Init, after Start, or for a null service it registers nothing and returns an error saying
// which. The server keeps each service alive until the library server built with it is gone.
// RegisterService may be called from any thread.
class Registrar {
 public:
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  Error RegisterService(std::shared_ptr<::grpc::Service> service);

 private:
  friend class Server;
  struct Token {  // only the server names it, so only the server makes registrars
    explicit Token() = default;
  };

 public:
  Registrar(Token, Server* server, size_t generation) : server_(server), generation_(generation) {}

 private:
  Server* server_;
  size_t generation_;  // how many Inits preceded this registrar's
};

// A caller-given change to the library's server builder, applied before the module's own
// settings (which therefore win): interceptors, channel arguments, resource quotas.
using BuilderOption = std::function<void(::grpc::ServerBuilder&)>;

// Module settings carried in server::Options::Context (option functions below set them; Health()
// in health.h and Reflection() in reflection.h serve the standard health and reflection services).
server::Option GrpcOptions(std::vector<BuilderOption> opts);
server::Option MaxMsgSize(int bytes);
server::Option UnknownServiceHandler(StreamHandler h);

class Server final : public server::Server {
 public:
  explicit Server(const std::vector<server::Option>& opts);
  ~Server() override;

  // The registrar of the library server that the next Start builds (never null; see Registrar).
  Registrar* GRPCServer();

  Error Handle(std::shared_ptr<server::Handler> h) override;
  Error Init(const std::vector<server::Option>& opts = {}) override;
  std::string Name() const override;
  std::shared_ptr<server::Handler> NewHandler(std::any handler,
                                              const std::vector<server::HandlerOption>& opts = {}) override;
  // A subscriber as server::NewSubscriber describes it, its endpoint metadata keyed "topic" and
  // "subscriber".
  std::shared_ptr<server::Subscriber> NewSubscriber(
      const std::string& topic, std::any subscriber,
      const std::vector<server::SubscriberOption>& opts = {}) override;
  server::Options Options() const override;
  Error Start() override;
  Error Stop() override;
  std::string String() const override { return "grpc"; }
  // Checks `s` (server::CheckSubscriber) and adds it; the second add of one subscriber fails
  // with "subscriber &{topic:TOPIC} already exists". Only subscribers added before Start are
  // subscribed at the broker. Each delivery decodes the body with the codec of opts.Codecs for
  // its "Content-Type" cut at ";" (none: "application/grpc", written into the header), as the
  // options were when Start subscribed.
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
  // The read half as a lockable, for std::lock_guard and the like; this record must outlive it.
  orvex::ReadLocker RLocker() const { return orvex::ReadLocker(&mu_); }

 private:
  friend class Registrar;
  struct Run;
  using StopRequest = server::StopRun::Request;
  enum class State { kNew, kInitialised, kStarting, kServing, kStopping, kStopped };

  void Configure(const std::vector<server::Option>& opts, Error* out);
  std::shared_ptr<const DispatchConfig> DispatchSettings() const;  // with mu_ held
  Error RegisterDirect(size_t generation, std::shared_ptr<::grpc::Service> service);
  // The work of one Start, with the library server that Init prepared; the run on success.
  Result<std::shared_ptr<Run>> StartRun(std::shared_ptr<LibServer> lib);
  void Serve(std::shared_ptr<Run> run);
  void Loop(std::shared_ptr<Run> run);
  void StopSequence(const std::shared_ptr<Run>& run, const StopRequest& req);
  Error ConnectBrokerForSubscribers(const server::Options& config);
  // Subscribes every added subscriber at the options' broker (Start only, after registering).
  // Subscriptions left from an earlier run are dropped first; when one Subscribe fails, those
  // made by this call are dropped again and its error is returned. The broker is called
  // without the server's lock.
  Error SubscribeAll();

  mutable std::shared_mutex mu_;
  server::Options opts_;
  server::HandlerMap handlers_;
  server::SubscriberMap subscribers_;
  std::shared_ptr<registry::Service> rsvc_;
  bool registered_ = false;
  server::Registration reg_{{this, &mu_, &opts_, &handlers_, &subscribers_, &registered_, &rsvc_},
                            server::Dialect::Grpc()};
  StreamHandler unknown_handler_;
  std::shared_ptr<RServer> rpc_ = std::make_shared<RServer>();

  // The lifecycle; every change is made under mu_ and announced on state_changed_.
  State state_ = State::kNew;
  std::condition_variable_any state_changed_;
  std::shared_future<Error> starting_;  // the outcome of the Start under way (kStarting)

  // What the last Init prepared for the next Start (builder, direct services, dispatch); null
  // once a Start has taken it. One registrar per Init, the last one current; index = generation.
  std::shared_ptr<LibServer> pending_;
  std::vector<std::unique_ptr<Registrar>> registrars_;

  std::shared_ptr<Run> run_;     // the current or last run; guarded by mu_
  Chan<StopRequest> exit_;       // stop requests, taken only by the loop task
};

std::shared_ptr<Server> NewServer(const std::vector<server::Option>& opts = {});

}  // namespace orvex::grpcserver
