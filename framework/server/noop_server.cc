#include "framework/server/noop_server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/base/deadline.h"
#include "framework/errors/errors.h"
#include "framework/server/handler.h"
#include "framework/server/subscriber.h"
#include "framework/util/addr/addr.h"
#include "framework/util/rand/rand.h"

namespace orvex::server {

// One Start..Stop run: its loop thread, and how later Stop calls learn that the first one is done.
struct NoopServer::Run {
  StopRun stop;  // Claim under the server's lock
  std::thread loop;
};

NoopServer::NoopServer(const std::vector<Option>& opts)
    : opts_(NewOptions(opts)),
      reg_({this, &mu_, &opts_, &handlers_, &subscribers_, &registered_, nullptr},
           Dialect::Default()) {}

NoopServer::~NoopServer() {
  Stop();
  std::shared_ptr<Run> run;
  {
    std::unique_lock lk(mu_);
    run = run_;
  }
  if (run && run->loop.joinable()) run->loop.join();
}

Error NoopServer::Init(const std::vector<Option>& opts) {
  for (const auto& o : opts) {
    if (o) o(opts_);
  }
  return {};
}

Error NoopServer::Handle(std::shared_ptr<server::Handler> h) {
  std::unique_lock lk(mu_);
  h_ = std::move(h);
  return {};
}

std::shared_ptr<server::Handler> NoopServer::LastHandler() const {
  std::shared_lock lk(mu_);
  return h_;
}

std::shared_ptr<server::Handler> NoopServer::NewHandler(std::any handler,
                                                        const std::vector<HandlerOption>& opts) {
  return server::NewHandler(std::move(handler), opts);
}

std::shared_ptr<server::Subscriber> NoopServer::NewSubscriber(
    const std::string& topic, std::any subscriber, const std::vector<SubscriberOption>& opts) {
  return server::NewSubscriber(topic, std::move(subscriber), opts);
}

Error NoopServer::Subscribe(std::shared_ptr<server::Subscriber> s) {
  if (Error err = CheckSubscriber(s)) return err;
  std::unique_lock lk(mu_);
  if (subscribers_.count(s) > 0) {
    return Errorf("subscriber &{{topic:{}}} already exists", s->Topic());
  }
  subscribers_.emplace(std::move(s), std::vector<std::shared_ptr<broker::Subscriber>>{});
  return {};
}

Error NoopServer::Register() { return reg_.Register(); }
Error NoopServer::Deregister() { return reg_.Deregister(); }

Error NoopServer::Start() {
  auto config = std::make_shared<server::Options>();
  std::shared_ptr<Run> previous;
  {
    std::shared_lock lk(mu_);
    if (started_) return {};
    *config = opts_;
    previous = run_;
  }
  // The previous run's loop thread ends right after its Stop; collect it before starting anew.
  if (previous && previous->loop.joinable()) previous->loop.join();

  const Context& ctx = config->Context;
  const auto& log = config->Logger;

  // A display address only: nothing listens on it, and the registry record is built from the
  // server's own options, not from this copy.
  auto host = addr::Extract("127.0.0.1");
  if (!host.ok()) return host.error();
  const int64_t port = 10000 + rand::Rand().Intn(20000);
  config->Address = net::JoinHostPort(*host, std::to_string(port));
  if (log->V(logger::InfoLevel)) log->Info(ctx, "server [noop] Listening on " + config->Address);
  if (config->Advertise.empty()) config->Advertise = config->Address;

  bool has_subscribers = false;
  {
    std::shared_lock lk(mu_);
    has_subscribers = !subscribers_.empty();
  }
  const auto& b = config->Broker;
  if (has_subscribers) {
    if (Error err = b->Connect(ctx)) {
      if (log->V(logger::ErrorLevel)) {
        log->Error(ctx, fmt::format("broker [{}] connect error", b->String()), err);
      }
      return err;
    }
    if (log->V(logger::InfoLevel)) log->Infof(ctx, "broker [{}] Connected to {}", b->String(), b->Address());
  }

  reg_.AtStart(*config);

  // A registration made above stays in the registry when subscribing fails.
  if (Error err = SubscribeAll(*config)) return err;

  auto run = std::make_shared<Run>();
  run->loop = std::thread([this, config] { Loop(config); });
  std::unique_lock lk(mu_);
  run_ = std::move(run);
  started_ = true;
  return {};
}

void NoopServer::Loop(std::shared_ptr<const server::Options> config) {
  using Clock = std::chrono::steady_clock;
  const auto interval = config->RegisterInterval;
  const bool ticking = interval > std::chrono::nanoseconds::zero();
  // Ticks saturate at the clock's end: an interval as long as "never" waits for Stop alone.
  auto next = ticking ? DeadlineAfter(interval) : Clock::time_point::max();
  std::optional<StopRequest> req;
  for (;;) {
    req = exit_.RecvUntil(next);
    if (req) break;
    reg_.Cycle(*config);
    next = SaturatingAdd<Clock>(next, interval);
    // A cycle that overran its period (retry sleeps) is not followed by a burst of catch-up ticks.
    if (const auto now = Clock::now(); next < now) next = DeadlineAfter(interval, now);
  }

  reg_.AtStop(*config);
  (*req)->Send(Error());

  // From here on only the copy is used: Stop may already have returned.
  DisconnectBroker(*config);
}

Error NoopServer::Stop() {
  std::shared_ptr<Run> run;
  bool first;
  {
    std::unique_lock lk(mu_);
    if (!started_) return {};
    run = run_;
    first = run->stop.Claim();
  }
  if (!first) return run->stop.WaitStopped();  // another Stop of this run is under way
  Error err = StopRun::Ask(exit_);
  {
    std::unique_lock lk(mu_);
    started_ = false;
  }
  run->stop.MarkStopped();
  return err;
}

Error NoopServer::SubscribeAll(const server::Options& config) {
  auto shared_config = std::make_shared<const server::Options>(config);
  orvex::Context sub_ctx = config.Context;
  // The write lock guards the map against a concurrent Subscribe; the broker and the logger are
  // called under it, and the delivery handlers never take it.
  std::unique_lock lk(mu_);
  for (auto& [sub, subscriptions] : subscribers_) {
    const SubscriberOptions so = sub->Options();
    if (!so.Context.IsAbsent()) sub_ctx = so.Context;
    std::vector<broker::SubscribeOption> bopts = {broker::SubscribeContext(sub_ctx),
                                                  broker::SubscribeAutoAck(so.AutoAck),
                                                  broker::SubscribeBodyOnly(so.BodyOnly)};
    if (!so.Queue.empty()) bopts.push_back(broker::SubscribeGroup(so.Queue));
    if (config.Logger->V(logger::InfoLevel)) {
      config.Logger->Info(config.Context, "subscribing to topic: " + sub->Topic());
    }
    auto subscription =
        config.Broker->Subscribe(sub_ctx, sub->Topic(), DeliveryHandler(sub, shared_config), bopts);
    if (!subscription.ok()) return subscription.error();
    subscriptions = {std::move(subscription).value()};
  }
  return {};
}

namespace {

// The content type a message without one is read as.
constexpr std::string_view kDefaultContentType = "application/json";

std::shared_ptr<codec::Codec> FindCodec(const server::Options& config, const std::string& ct) {
  if (auto it = config.Codecs.find(ct); it != config.Codecs.end()) return it->second;
  const CodecMap defaults = DefaultCodecs();
  if (auto it = defaults.find(ct); it != defaults.end()) return it->second;
  return nullptr;
}

struct HandlerResults {
  explicit HandlerResults(size_t n) : errors(n) {}
  Chan<Error> errors;
};

}  // namespace

broker::Handler NoopServer::DeliveryHandler(std::shared_ptr<const Subscriber> sub,
                                            std::shared_ptr<const server::Options> config) {
  return [sub = std::dynamic_pointer_cast<const RpcSubscriber>(sub),
          config](const std::shared_ptr<broker::Event>& event) -> Error {
    // An exception, while preparing the delivery or in a handler, becomes the internal server
    // error record of this server's subscribers, with one error log line; the next delivery
    // goes on as usual. The options copied at start serve both, so the handler never reaches
    // back into the server.
    auto recovered = [config](const std::string& what) {
      const auto& log = config->Logger;
      if (log->V(logger::ErrorLevel)) log->Error(config->Context, "panic recovered: " + what);
      return errors::InternalServerError(config->Name + ".subscriber", "panic recovered: {}", what);
    };
    // What the handler threads post to; it outlives an early return on a decoding failure.
    std::shared_ptr<HandlerResults> results;
    size_t started = 0;
    try {
      broker::Message* msg = event->Message();
      if (msg->Header.IsAbsent()) msg->Header = metadata::New();
      std::string ct;
      if (auto it = msg->Header.Raw().find(std::string(metadata::HeaderContentType));
          it != msg->Header.Raw().end()) {
        ct = it->second;
      }
      if (ct.empty()) {
        ct = kDefaultContentType;
        msg->Header.Set(metadata::HeaderContentType, ct);
      }
      std::shared_ptr<codec::Codec> cdc = FindCodec(*config, ct);
      if (!cdc) return codec::ErrUnknownContentType();

      metadata::Metadata hdr = metadata::New(msg->Header.Len());
      for (const auto& [k, v] : msg->Header) hdr.Set(k, v);
      const SubscriberOptions so = sub->Options();
      const orvex::Context hctx = metadata::NewIncomingContext(so.Context, hdr);

      const auto& methods = sub->Methods();
      results = std::make_shared<HandlerResults>(methods.size());
      for (const SubscriberMethod& m : methods) {
        auto [owner, target] = m.new_target ? m.new_target()
                                            : std::pair<std::shared_ptr<void>, codec::AnyRef>{};
        std::istringstream body(msg->Body.bytes());
        if (Error err = cdc->ReadBody(body, target)) return err;

        FuncSubHandler call = [m](const orvex::Context& c, const std::shared_ptr<Message>& message) {
          return m.call ? m.call(c, message->Body()) : Error();
        };
        call = options::ApplyHooks<HookSubHandler>(config->Hooks, std::move(call));
        auto message = std::make_shared<RpcMessage>(owner, target, msg->Header, sub->Topic(), ct);
        // Every handler posts exactly one result, also when it throws, so the delivery never
        // waits for a result that cannot come.
        std::thread([call = std::move(call), hctx, message, results, recovered] {
          Error err;
          try {
            err = call(hctx, message);
          } catch (const std::exception& e) {
            err = recovered(e.what());
          } catch (...) {
            err = recovered("unknown exception");
          }
          results->errors.Send(err);
        }).detach();
        ++started;
      }
    } catch (const std::exception& e) {
      return recovered(e.what());
    } catch (...) {
      return recovered("unknown exception");
    }

    std::vector<std::string> texts;
    for (size_t i = 0; i < started; ++i) {
      std::optional<Error> err = results->errors.Recv();
      if (err && *err) texts.push_back(err->Text());
    }
    if (texts.empty()) return {};
    return Errorf("subscriber error: {}", fmt::join(texts, "\n"));
  };
}

}  // namespace orvex::server
