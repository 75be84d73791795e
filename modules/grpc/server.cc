#include "modules/grpc/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "framework/base/deadline.h"
#include "framework/codec/codec.h"
#include "framework/server/handler.h"
#include "framework/server/subscriber.h"
#include "framework/register/extract.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "modules/grpc/conn_watch.h"
#include "modules/grpc/dispatch.h"

namespace orvex::grpcserver {
namespace {

struct GrpcOptionsKey {};
struct MaxMsgSizeKey {};
struct UnknownServiceHandlerKey {};

template <typename Key, typename V>
server::Option SetContextValue(V value) {
  return [value = std::move(value)](server::Options& o) {
    o.Context = WithValue<Key>(o.Context.IsAbsent() ? Background() : o.Context, value);
  };
}

std::shared_ptr<::grpc::ServerCredentials> Credentials(const server::Options& o) {
  if (!o.TLSConfig) return ::grpc::InsecureServerCredentials();
  ::grpc::SslServerCredentialsOptions ssl(
      o.TLSConfig->client_ca.empty()
          ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
          : (o.TLSConfig->require_client_cert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                              : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY));
  ssl.pem_root_certs = o.TLSConfig->client_ca;
  ssl.pem_key_cert_pairs.push_back({o.TLSConfig->private_key, o.TLSConfig->cert_chain});
  return ::grpc::SslServerCredentials(ssl);
}

}  // namespace

server::Option GrpcOptions(std::vector<BuilderOption> opts) {
  return SetContextValue<GrpcOptionsKey>(std::move(opts));
}
server::Option MaxMsgSize(int bytes) { return SetContextValue<MaxMsgSizeKey>(bytes); }
server::Option UnknownServiceHandler(StreamHandler h) {
  return SetContextValue<UnknownServiceHandlerKey>(std::move(h));
}

void Registrar::RegisterService(std::shared_ptr<::grpc::Service> service) {
  builder_->RegisterService(service.get());
  services_.push_back(std::move(service));
}

// One library server and everything it points to. A graceful stop that outlives its timeout
// keeps this alive on its own thread until the last handler has returned.
struct LibServer {
  std::unique_ptr<::grpc::ServerBuilder> builder;
  std::unique_ptr<Registrar> registrar;
  std::shared_ptr<Dispatcher> dispatch;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<::grpc::Server> server;
};

// State of one Start..Stop run.
struct Server::Run {
  std::shared_ptr<LibServer> lib;
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<ConnWatcher> watcher;
  std::atomic<bool> stopping{false};
  server::StopRun stop;  // Claim under the server's lock
  std::thread serve_thread;
  std::thread loop_thread;

