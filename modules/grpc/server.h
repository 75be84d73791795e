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
// the options' wait group. Running out of descriptors or buffers never stops the server: its
// accept loop keeps a few descriptors spare, backs off while it cannot, logs "gRPC Server accept
// error, retrying with back-off" once per episode and counts server_accept_errors_total{reason}.
//
// TLS: with server::TLS (and server::ClientCA, or a whole net::TLSConfig) the listener speaks
// TLS; certificate files are read through the library's file-watching provider, so renewed files
// are used for new connections while established ones go on. A TLS setting the server cannot
// honour fails Init and Start (nothing is served in plain text instead). Every handler's and
// hook's context carries the caller's verified certificate identity (auth::PeerFromContext;
// empty over plain text or without a client certificate).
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

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/read_locker.h"
#include "framework/server/server.h"
#include "modules/grpc/status.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace orvex::grpcserver {

class Server;
class ServerImpl;  // internal to the module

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
  friend class ServerImpl;
  struct Token {  // only the server names it, so only the server makes registrars
    explicit Token() = default;
  };

 public:
  Registrar(Token, ServerImpl* server, size_t generation) : server_(server), generation_(generation) {}

 private:
  ServerImpl* server_;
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

// Resource bounds of the library server (each a module setting, over whatever GrpcOptions set):
//
// A connection with no call in progress for this long is closed (the library's
// max-connection-idle: a GOAWAY, then the socket), also one that sent only the HTTP/2 preface, or
// nothing. Zero or less: never. Default DefaultMaxConnectionIdle.
inline constinit std::chrono::nanoseconds DefaultMaxConnectionIdle = std::chrono::minutes(5);
server::Option MaxConnectionIdle(std::chrono::nanoseconds d);
// The library's memory quota (grpc::ResourceQuota) in bytes: the buffers of every connection and
// call together. Near it the library shrinks flow-control windows and refuses streams, so no
// peer grows them without bound (a message over MaxMsgSize is cut at the quota rather than read
// to its end). Zero or less: the default, half of the soft memory limit (SoftMemoryLimit()).
server::Option MemoryQuota(int64_t bytes);
// The message compressions the server accepts from callers and may use for replies, as the
// library's algorithm names ("gzip", "deflate"). By default none: a compressed request is
// refused (UNIMPLEMENTED) before it is inflated, since the library inflates a message in full
// before it checks its size (a 1 MiB gzip body can inflate to 1 GiB). Unknown names are ignored.
server::Option Compression(std::vector<std::string> algorithms);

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
  void Lock();
  void Unlock();
  void RLock();
  void RUnlock();
  bool TryLock();
  bool TryRLock();
  // The read half as a lockable, for std::lock_guard and the like; this record must outlive it.
  orvex::ReadLocker RLocker() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

std::shared_ptr<Server> NewServer(const std::vector<server::Option>& opts = {});

}  // namespace orvex::grpcserver
