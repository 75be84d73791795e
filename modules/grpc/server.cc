#include "modules/grpc/server.h"

#include "modules/grpc/internal/server_impl.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <grpc/compression.h>
#include <grpc/slice.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/base/deadline.h"
#include "framework/base/executor.h"
#include "framework/base/runtime.h"
#include "framework/codec/codec.h"
#include "framework/server/handler.h"
#include "framework/server/subscriber.h"
#include "framework/register/extract.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/semconv/semconv.h"
#include "framework/util/net/net.h"
#include "modules/grpc/internal/conn_watch.h"
#include "modules/grpc/internal/dispatch.h"
#include "modules/grpc/health.h"
#include "modules/grpc/internal/health_service.h"
#include "modules/grpc/internal/proto_check.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/internal/reflection_service.h"
#include "modules/grpc/internal/tls.h"

namespace orvex::grpcserver {
namespace {

struct GrpcOptionsKey {};
struct MaxMsgSizeKey {};
struct UnknownServiceHandlerKey {};
struct MaxConnectionIdleKey {};
struct MemoryQuotaKey {};
struct CompressionKey {};

template <typename Key, typename V>
server::Option SetContextValue(V value) {
  return [value = std::move(value)](server::Options& o) {
    o.Context = WithValue<Key>(o.Context.IsAbsent() ? Background() : o.Context, value);
  };
}

}  // namespace

server::Option GrpcOptions(std::vector<BuilderOption> opts) {
  return SetContextValue<GrpcOptionsKey>(std::move(opts));
}
server::Option MaxMsgSize(int bytes) { return SetContextValue<MaxMsgSizeKey>(bytes); }
server::Option UnknownServiceHandler(StreamHandler h) {
  return SetContextValue<UnknownServiceHandlerKey>(std::move(h));
}
server::Option MaxConnectionIdle(std::chrono::nanoseconds d) { return SetContextValue<MaxConnectionIdleKey>(d); }
server::Option MemoryQuota(int64_t bytes) { return SetContextValue<MemoryQuotaKey>(bytes); }
server::Option Compression(std::vector<std::string> algorithms) {
  return SetContextValue<CompressionKey>(std::move(algorithms));
}

namespace {

// Milliseconds for a channel argument: at least 1, at most INT_MAX (about 24 days).
int ArgMillis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

// The module's resource bounds on the library server (see server.h), after the caller's
// GrpcOptions so that they win.
void ApplyResourceBounds(::grpc::ServerBuilder& b, const Context& ctx, ::grpc::ResourceQuota& quota) {
  std::chrono::nanoseconds idle = DefaultMaxConnectionIdle;
  if (const auto* v = ctx.Value<MaxConnectionIdleKey, std::chrono::nanoseconds>()) idle = *v;
  if (idle > std::chrono::nanoseconds::zero()) b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, ArgMillis(idle));

  int64_t bytes = 0;
  if (const auto* v = ctx.Value<MemoryQuotaKey, int64_t>()) bytes = *v;
  if (bytes <= 0) bytes = static_cast<int64_t>(std::min<uint64_t>(runtime::MemoryLimit() / 2, INT64_MAX));
  // A machine whose memory cannot be read still gets a bound.
  if (bytes <= 0) bytes = int64_t{1} << 30;
  b.SetResourceQuota(quota.Resize(static_cast<size_t>(bytes)));

  // Identity is always accepted; the algorithms named are enabled beside it.
  std::vector<grpc_compression_algorithm> enabled;
  if (const auto* names = ctx.Value<CompressionKey, std::vector<std::string>>()) {
    for (const std::string& n : *names) {
      grpc_compression_algorithm a;
      if (grpc_compression_algorithm_parse(grpc_slice_from_static_string(n.c_str()), &a) != 0) enabled.push_back(a);
    }
  }
  for (int a = GRPC_COMPRESS_NONE + 1; a < GRPC_COMPRESS_ALGORITHMS_COUNT; ++a) {
    const auto algorithm = static_cast<grpc_compression_algorithm>(a);
    b.SetCompressionAlgorithmSupportStatus(algorithm,
                                           std::find(enabled.begin(), enabled.end(), algorithm) != enabled.end());
  }
}

}  // namespace