  void Join() {
    if (serve_thread.joinable()) serve_thread.join();
    if (loop_thread.joinable()) loop_thread.join();
  }
};

Server::Server(const std::vector<server::Option>& opts) : opts_(server::NewOptions(opts)) {
  opts_.Meter = opts_.Meter->Clone({meter::Labels("type", "grpc")});
}

Server::~Server() {
  Stop();
  std::shared_ptr<Run> run;
  {
    std::unique_lock lk(mu_);
    run = run_;
  }
  if (run) run->Join();
}

std::shared_ptr<Server> NewServer(const std::vector<server::Option>& opts) {
  return std::make_shared<Server>(opts);
}

Registrar* Server::GRPCServer() {
  std::shared_lock lk(mu_);
  return registrar_.get();
}

std::string Server::Name() const {
  std::shared_lock lk(mu_);
  return opts_.Name;
}

server::Options Server::Options() const {
  std::shared_lock lk(mu_);
  return opts_;
}

Error Server::Init(const std::vector<server::Option>& opts) {
  Error err;
  Configure(opts, &err);
  return err;
}

void Server::Configure(const std::vector<server::Option>& opts, Error* out) {
  std::unique_lock lk(mu_);
  for (const auto& o : opts) o(opts_);

  const Context& ctx = opts_.Context;
  int max_size = static_cast<int>(codec::DefaultMaxMsgSize);
  if (const int* v = ctx.Value<MaxMsgSizeKey, int>()) max_size = *v;

  auto builder = std::make_unique<::grpc::ServerBuilder>();
  if (const auto* list = ctx.Value<GrpcOptionsKey, std::vector<BuilderOption>>()) {
    for (const auto& o : *list) o(*builder);
  }
  builder->SetMaxReceiveMessageSize(max_size);
  builder->SetMaxSendMessageSize(max_size);
  auto dispatch = std::make_shared<Dispatcher>(rpc_);
  builder->RegisterCallbackGenericService(dispatch.get());

  rsvc_.reset();
  const bool was_started = started_;
  if (was_started) {
    lk.unlock();
    Error err = Stop();
    lk.lock();
    if (err) {
      *out = err;
      return;
    }
  }
  builder_ = std::move(builder);
  registrar_.reset(new Registrar(builder_.get()));
  dispatch_ = std::move(dispatch);
  if (const auto* h = ctx.Value<UnknownServiceHandlerKey, StreamHandler>()) unknown_handler_ = *h;
  dispatch_->Configure(DispatchSettings());
  lk.unlock();
  if (was_started) *out = Start();
}

std::shared_ptr<const DispatchConfig> Server::DispatchSettings() const {
  auto c = std::make_shared<DispatchConfig>();
  c->tracer = opts_.Tracer;
  c->meter = opts_.Meter;
  c->wait = opts_.Wait;
  c->logger = opts_.Logger;
  c->log_ctx = opts_.Context;
  c->codecs = opts_.Codecs;
  c->name = opts_.Name;
  // Hooks are applied once per configuration; the base finds the method through the request.
  c->chain = options::ApplyHooks<server::HookHandler>(opts_.Hooks, InvokeHandler);
  c->unknown = unknown_handler_;
  return c;
}

Error Server::Handle(std::shared_ptr<server::Handler> h) {
  if (!h) return Error::New("invalid handler: nil");
  if (Error err = rpc_->Register(h->Object())) return err;
  std::unique_lock lk(mu_);
  handlers_[h->Name()] = std::move(h);
  return {};
}

std::shared_ptr<server::Handler> Server::NewHandler(std::any handler,
                                                    const std::vector<server::HandlerOption>& opts) {
  reflect::Value v = reflect::FromAny(handler);
  const reflect::Type* t = v.Type();
  if (t == nullptr) return server::NewHandler(std::move(handler), opts);
  const reflect::Type* named = t->Kind() == reflect::Kind::kPointer ? t->Elem() : t;
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints;
  for (const reflect::Method& m : t->Methods()) {
    if (auto ep = registry::ExtractEndpoint(m)) endpoints.push_back(std::move(ep));
  }
  return server::NewHandlerWithEndpoints(std::move(handler), std::string(named ? named->Name() : ""),
                                         std::move(endpoints), opts);
}

std::shared_ptr<server::Subscriber> Server::NewSubscriber(
    const std::string& topic, std::any subscriber, const std::vector<server::SubscriberOption>& opts) {
  return server::NewSubscriber(topic, std::move(subscriber), opts);
}

Error Server::Subscribe(std::shared_ptr<server::Subscriber> s) {
  if (!s) return Error::New("invalid subscriber: nil");
  // Delivering broker messages to subscribers needs their handler descriptions, which this
  // server does not build yet; refuse rather than accept a subscriber that would never run.
  return Error::New("grpc server: broker subscribers are not supported yet");
}

Error Server::ConnectBrokerForSubscribers(const server::Options& config) {
  {
    std::shared_lock lk(mu_);
    if (subscribers_.empty()) return {};
  }
  auto b = config.Broker;
  const Context& ctx = config.Context;
  if (Error err = b->Connect(ctx)) {
    if (config.Logger->V(logger::ErrorLevel)) {
      config.Logger->Error(ctx, fmt::format("broker [{}] connect error", b->String()), err);
    }
    return err;
  }
  if (config.Logger->V(logger::InfoLevel)) {
    config.Logger->Infof(ctx, "broker [{}] Connected to {}", b->String(), b->Address());
  }
  return {};
}

Error Server::SubscribeAll() { return {}; }

Error Server::Start() {
  {
    std::shared_lock lk(mu_);
    if (started_) return {};
  }
  std::shared_ptr<Run> previous;
  std::shared_ptr<LibServer> lib = std::make_shared<LibServer>();
  {
    std::unique_lock lk(mu_);
    if (!builder_) return Error::New("grpc server is not initialised: Init builds it");
    previous = run_;
  }
  // A previous run's tasks end right after its Stop; collect them before starting anew.
  if (previous) previous->Join();

  server::Options config = Options();
  const Context& ctx = config.Context;
  auto log = config.Logger;

  std::shared_ptr<net::Listener> listener = config.Listener;
  if (!listener) {
    auto l = net::Listen(config.Address);
    if (!l.ok()) return l.error();
    listener = std::move(l).value();
  }
  if (config.MaxConn > 0) listener = net::LimitListener(listener, config.MaxConn);
  const std::string addr = listener->Addr();
  if (log->V(logger::InfoLevel)) log->Info(ctx, "Server [grpc] Listening on " + addr);

  auto run = std::make_shared<Run>();
  {
    std::unique_lock lk(mu_);
    opts_.Address = addr;
    if (opts_.Advertise.empty()) opts_.Advertise = addr;
    lib->builder = std::move(builder_);
    lib->registrar = std::move(registrar_);
    lib->dispatch = dispatch_;
  }
  if (Error err = ConnectBrokerForSubscribers(config)) {
    listener->Close();
    return err;
  }
  reg_.AtStart(Options());
  if (Error err = SubscribeAll()) {
    listener->Close();
    return err;
  }

  lib->acceptor = lib->builder->experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      Credentials(config));
  lib->server = lib->builder->BuildAndStart();
  if (!lib->server) {
    listener->Close();
    return Error::New("grpc server failed to start");
  }
  run->lib = lib;
  run->listener = listener;
  if (config.MaxConn > 0) run->watcher = std::make_shared<ConnWatcher>();
  {
    std::unique_lock lk(mu_);
    run_ = run;
    started_ = true;
  }
  run->serve_thread = std::thread([this, run] { Serve(run); });
  run->loop_thread = std::thread([this, run] { Loop(run); });
  return {};
}

void Server::Serve(std::shared_ptr<Run> run) {
  for (;;) {
    auto accepted = run->listener->Accept();
    if (!accepted.ok()) {
      if (run->stopping) return;
      server::Options o = Options();
      if (o.Logger->V(logger::ErrorLevel)) o.Logger->Error(o.Context, "gRPC Server start error", accepted.error());
      if (Error err = Stop(); err && o.Logger->V(logger::ErrorLevel)) {
        o.Logger->Error(o.Context, "gRPC Server stop error", err);
      }
      return;
    }
    net::Conn conn = std::move(accepted).value();
    if (run->stopping) return;  // the graceful stop began: the connection is closed unserved
    std::shared_ptr<void> slot = conn.Slot();
    int fd = conn.Release();
    // The place in a connection limit is held until the library's socket ends.
    if (slot && run->watcher) run->watcher->Watch(fd, [slot]() mutable { slot.reset(); });
    ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = -1;
    p.fd = fd;  // the library owns it from here on
    run->lib->acceptor->HandleNewConnection(&p);
  }
}

void Server::Loop(std::shared_ptr<Run> run) {
  using Clock = std::chrono::steady_clock;
  const auto interval = Options().RegisterInterval;
  const bool ticking = interval > std::chrono::nanoseconds::zero();
  // Saturated: an interval too long for the clock (nanoseconds::max() as "never") puts the next
  // tick at the clock's end, where the wait below only ends with a stop request.
  auto next = ticking ? DeadlineAfter(interval) : Clock::time_point::max();
  for (;;) {
    std::optional<StopRequest> req = exit_.RecvUntil(next);
    if (req) {
      StopSequence(run, *req);
      return;
    }
    reg_.Cycle(Options());
    next = DeadlineAfter(interval);
  }
}

// The graceful stop, on the loop task; each step runs whatever the previous one returned.
void Server::StopSequence(const std::shared_ptr<Run>& run, const StopRequest& req) {
  server::Options config = Options();

  // 1. Leave the registry.
  reg_.AtStop(config);
  // 2. Let the calls that went through dispatch finish, however long they take.
  if (config.Wait) config.Wait->Wait();

  // 3. Stop accepting, then let the library finish its calls within the graceful timeout.
  //    The library's Shutdown cancels what is left at the deadline but returns only when every
  //    handler has returned, so it runs on a task of its own that owns the library server; a
  //    handler that ignores cancellation then delays only that task, never Stop.
  run->stopping = true;
  run->listener->Close();
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(config.GracefulTimeout);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([lib = run->lib, done, deadline]() mutable {
    lib->server->Shutdown(deadline);
    done->set_value();
    lib.reset();  // the library server is destroyed here, after its last handler returned
  }).detach();
  // 4. Wait for the graceful stop or the deadline, whichever comes first; at the deadline the
  //    library has already cancelled the remaining calls.
  finished.wait_until(deadline);
  run->lib.reset();

  // 5. Answer Stop.
  req->Send(Error());

  // 6-7. Disconnect the broker, connected or not.
  server::DisconnectBroker(config);
}

Error Server::Stop() {
  std::shared_ptr<Run> run;
  bool first;
  {
    std::unique_lock lk(mu_);
    if (!started_) return {};
    run = run_;
    first = run->stop.Claim();
  }
  if (!first) return run->stop.WaitStopped();  // another Stop of this run is under way
  Error err = server::StopRun::Ask(exit_);
  {
    std::unique_lock lk(mu_);
    rsvc_.reset();
    started_ = false;
  }
  run->stop.MarkStopped();
  return err;
}

}  // namespace orvex::grpcserver

namespace orvex::grpcserver {

Error Server::Register() { return reg_.Register(); }
Error Server::Deregister() { return reg_.Deregister(); }

}  // namespace orvex::grpcserver