const Error& ErrInitRequired() {
  static const Error err = Error::New("grpc server: Init required");
  return err;
}

Error Registrar::RegisterService(std::shared_ptr<::grpc::Service> service) {
  return server_->RegisterDirect(generation_, std::move(service));
}

// One library server and everything it points to: Init prepares the builder, the services
// registered directly and the dispatch; Start adds the acceptor and builds the server. A
// graceful stop that outlives its timeout keeps this alive on its own thread until the last
// handler has returned.
struct LibServer {
  // In the order the library wants: the server shut down (at once, unless that already ran),
  // the generic route stopped (its calls ended, its queue shut down and drained: its
  // completions still read the server), then the server destroyed.
  ~LibServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    if (dispatch) dispatch->StopGenericRoute();
    server.reset();
  }

  std::unique_ptr<::grpc::ServerBuilder> builder;
  ::grpc::ResourceQuota quota{"orvex.grpc_server"};  // the builder holds a reference of its own
  std::vector<std::shared_ptr<::grpc::Service>> services;
  std::shared_ptr<Dispatcher> dispatch;
  std::unique_ptr<::grpc::Service> endpoints;  // the registered endpoints' service, built at Start
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<HealthService> health;          // with the Health option
  std::unique_ptr<ReflectionService> reflection;  // with the Reflection option
  std::shared_ptr<std::vector<std::string>> listed = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<::grpc::Server> server;
};

// The run's listener, and the gate through which accepted connections reach the library: once
// Close has returned, no connection is handed over any more. The stop sequence closes the
// listener before the library's Shutdown begins, so the library never receives a connection
// while it shuts down (it would not serve it, and the peer would wait for nothing), and the
// serving task reads the run's library server only while the gate is open. All members may be
// called from any thread.
class HandoverListener final : public net::Listener {
 public:
  explicit HandoverListener(std::shared_ptr<net::Listener> inner) : inner_(std::move(inner)) {}

  Result<net::Conn> Accept() override { return inner_->Accept(); }
  // Waits for a hand-over in progress, then closes the inner listener.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    closed_cv_.notify_all();
    inner_->Close();
  }
  // Waits up to `d` for Close; true once the listener is closed.
  bool WaitClosedFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    return closed_cv_.wait_for(lk, d, [&] { return closed_; });
  }
  std::string Addr() const override { return inner_->Addr(); }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Runs `hand_over` unless the listener was closed; false when it was (nothing ran).
  template <typename F>
  bool HandOver(F&& hand_over) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    hand_over();
    return true;
  }

 private:
  std::shared_ptr<net::Listener> inner_;
  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

namespace {

// Copies the library's list of the services registered on a server (named by their methods'
// paths) once the server is built, before it serves.
class ServiceListPlugin final : public ::grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  std::string name() override { return "orvex.service_list"; }
  void InitServer(::grpc::ServerInitializer*) override {}
  void Finish(::grpc::ServerInitializer* si) override { *out_ = *si->GetServiceList(); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

class ServiceListOption final : public ::grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  void UpdateArguments(::grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(out_));
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

// Registers the health and reflection services that the options ask for on the library server
// that `lib` is about to build, and asks the library for its list of services.
void AddHealthAndReflection(LibServer& lib, const Context& ctx) {
  if (HealthEnabled(ctx)) {
    lib.health = std::make_unique<HealthService>();
    lib.builder->RegisterService(lib.health.get());
    // The library's default health service (on when its process-wide switch is) would take the
    // same paths.
    lib.builder->SetOption(std::make_unique<::grpc::HealthCheckServiceServerBuilderOption>(nullptr));
  }
  if (const google::protobuf::DescriptorPool* pool = ReflectionPool(ctx)) {
    lib.reflection = std::make_unique<ReflectionService>(pool);
    for (::grpc::Service* s : lib.reflection->LibraryServices()) lib.builder->RegisterService(s);
  }
  if (lib.health || lib.reflection) lib.builder->SetOption(std::make_unique<ServiceListOption>(lib.listed));
}

}  // namespace

// State of one Start..Stop run.
struct ServerImpl::Run {
  std::shared_ptr<LibServer> lib;
  std::shared_ptr<HandoverListener> listener;  // closed by the stop sequence before Shutdown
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

ServerImpl::ServerImpl(const server::Server* owner, const std::vector<server::Option>& opts)
    : reg_(*owner, shared_, server::Dialect::Grpc()) {
  shared_.opts = server::NewOptions(opts);
  shared_.opts.Meter = shared_.opts.Meter->Clone({meter::Labels("type", "grpc")});
  registrars_.push_back(std::make_unique<Registrar>(Registrar::Token(), this, 0));
}

ServerImpl::~ServerImpl() {
  // The stop's outcome has no one left to take it: a stop that fails still ends the run.
  (void)Stop();
  std::shared_ptr<Run> run;
  {
    std::unique_lock lk(shared_.mu);
    run = run_;
  }
  if (run) run->Join();
}

Registrar* ServerImpl::GRPCServer() {
  std::shared_lock lk(shared_.mu);
  return registrars_.back().get();
}

Error ServerImpl::RegisterDirect(size_t generation, std::shared_ptr<::grpc::Service> service) {
  if (!service) return Error::New("grpc server: RegisterService of a nil service");
  std::unique_lock lk(shared_.mu);
  const size_t current = registrars_.size() - 1;
  if (current == 0) return Error::New("grpc server: RegisterService before Init");
  if (generation != current) {
    return Error::New("grpc server: RegisterService through the registrar of an earlier Init");
  }
  if (state_ != State::kInitialised) {
    return Error::New("grpc server: RegisterService after Start; Init builds a new library server");
  }
  pending_->builder->RegisterService(service.get());
  pending_->services.push_back(std::move(service));
  return {};
}

std::string ServerImpl::Name() const {
  std::shared_lock lk(shared_.mu);
  return shared_.opts.Name;
}

server::Options ServerImpl::Options() const {
  std::shared_lock lk(shared_.mu);
  return shared_.opts;
}

Error ServerImpl::Init(const std::vector<server::Option>& opts) {
  Error err;
  Configure(opts, &err);
  return err;
}

void ServerImpl::Configure(const std::vector<server::Option>& opts, Error* out) {
  std::unique_lock lk(shared_.mu);
  auto settled = [&] { return state_ != State::kStarting && state_ != State::kStopping; };
  state_changed_.wait(lk, settled);
  for (const auto& o : opts) o(shared_.opts);
  shared_.record.reset();

  // A serving server is stopped here and started again below. Others may Start or Stop while
  // the lock is released; the loop ends once nothing is serving any more.
  bool was_serving = false;
  while (state_ == State::kServing) {
    was_serving = true;
    lk.unlock();
    Error err = Stop();
    lk.lock();
    if (err) {
      *out = err;
      return;
    }
    state_changed_.wait(lk, settled);
  }

  const Context ctx = shared_.opts.Context;
  int max_size = static_cast<int>(codec::DefaultMaxMsgSize);
  if (const int* v = ctx.Value<MaxMsgSizeKey, int>()) max_size = *v;

  auto lib = std::make_shared<LibServer>();
  lib->builder = std::make_unique<::grpc::ServerBuilder>();
  if (const auto* list = ctx.Value<GrpcOptionsKey, std::vector<BuilderOption>>()) {
    for (const auto& o : *list) o(*lib->builder);
  }
  lib->builder->SetMaxReceiveMessageSize(max_size);
  lib->builder->SetMaxSendMessageSize(max_size);
  ApplyResourceBounds(*lib->builder, ctx, lib->quota);
  lib->dispatch = std::make_shared<Dispatcher>(rpc_);
  if (const auto* h = ctx.Value<UnknownServiceHandlerKey, StreamHandler>()) unknown_handler_ = *h;
  lib->dispatch->Configure(DispatchSettings());

  pending_ = std::move(lib);
  registrars_.push_back(std::make_unique<Registrar>(Registrar::Token(), this, registrars_.size()));
  state_ = State::kInitialised;
  // TLS settings the server cannot honour are reported here already (Start refuses them too).
  Error tls_err;
  if (shared_.opts.TLSConfig) tls_err = CheckTLS(*shared_.opts.TLSConfig, TLSEnd::kServer);
  lk.unlock();
  state_changed_.notify_all();
  if (tls_err) {
    *out = Error::New("grpc server: " + tls_err.Text());
    return;
  }
  if (was_serving) *out = Start();
}

std::shared_ptr<const DispatchConfig> ServerImpl::DispatchSettings() const {
  auto c = std::make_shared<DispatchConfig>();
  c->tracer = shared_.opts.Tracer;
  c->meter = shared_.opts.Meter;
  c->wait = shared_.opts.Wait;
  c->logger = shared_.opts.Logger;
  c->log_ctx = shared_.opts.Context;
  c->codecs = shared_.opts.Codecs;
  c->name = shared_.opts.Name;
  // Hooks are applied once per configuration; the base finds the method through the request.
  c->chain = options::ApplyHooks<server::HookHandler>(shared_.opts.Hooks, InvokeHandler);
  c->call_end = options::ApplyHooks<server::HookCallEnd>(shared_.opts.Hooks, nullptr);
  c->unknown = unknown_handler_;
  return c;
}

Error ServerImpl::Handle(std::shared_ptr<server::Handler> h) {
  if (!h) return Error::New("invalid handler: nil");
  // Before Register, so that a handler its linked proto service refuses leaves no trace.
  if (Error err = CheckProtoService(h->Object())) return err;
  if (Error err = rpc_->Register(h->Object())) return err;
  std::unique_lock lk(shared_.mu);
  shared_.handlers[h->Name()] = std::move(h);
  return {};
}

std::shared_ptr<server::Handler> ServerImpl::NewHandler(std::any handler,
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
  return server::NewSubscriber(topic, std::move(subscriber), opts, server::KeyStyle::kPlain);
}

Error ServerImpl::Subscribe(std::shared_ptr<server::Subscriber> s) {
  if (Error err = server::CheckSubscriber(s, server::KeyStyle::kPlain)) return err;
  std::unique_lock lk(shared_.mu);
  if (shared_.subscribers.count(s) > 0) {
    return Errorf("subscriber &{{topic:{}}} already exists", s->Topic());
  }
  shared_.subscribers.emplace(std::move(s), std::vector<std::shared_ptr<broker::Subscriber>>{});
  return {};
}

namespace {

// The broker handler of one subscriber. The codec is looked up in the options copy the handler
// keeps, which holds what the server's options held when Start subscribed: the handler then
// refers to nothing of the server, which a broker may outlive.
broker::Handler DeliveryHandler(std::shared_ptr<const server::Subscriber> sub,
                                std::shared_ptr<const server::Options> config) {
  server::DeliveryRules rules;
  rules.default_content_type = "application/grpc";
  rules.keys = server::KeyStyle::kPlain;
  rules.codec_for = [config](const std::string& ct) -> std::shared_ptr<codec::Codec> {
    auto found = newCodec(config->Codecs, ct);
    return found.ok() ? *found : nullptr;
  };
  rules.decode = server::DeliveryRules::Decode::kUnmarshal;
  return server::NewDeliveryHandler(std::dynamic_pointer_cast<const server::RpcSubscriber>(std::move(sub)),
                                    std::move(config), std::move(rules));
}

// Drops `subscriptions` with `ctx`, each on a thread of its own, and waits for all of them;
// failures are only logged.
void Unsubscribe(const std::vector<std::shared_ptr<broker::Subscriber>>& subscriptions,
                 const server::Options& config, const Context& ctx) {
  std::vector<std::thread> tasks;
  for (const auto& subscription : subscriptions) {
    tasks.emplace_back([&config, &ctx, subscription] {
      const std::string text = "Unsubscribing from topic: " + subscription->Topic();
      if (config.Logger->V(logger::InfoLevel)) config.Logger->Info(config.Context, text);
      if (Error err = subscription->Unsubscribe(ctx); err && config.Logger->V(logger::ErrorLevel)) {
        config.Logger->Error(config.Context, text, err);
      }
    });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace

Error ServerImpl::ConnectBrokerForSubscribers(const server::Options& config) {
  {
    std::shared_lock lk(shared_.mu);
    if (shared_.subscribers.empty()) return {};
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

Error ServerImpl::SubscribeAll() {
  auto config = std::make_shared<const server::Options>(Options());
  // A subscriber's subscription list is replaced below; one still held from an earlier run (a
  // stop that found the server unregistered keeps them) is dropped first, so a restart never
  // leaves a second live subscription that nothing can drop.
  std::vector<std::shared_ptr<server::Subscriber>> subs;
  std::vector<std::shared_ptr<broker::Subscriber>> stale;
  {
    std::unique_lock lk(shared_.mu);
    for (auto& [sub, subscriptions] : shared_.subscribers) {
      subs.push_back(sub);
      stale.insert(stale.end(), subscriptions.begin(), subscriptions.end());
      subscriptions.clear();
    }
  }
  Unsubscribe(stale, *config, config->Context);

  // The broker is called without the lock: it may deliver at once, and a handler may ask the
  // server for its options.
  Context sub_ctx = config->Context;
  std::vector<std::pair<std::shared_ptr<server::Subscriber>, std::shared_ptr<broker::Subscriber>>> made;
  for (const auto& sub : subs) {
    const server::SubscriberOptions so = sub->Options();
    if (!so.Context.IsAbsent()) sub_ctx = so.Context;
    std::vector<broker::SubscribeOption> bopts = {broker::SubscribeContext(sub_ctx),
                                                  broker::SubscribeAutoAck(so.AutoAck),
                                                  broker::SubscribeBodyOnly(so.BodyOnly)};
    if (!so.Queue.empty()) bopts.push_back(broker::SubscribeGroup(so.Queue));
    if (config->Logger->V(logger::InfoLevel)) {
      config->Logger->Info(config->Context, "subscribing to topic: " + sub->Topic());
    }
    auto subscription = config->Broker->Subscribe(sub_ctx, sub->Topic(), DeliveryHandler(sub, config), bopts);
    if (!subscription.ok()) {
      // The server does not start, so it receives nothing: what this call made is dropped.
      std::vector<std::shared_ptr<broker::Subscriber>> undo;
      for (auto& m : made) undo.push_back(std::move(m.second));
      Unsubscribe(undo, *config, config->Context);
      return subscription.error();
    }
    made.emplace_back(sub, std::move(subscription).value());
  }

  std::unique_lock lk(shared_.mu);
  for (auto& [sub, subscription] : made) shared_.subscribers[sub] = {std::move(subscription)};
  return {};
}

Error ServerImpl::Start() {
  std::promise<Error> outcome;
  std::shared_ptr<LibServer> lib;
  std::shared_ptr<Run> previous;
  {
    std::unique_lock lk(shared_.mu);
    if (state_ == State::kServing) return {};
    if (state_ == State::kStarting) {
      std::shared_future<Error> same = starting_;
      lk.unlock();
      return same.get();
    }
    if (state_ != State::kInitialised) return ErrInitRequired();
    // From here this Start owns the attempt: the library server is taken, so whatever happens
    // the next run needs a fresh one from Init.
    state_ = State::kStarting;
    starting_ = outcome.get_future().share();
    lib = std::move(pending_);
    previous = run_;
  }
  // A previous run's tasks end right after its Stop; collect them before starting anew.
  if (previous) previous->Join();

  auto run = StartRun(std::move(lib));
  Error err = run.ok() ? Error() : run.error();
  {
    std::unique_lock lk(shared_.mu);
    if (run.ok()) run_ = *run;
    state_ = run.ok() ? State::kServing : State::kStopped;
    starting_ = {};
  }
  state_changed_.notify_all();
  outcome.set_value(err);
  return err;
}

Result<std::shared_ptr<HandoverListener>> ServerImpl::OpenListener(const server::Options& config) {
  std::shared_ptr<net::Listener> listener = config.Listener;
  if (!listener) {
    auto l = net::Listen(config.Address);
    if (!l.ok()) return l.error();
    listener = std::move(l).value();
  }
  if (config.MaxConn > 0) listener = net::LimitListener(listener, config.MaxConn);
  auto handover = std::make_shared<HandoverListener>(std::move(listener));
  const std::string addr = handover->Addr();
  if (config.Logger->V(logger::InfoLevel)) config.Logger->Info(config.Context, "Server [grpc] Listening on " + addr);
  std::unique_lock lk(shared_.mu);
  shared_.opts.Address = addr;
  if (shared_.opts.Advertise.empty()) shared_.opts.Advertise = addr;
  return handover;
}

Result<std::vector<std::string>> ServerImpl::BuildLibraryServer(LibServer& lib, const server::Options& config) {
  // The endpoints registered by now are served under their full paths. The library refuses a
  // path twice, and a service registered directly keeps its paths: when any is, a framework
  // service whose full name a generated service of this program has stays on the generic route.
  const bool direct = !lib.services.empty();
  // The full names of the handler objects' services, served on either route.
  std::vector<std::string> served;
  lib.endpoints = lib.dispatch->NewEndpointService([direct, &served](const std::string& qualified) {
    served.push_back(qualified);
    return direct && google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(qualified) != nullptr;
  });
  if (lib.endpoints) lib.builder->RegisterService(lib.endpoints.get());
  lib.dispatch->AddGenericRoute(*lib.builder);
  AddHealthAndReflection(lib, config.Context);
  auto creds = ServerCredentialsFor(config.TLSConfig.get());
  if (!creds.ok()) return Error::New("grpc server: " + creds.error().Text());
  lib.acceptor = lib.builder->experimental().AddExternalConnectionAcceptor(
      ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, *creds);
  lib.server = lib.builder->BuildAndStart();
  if (!lib.server) return Error::New("grpc server failed to start");
  // Health and reflection ask for their first calls before the route's thread starts, which
  // then asks for each next one itself.
  if (lib.health) lib.health->Serve(lib.dispatch.get());
  if (lib.reflection) lib.reflection->Serve(lib.dispatch.get());
  lib.dispatch->StartGenericRoute();
  // The library lists one name per library service; the registered endpoints are one service for
  // all handler objects, so their names come from dispatch.
  served.insert(served.end(), lib.listed->begin(), lib.listed->end());
  if (lib.reflection) lib.reflection->SetServices(served);
  return served;
}

Result<std::shared_ptr<ServerImpl::Run>> ServerImpl::StartRun(std::shared_ptr<LibServer> lib) {
  const server::Options config = Options();
  auto listener = OpenListener(config);
  if (!listener.ok()) return listener.error();
  auto run = std::make_shared<Run>();
  run->listener = std::move(listener).value();

  // The library server is built before anything is announced, so that a build failure leaves
  // no registration behind; it receives no connection before the serving task starts.
  auto built = BuildLibraryServer(*lib, config);
  if (!built.ok()) {
    run->listener->Close();
    return built.error();
  }
  const std::vector<std::string>& served = *built;
  auto abandon = [&] {
    run->listener->Close();
    lib->server->Shutdown();  // nothing was handed to it: returns at once
  };
  if (Error err = ConnectBrokerForSubscribers(config)) {
    abandon();
    return err;
  }
  reg_.AtStart(Options());
  if (Error err = SubscribeAll()) {
    abandon();
    return err;
  }

  run->lib = lib;
  if (lib->health) lib->health->SetServing(served);
  if (config.MaxConn > 0) run->watcher = std::make_shared<ConnWatcher>();
  // Both tasks exist before the run is published (Start, under the lock), so Join never races
  // with their creation. Until then a Stop waits for the Start, and nothing stops this run.
  run->serve_thread = std::thread([this, run] { Serve(run); });
  run->loop_thread = std::thread([this, run] { Loop(run); });
  return run;
}

// Accepts until the stop sequence closes the listener. Running out of descriptors or buffers is
// weather, not a fault: the loop keeps a few descriptors spare (net::DescriptorReserve) and
// accepts only while it can hold them and one more, so the process never reaches its limit
// through connections; when it cannot, or when Accept fails for want of descriptors or buffers,
// it backs off (5 ms, doubling to 1 s, woken early by the stop), logs the first failure of an
// episode and its end, and counts every failure. Any other failure ends serving ("gRPC Server
// start error") and stops the server.
void ServerImpl::Serve(std::shared_ptr<Run> run) {
  using namespace std::chrono_literals;
  constexpr std::chrono::nanoseconds kFirstPause = 5ms, kMaxPause = 1s;
  std::chrono::nanoseconds pause{0};
  uint64_t failures = 0;  // in the current episode
  net::DescriptorReserve reserve(net::DescriptorReserve::SizeForLimit());
  // True when the loop is to back off (the stop ends the wait: then false and it returns).
  auto transient = [&](const Error& err) {
    server::Options o = Options();
    o.Meter->Counter(semconv::ServerAcceptErrorsTotal, {"reason", std::string(net::AcceptErrorName(err))})->Inc();
    if (failures++ == 0 && o.Logger->V(logger::ErrorLevel)) {
      o.Logger->Error(o.Context, "gRPC Server accept error, retrying with back-off", err);
    }
    pause = pause == pause.zero() ? kFirstPause : std::min(pause * 2, kMaxPause);
    return !run->listener->WaitClosedFor(pause);
  };
  for (;;) {
    if (Error err = reserve.Hold()) {
      if (transient(err)) continue;
      return;
    }
    auto accepted = run->listener->Accept();
    if (!accepted.ok()) {
      if (run->listener->Closed()) return;  // the stop sequence closed it
      if (net::IsTransientAcceptError(accepted.error())) {
        reserve.Release();
        if (transient(accepted.error())) continue;
        return;
      }
      server::Options o = Options();
      if (o.Logger->V(logger::ErrorLevel)) o.Logger->Error(o.Context, "gRPC Server start error", accepted.error());
      if (Error err = Stop(); err && o.Logger->V(logger::ErrorLevel)) {
        o.Logger->Error(o.Context, "gRPC Server stop error", err);
      }
      return;
    }
    // At the limit the reserve is released here and the next Hold fails until descriptors free.
    (void)reserve.Check();
    if (failures > 0) {
      server::Options o = Options();
      if (o.Logger->V(logger::InfoLevel)) {
        o.Logger->Info(o.Context, fmt::format("gRPC Server accepting again after {} failed attempts", failures));
      }
      failures = 0;
      pause = pause.zero();
    }
    net::Conn conn = std::move(accepted).value();
    const bool handed = run->listener->HandOver([&] {
      std::shared_ptr<void> slot = conn.Slot();
      int fd = conn.Release();
      // The place in a connection limit is held until the library's socket ends.
      if (slot && run->watcher) run->watcher->Watch(fd, [slot]() mutable { slot.reset(); });
      ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = -1;
      p.fd = fd;  // the library owns it from here on
      run->lib->acceptor->HandleNewConnection(&p);
    });
    if (!handed) return;  // the graceful stop began: the connection is closed unserved
  }
}

void ServerImpl::Loop(std::shared_ptr<Run> run) {
  const auto interval = Options().RegisterInterval;
  const bool ticking = interval > std::chrono::nanoseconds::zero();
  // Saturated: an interval too long for the clock (nanoseconds::max() as "never") puts the next
  // tick at the clock's end, where the wait below only ends with a stop request.
  auto next = ticking ? DeadlineAfter(interval) : std::chrono::steady_clock::time_point::max();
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
// One deadline, GracefulTimeout after the registry was left, bounds the whole stop: no peer
// and no handler holds Stop past it.
void ServerImpl::StopSequence(const std::shared_ptr<Run>& run, const StopRequest& req) {
  using SteadyClock = std::chrono::steady_clock;
  server::Options config = Options();

  // 0. Tell health checkers at once, so that load balancers move traffic away during the drain.
  if (run->lib->health) run->lib->health->Shutdown();

  // 1. Leave the registry.
  reg_.AtStop(config);
  const SteadyClock::time_point deadline = DeadlineAfter(config.GracefulTimeout);  // saturated
  const std::shared_ptr<Dispatcher> dispatch = run->lib->dispatch;
  // 2. Let the calls that went through dispatch finish, until the deadline. Those still running
  //    then are ended (contexts cancelled, callers told UNAVAILABLE), also those whose caller
  //    never sent its request.
  if (config.Wait) {
    auto [until, release] = WithDeadline(Background(), deadline);
    config.Wait->WaitContext(until);
    release();
    if (SteadyClock::now() >= deadline) dispatch->CancelAll();
  }

  // 3. Stop accepting, then let the library finish its calls by the same deadline. The
  //    library's Shutdown cancels what is left at the deadline but returns only when every
  //    handler has returned, so it runs on a task of its own that owns the library server; a
  //    handler that ignores cancellation then delays only that task, never Stop.
  //    Health watchers and reflection clients keep their streams open; those end first.
  run->stopping = true;
  if (run->lib->health) run->lib->health->EndStreams();
  if (run->lib->reflection) run->lib->reflection->EndStreams();
  run->listener->Close();
  const SteadyClock::time_point now = SteadyClock::now();
  const auto left = std::max(deadline, now) - now;  // never negative, never overflowing
  const auto shutdown_at = SaturatingAdd<std::chrono::system_clock>(std::chrono::system_clock::now(), left);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::function<void()> shutdown = [lib = run->lib, done, shutdown_at]() mutable {
    lib->server->Shutdown(shutdown_at);
    // Release before answering: a stop that finished in time then returns only once the library
    // server (and its request threads) are gone, here or at the loop task's reset below.
    lib.reset();
    done->set_value();
  };
  // Under a task limit that lets no thread start, an idle executor thread (one a handler left)
  // takes it; without one it runs here, after dispatch's calls are ended so that it waits for
  // no framework handler.
  bool started = false;
  try {
    std::thread(shutdown).detach();
    started = true;
  } catch (const std::system_error&) {
  }
  if (!started && !DefaultExecutor().TryRun(shutdown)) {
    dispatch->CancelAll();
    shutdown();
  }
  // 4. Wait for the graceful stop or the deadline, whichever comes first. At the deadline the
  //    library has cancelled its remaining calls; the dispatch calls among them are finished
  //    now, so that Shutdown waits for no framework handler.
  if (finished.wait_until(deadline) != std::future_status::ready) dispatch->CancelAll();
  run->lib.reset();

  // 5. Answer Stop.
  req->Send(Error());

  // 6-7. Disconnect the broker, connected or not.
  server::DisconnectBroker(config);
}

Error ServerImpl::Stop() {
  std::shared_ptr<Run> run;
  bool first;
  {
    std::unique_lock lk(shared_.mu);
    state_changed_.wait(lk, [&] { return state_ != State::kStarting; });
    if (state_ != State::kServing && state_ != State::kStopping) return {};
    run = run_;
    first = run->stop.Claim();
    if (first) state_ = State::kStopping;
  }
  if (!first) return run->stop.WaitStopped();  // another Stop of this run is under way
  Error err = server::StopRun::Ask(exit_);
  {
    std::unique_lock lk(shared_.mu);
    shared_.record.reset();
    state_ = State::kStopped;
  }
  state_changed_.notify_all();
  run->stop.MarkStopped();
  return err;
}

}  // namespace orvex::grpcserver

namespace orvex::grpcserver {

Error ServerImpl::Register() { return reg_.Register(); }
Error ServerImpl::Deregister() { return reg_.Deregister(); }

}  // namespace orvex::grpcserver

namespace orvex::grpcserver {

Server::Server(const std::vector<server::Option>& opts) : impl_(std::make_unique<ServerImpl>(this, opts)) {}
Server::~Server() = default;

Registrar* Server::GRPCServer() { return impl_->GRPCServer(); }
Error Server::Handle(std::shared_ptr<server::Handler> h) { return impl_->Handle(std::move(h)); }
Error Server::Init(const std::vector<server::Option>& opts) { return impl_->Init(opts); }
std::string Server::Name() const { return impl_->Name(); }
std::shared_ptr<server::Handler> Server::NewHandler(std::any handler,
                                                    const std::vector<server::HandlerOption>& opts) {
  return impl_->NewHandler(std::move(handler), opts);
}
server::Options Server::Options() const { return impl_->Options(); }
Error Server::Start() { return impl_->Start(); }
Error Server::Stop() { return impl_->Stop(); }
Error Server::Subscribe(std::shared_ptr<server::Subscriber> s) { return impl_->Subscribe(std::move(s)); }
Error Server::Register() { return impl_->Register(); }
Error Server::Deregister() { return impl_->Deregister(); }
void Server::Lock() { impl_->Mutex().lock(); }
void Server::Unlock() { impl_->Mutex().unlock(); }
void Server::RLock() { impl_->Mutex().lock_shared(); }
void Server::RUnlock() { impl_->Mutex().unlock_shared(); }
bool Server::TryLock() { return impl_->Mutex().try_lock(); }
bool Server::TryRLock() { return impl_->Mutex().try_lock_shared(); }
orvex::ReadLocker Server::RLocker() const { return orvex::ReadLocker(&impl_->Mutex()); }

std::shared_ptr<Server> NewServer(const std::vector<server::Option>& opts) {
  return std::make_shared<Server>(opts);
}

}  // namespace orvex::grpcserver
