/*
 * Builds client, call, message and publish settings from defaults plus option functions, and
 * implements a client that runs the whole call path without sending a request to the chosen
 * address. A call or stream passes from the measuring wrapper through the hook-wrapped function
 * slots to a retry loop, whose attempts pause, look up addresses once, pick one and record it with
 * the selector. Publishing takes a separate path: messages are encoded and given to the configured
 * broker. Process-wide defaults sit behind mutexes and are copied into a client's options when it
 * is built. Init has to run before hooks take effect.
 */
#include "framework/client/client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>

#include "framework/errors/errors.h"
#include "framework/selector/random/random.h"
#include "framework/semconv/semconv.h"

namespace orvex::client {

namespace {

// The identifier the client puts into the error records it makes.
constexpr std::string_view kErrorID = "di.reror.uziror";

// Used whenever a call's context has ended, whether by deadline or by cancellation: the record
// carries code 408 and the context's own error text tells the two apart.
Error TimeoutError(const Error& ctx_err) {
  return errors::New(std::string(kErrorID), ctx_err.Text(), 408);
}

// The detail goes in as an argument to "{}" rather than as the format itself, so braces inside an
// error text are not read as placeholders.
Error InternalError(const std::string& detail) {
  return errors::InternalServerError(std::string(kErrorID), "{}", detail);
}

// Guards both the backoff and the retry slot below. Their accessors return references, so the lock
// has to be held for as long as the reference is read or assigned.
std::mutex& DefaultsMu() {
  static std::mutex mu;
  return mu;
}
// A function-local static is built on first use, so defaults can be requested during the static
// initialization of other translation units without depending on its order.
BackoffFunc& BackoffSlot() {
  static BackoffFunc fn = BackoffInterval(std::chrono::milliseconds(10), std::chrono::seconds(5));
  return fn;
}
RetryFunc& RetrySlot() {
  static RetryFunc fn = &RetryNever;
  return fn;
}

// Applies the options in order to its own copy, so a later option wins over an earlier one that
// sets the same field, and the caller's object stays as it was. Empty functions are skipped
// instead of being called, which would throw std::bad_function_call.
template <typename O, typename F>
O Build(O o, const std::vector<F>& opts) {
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

}  // namespace

// As the initial default policy this makes the first failure final, so raising Retries alone adds
// no attempts; a retry function that returns true is needed as well.
Result<bool> RetryNever(const orvex::Context&, const std::shared_ptr<Request>&, int, const Error&) {
  return false;
}

// The delay is floor(attempt^e) * 100 ms, held between min and max. With min 10 ms and max 5 s:
// attempt 0 computes 0 and gets 10 ms, attempt 1 gives 100 ms, attempt 2 gives 600 ms (2^e is
// about 6.58), attempt 3 gives 1900 ms, attempt 4 gives 4300 ms, and attempt 5 computes 7900 ms
// and gets 5 s.
BackoffFunc BackoffInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](const orvex::Context&, const std::shared_ptr<Request>&,
                    int attempt) -> Result<std::chrono::nanoseconds> {
    const double ms = std::floor(std::pow(static_cast<double>(attempt), std::numbers::e)) * 100.0;
    // Compared as floating point first, so that no attempt number overflows the duration; a
    // negative attempt has no power and gets the minimum.
    if (!(ms >= 0)) return min;
    if (ms >= std::chrono::duration<double, std::milli>(max).count()) return max;
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(ms));
    return d < min ? min : d;
  };
}

// Returns a copy made under the lock, so a caller can go on using its function while another
// thread replaces the default.
BackoffFunc DefaultBackoff() {
  std::lock_guard lk(DefaultsMu());
  return BackoffSlot();
}
// Reaches only clients built afterwards, since NewOptions copies the default into each client's
// call options. An empty function is accepted and means no pause before an attempt.
void SetDefaultBackoff(BackoffFunc fn) {
  std::lock_guard lk(DefaultsMu());
  BackoffSlot() = std::move(fn);
}
RetryFunc DefaultRetry() {
  std::lock_guard lk(DefaultsMu());
  return RetrySlot();
}
// As with the backoff, existing clients keep the function they copied. An empty function makes the
// retry loop return the first error.
void SetDefaultRetry(RetryFunc fn) {
  std::lock_guard lk(DefaultsMu());
  RetrySlot() = std::move(fn);
}

// Repeated calls return the same map object, not a fresh one. It is also what FindCodec falls back
// to when a client's own map has no match.
std::shared_ptr<std::map<std::string, std::shared_ptr<codec::Codec>>> DefaultCodecs() {
  static const auto codecs = std::make_shared<std::map<std::string, std::shared_ptr<codec::Codec>>>(
      std::map<std::string, std::shared_ptr<codec::Codec>>{
          {"application/octet-stream", codec::NewCodec()}});
  return codecs;
}

// Fills in the defaults first and applies the options last, so whatever the caller passes takes
// precedence. StreamTimeout gets no value here; FnStream starts a timer for it only when it is
// above zero.
Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Transport = transport::DefaultTransport();
  o.Selector = selector::random::NewSelector();
  o.Logger = logger::DefaultLogger();
  o.Tracer = tracer::DefaultTracer();
  o.Broker = broker::DefaultBroker();
  o.Meter = meter::DefaultMeter();
  o.Context = Background();
  o.Router = router::DefaultRouter();
  o.Codecs = DefaultCodecs();
  o.Lookup = &LookupRoute;
  o.ContentType = DefaultContentType;
  o.PoolSize = DefaultPoolSize;
  o.PoolTTL = DefaultPoolTTL;
  o.CallOptions.Context = Background();
  o.CallOptions.Retry = DefaultRetry();
  o.CallOptions.Backoff = DefaultBackoff();
  o.CallOptions.RequestTimeout = DefaultRequestTimeout;
  o.CallOptions.DialTimeout = transport::DefaultDialTimeout;
  o.CallOptions.Retries = DefaultRetries;
  return Build(std::move(o), opts);
}

// The metadata is created before the options run, so they find a usable object unless one of them
// replaces it.
MessageOptions NewMessageOptions(const std::vector<MessageOption>& opts) {
  MessageOptions o;
  o.Metadata = metadata::New(1);
  return Build(std::move(o), opts);
}

PublishOptions NewPublishOptions(const std::vector<PublishOption>& opts) {
  return Build(PublishOptions{}, opts);
}

RequestOptions NewRequestOptions(const std::vector<RequestOption>& opts) {
  return Build(RequestOptions{}, opts);
}

// This and the following factories capture their argument by value, and the closure copies it out
// rather than moving it. One Option can therefore be applied to several Options objects, or twice
// to the same one, with the same result.
Option Name(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Transport(std::shared_ptr<transport::Transport> t) {
  return [t = std::move(t)](Options& o) { o.Transport = t; };
}
Option Selector(std::shared_ptr<selector::Selector> s) {
  return [s = std::move(s)](Options& o) { o.Selector = s; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Broker(std::shared_ptr<broker::Broker> b) {
  return [b = std::move(b)](Options& o) { o.Broker = b; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Router(std::shared_ptr<router::Router> r) {
  return [r = std::move(r)](Options& o) { o.Router = r; };
}
Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
Option ContentType(std::string ct) {
  return [ct = std::move(ct)](Options& o) { o.ContentType = ct; };
}
// A non-empty proxy replaces the address list of every call, even one given through WithAddress;
// see MakeCallOptions.
Option Proxy(std::string address) {
  return [address = std::move(address)](Options& o) { o.Proxy = address; };
}
// An empty function is allowed: RunAttempt then falls back to LookupRoute.
Option Lookup(LookupFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.Lookup = fn; };
}
Option Codec(std::string content_type, std::shared_ptr<codec::Codec> c) {
  return [content_type = std::move(content_type), c = std::move(c)](Options& o) {
    // NewOptions already supplies a map, so this branch serves Options objects that were filled in
    // some other way.
    if (!o.Codecs)
      o.Codecs = std::make_shared<std::map<std::string, std::shared_ptr<codec::Codec>>>();
    (*o.Codecs)[content_type] = c;
  };
}
// The options that write to o.CallOptions set the client's starting values; a CallOption given
// with a single call is applied on top of them. The count excludes the first attempt, so 2 allows
// up to three attempts.
Option Retries(int n) {
  return [n](Options& o) { o.CallOptions.Retries = n; };
}
Option Retry(RetryFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.CallOptions.Retry = fn; };
}
Option Backoff(BackoffFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.CallOptions.Backoff = fn; };
}
Option RequestTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) { o.CallOptions.RequestTimeout = d; };
}
Option StreamTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) { o.CallOptions.StreamTimeout = d; };
}
// Appends instead of replacing, so hooks from several options add up in the order given. They wrap
// the operations when Init runs, not when this option is applied.
Option Hooks(std::vector<options::HookFor<client::Options>> hooks) {
  return [hooks = std::move(hooks)](Options& o) {
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}

Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  return [cfg = std::move(cfg)](Options& o) { o.TLSConfig = cfg; };
}
Option AuthToken(std::string token) {
  return [token = std::move(token)](Options& o) { o.CallOptions.AuthToken = token; };
}

// The CallOption factories change the copy of the call options made for one call, so nothing set
// through them carries over to the next call. A deadline already on the caller's context takes
// precedence over this value.
CallOption WithRequestTimeout(std::chrono::nanoseconds d) {
  return [d](CallOptions& o) { o.RequestTimeout = d; };
}
CallOption WithStreamTimeout(std::chrono::nanoseconds d) {
  return [d](CallOptions& o) { o.StreamTimeout = d; };
}
// A non-empty list makes LookupRoute return it at once, without asking the router.
CallOption WithAddress(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](CallOptions& o) { o.Address = addrs; };
}
CallOption WithRetries(int n) {
  return [n](CallOptions& o) { o.Retries = n; };
}
// The function is asked after each failed attempt. If it returns an error itself, that error
// becomes the result of the call in place of the attempt's.
CallOption WithRetry(RetryFunc fn) {
  return [fn = std::move(fn)](CallOptions& o) { o.Retry = fn; };
}
CallOption WithBackoff(BackoffFunc fn) {
  return [fn = std::move(fn)](CallOptions& o) { o.Backoff = fn; };
}
// A null router counts as not given, and the call then uses the client's router. The same holds
// for WithSelector.
CallOption WithRouter(std::shared_ptr<router::Router> r) {
  return [r = std::move(r)](CallOptions& o) { o.Router = r; };
}
CallOption WithSelector(std::shared_ptr<selector::Selector> s) {
  return [s = std::move(s)](CallOptions& o) { o.Selector = s; };
}
CallOption WithNetwork(std::string network) {
  return [network = std::move(network)](CallOptions& o) { o.Network = network; };
}
CallOption WithCallContentType(std::string ct) {
  return [ct = std::move(ct)](CallOptions& o) { o.ContentType = ct; };
}
CallOption WithAuthToken(std::string token) {
  return [token = std::move(token)](CallOptions& o) { o.AuthToken = token; };
}

// Keeps the content type in two places in step: the metadata header, and the ContentType field
// that PublishAll uses to find the codec.
MessageOption MessageContentType(std::string ct) {
  return [ct = std::move(ct)](MessageOptions& o) {
    if (o.Metadata.IsAbsent()) o.Metadata = metadata::New(1);
    o.Metadata.Set(metadata::HeaderContentType, ct);
    o.ContentType = ct;
  };
}
// Replaces the whole metadata object, so header entries written by earlier options are dropped,
// while the ContentType field set by MessageContentType stays.
MessageOption MessageMetadata(metadata::Metadata md) {
  return [md = std::move(md)](MessageOptions& o) { o.Metadata = md; };
}

// This context travels to the broker as a publish option. It is separate from the context argument
// of Publish, from which the outgoing metadata is read.
PublishOption PublishContext(const orvex::Context& ctx) {
  return [ctx](PublishOptions& o) { o.Context = ctx; };
}
// A non-empty exchange takes the place of the topic in the headers of all messages in the publish
// call, ahead of the environment override and the message's own topic.
PublishOption PublishExchange(std::string exchange) {
  return [exchange = std::move(exchange)](PublishOptions& o) { o.Exchange = exchange; };
}
PublishOption PublishBodyOnly(bool b) {
  return [b](PublishOptions& o) { o.BodyOnly = b; };
}

RequestOption WithRequestContentType(std::string ct) {
  return [ct = std::move(ct)](RequestOptions& o) { o.ContentType = ct; };
}
RequestOption StreamingRequest(bool b) {
  return [b](RequestOptions& o) { o.Stream = b; };
}

// Turns a request into candidate addresses: explicit ones first, otherwise the router's routes for
// the service, narrowed by network when one is set. The request is not touched when addresses are
// given, but must be non-null once the router is asked. A successful lookup without routes yields
// an empty list, which is left to the selector to judge.
Result<std::vector<std::string>> LookupRoute(const orvex::Context&,
                                             const std::shared_ptr<Request>& req,
                                             const CallOptions& opts) {
  if (!opts.Address.empty()) return opts.Address;
  if (!opts.Router) return router::ErrRouteNotFound();
  const std::string service = req->Service();
  std::vector<router::QueryOption> query = {router::QueryService(service)};
  if (!opts.Network.empty()) query.push_back(router::QueryNetwork(opts.Network));
  auto routes = opts.Router->Lookup(query);
  if (!routes.ok()) {
    const Error& err = routes.error();
    // Both branches produce an internal error record; only the wording separates an unknown
    // service from a router that failed for another reason.
    if (err.Is(router::ErrRouteNotFound())) {
      return errors::InternalServerError(std::string(kErrorID), "service {}: {}", service,
                                         err.Text());
    }
    return errors::InternalServerError(std::string(kErrorID), "error getting next {} node: {}",
                                       service, err.Text());
  }
  // Lower metrics come first, and the stable sort keeps the router's order among equals: routes a,
  // b, c with metrics 20, 10, 10 give b, c, a.
  std::stable_sort(
      routes->begin(), routes->end(),
      [](const router::Route& a, const router::Route& b) { return a.Metric < b.Metric; });
  std::vector<std::string> addrs;
  addrs.reserve(routes->size());
  for (const auto& r : *routes) addrs.push_back(r.Address);
  return addrs;
}

namespace {

// Holds just the service and endpoint; the other getters report empty defaults, and Codec returns
// null, so callers must check it before use.
class NoopRequest : public Request {
 public:
  NoopRequest() = default;
  NoopRequest(std::string service, std::string endpoint)
      : service_(std::move(service)), endpoint_(std::move(endpoint)) {}
  codec::AnyConstRef Body() const override { return body_.Ref(); }
  std::shared_ptr<codec::Codec> Codec() const override { return codec_; }
  std::string ContentType() const override { return contentType_; }
  std::string Endpoint() const override { return endpoint_; }
  std::string Method() const override { return method_; }
  std::string Service() const override { return service_; }
  bool Stream() const override { return stream_; }

 private:
  AnyValue body_;
  std::shared_ptr<codec::Codec> codec_;
  std::string service_;
  std::string method_;
  std::string endpoint_;
  std::string contentType_;
  bool stream_ = false;
};

// Reading succeeds with an empty string, and Codec returns null.
class NoopResponse : public Response {
 public:
  std::shared_ptr<codec::Codec> Codec() const override { return codec_; }
  metadata::Metadata Header() const override { return header_; }
  Result<std::string> Read() override { return std::string(); }

 private:
  std::shared_ptr<codec::Codec> codec_;
  metadata::Metadata header_;
};

// The error is fixed at construction and is what Close, CloseSend and Error report. Sending and
// receiving succeed at once and leave their argument untouched, so a successful receive does not
// mean that data arrived.
class NoopStream : public Stream {
 public:
  NoopStream(orvex::Error err, orvex::Context ctx) : err_(std::move(err)), ctx_(std::move(ctx)) {}

  orvex::Error Close() override {
    if (auto span = tracer::SpanFromContext(ctx_)) {
      if (err_) span->SetStatus(tracer::SpanStatusError, err_.Text());
      span->Finish();
    }
    return err_;
  }
  orvex::Error CloseSend() override { return err_; }
  orvex::Context Context() const override { return ctx_; }
  orvex::Error Error() const override { return err_; }
  orvex::Error Recv(codec::AnyRef) override { return {}; }
  orvex::Error RecvMsg(codec::AnyRef) override { return {}; }
  std::shared_ptr<client::Request> Request() const override {
    return std::make_shared<NoopRequest>();
  }
  std::shared_ptr<client::Response> Response() const override {
    return std::make_shared<NoopResponse>();
  }
  orvex::Error Send(codec::AnyConstRef) override { return {}; }
  orvex::Error SendMsg(codec::AnyConstRef) override { return {}; }

 private:
  const orvex::Error err_;
  const orvex::Context ctx_;
};

// Immutable after construction: the getters read from the finished MessageOptions, so later
// changes to the caller's options have no effect on the message.
class NoopMessage : public Message {
 public:
  NoopMessage(std::string topic, AnyValue payload, MessageOptions opts)
      : topic_(std::move(topic)), payload_(std::move(payload)), opts_(std::move(opts)) {}
  std::string ContentType() const override { return opts_.ContentType; }
  metadata::Metadata Metadata() const override { return opts_.Metadata; }
  codec::AnyConstRef Payload() const override { return payload_.Ref(); }
  std::string Topic() const override { return topic_; }

 private:
  std::string topic_;
  AnyValue payload_;
  MessageOptions opts_;
};

// The result of one attempt, handed from the attempt's thread to the waiting call. It has room
// for the result, so an attempt abandoned by its call never blocks.
class AttemptResult {
 public:
  // The result is stored before done_ is set, both under the lock, so a waiter that sees done_
  // also sees the complete error.
  void Set(Error err) {
    std::lock_guard lk(mu_);
    err_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  }
  // Waits for the result or the end of `ctx`; nullopt when the context ended first.
  std::optional<Error> Wait(const orvex::Context& ctx) {
    // The callback takes mu_ so that its notification cannot fall between the waiter's check of
    // the context and its going to sleep, where it would be lost. For the same reason the
    // registration is made before mu_ is locked, and the inner scope releases mu_ before the
    // registration is destroyed: a callback running at either moment can still get the lock.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::optional<Error> out;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done_ || ctx.IsDone(); });
      // A finished attempt wins when the context has ended as well, so a result that is already
      // there is not turned into a timeout.
      if (done_) out = err_;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

// The next-address function shared by the attempts of one call.
struct SharedNext {
  std::mutex mu;
  // Empty until an attempt has looked up and selected successfully; from then on later attempts of
  // the same call draw their address from it.
  selector::Next next;
};

// Everything one attempt reads, owned by the attempt so that it stays valid when the call has
// returned without waiting for it.
struct AttemptState {
  orvex::Context ctx;
  std::shared_ptr<Request> req;
  CallOptions copts;
  LookupFunc lookup;
  // The client's own selector, which receives the outcome. It can differ from copts.Selector,
  // which picks the address and may have been set for this call alone.
  std::shared_ptr<selector::Selector> recorder;
  // Attempts see this state as const, yet they can fill in the shared function, because constness
  // covers the pointer and not the object it points to.
  std::shared_ptr<SharedNext> next = std::make_shared<SharedNext>();
};

// One attempt: pause, obtain an address, record it. Nothing is sent to the address; the attempt's
// result is what the selector's Record returns for an empty error.
Error RunAttempt(const AttemptState& s, int attempt) {
  std::chrono::nanoseconds pause{0};
  // The backoff applies to attempt 0 too, so with the initial default even the first attempt waits
  // 10 ms. A backoff that fails ends the attempt with an internal error before any lookup.
  if (s.copts.Backoff) {
    auto b = s.copts.Backoff(s.ctx, s.req, attempt);
    if (!b.ok()) return InternalError(b.error().Text());
    pause = *b;
  }
  // Not cut short by the context: a call whose context ends stops waiting for this attempt.
  if (pause > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(pause);

  std::string addr;
  {
    std::lock_guard lk(s.next->mu);
    // Lookup and selection run once per call, not once per attempt. If either fails nothing is
    // stored, so the next attempt, if the retry policy grants one, starts over with a new lookup.
    if (!s.next->next) {
      auto addrs = s.lookup ? s.lookup(s.ctx, s.req, s.copts) : LookupRoute(s.ctx, s.req, s.copts);
      if (!addrs.ok()) return InternalError(addrs.error().Text());
      auto next = s.copts.Selector->Select(*addrs, s.copts.SelectOptions);
      // Passed on unchanged, unlike lookup errors, which are wrapped in an internal error record.
      if (!next.ok()) return next.error();
      s.next->next = std::move(*next);
    }
    addr = s.next->next();
  }
  return s.recorder->Record(addr, {});
}

// Runs attempts 0..Retries, each on a thread of its own, until one succeeds, the retry policy
// stops, or the context ends (the timeout record; the running attempt is left to finish alone).
Error RetryLoop(const std::shared_ptr<const AttemptState>& state) {
  Error last;
  for (int i = 0; i <= state->copts.Retries; ++i) {
    // Each attempt gets its own result object, shared with its thread. The thread can thus still
    // store a result after the call has returned on a timeout.
    auto result = std::make_shared<AttemptResult>();
    std::thread([state, result, i] { result->Set(RunAttempt(*state, i)); }).detach();
    std::optional<Error> got = result->Wait(state->ctx);
    // Nothing was delivered before the context ended, so the timeout is reported and the error of
    // any earlier attempt is dropped.
    if (!got) return TimeoutError(state->ctx.Err());
    if (!*got) return {};
    last = *got;
    if (!state->copts.Retry) return last;
    // The policy is consulted after the final allowed attempt as well. If it returns true there,
    // the loop condition ends the call with the last error; with Retries at 2 this happens after
    // attempt 2, the third one.
    auto again = state->copts.Retry(state->ctx, state->req, i, last);
    if (!again.ok()) return again.error();
    if (!*again) return last;
  }
  return last;
}

class NoopClient : public Client {
 public:
  // The slots are filled here, so the client works without Init, but then without hooks, even if
  // some were passed to NewClient.
  explicit NoopClient(client::Options opts) : opts_(std::move(opts)) { ResetSlots(); }

  // Adds to the current options instead of starting from the defaults, so settings from
  // construction and earlier Init calls stay unless overridden. The options and slots are replaced
  // without a lock, so Init must have returned before other threads use the client.
  Error Init(const std::vector<Option>& opts) override {
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    // Every Init starts again from the base operations, so hooks never pile up.
    ResetSlots();
    funcCall_ = options::ApplyHooks<HookCall>(opts_.Hooks, funcCall_);
    funcStream_ = options::ApplyHooks<HookStream>(opts_.Hooks, funcStream_);
    funcPublish_ = options::ApplyHooks<HookPublish>(opts_.Hooks, funcPublish_);
    funcBatchPublish_ = options::ApplyHooks<HookBatchPublish>(opts_.Hooks, funcBatchPublish_);
    return {};
  }

  std::string Name() const override { return opts_.Name; }
  client::Options Options() const override { return opts_; }
  std::string String() const override { return "noop"; }

  // Keeps the service and endpoint only; the payload and the request options do not affect the
  // result.
  std::shared_ptr<client::Request> NewRequest(const std::string& service,
                                              const std::string& endpoint, AnyValue,
                                              const std::vector<RequestOption>&) override {
    return std::make_shared<NoopRequest>(service, endpoint);
  }

  std::shared_ptr<client::Message> NewMessage(const std::string& topic, AnyValue payload,
                                              const std::vector<MessageOption>& opts) override {
    std::vector<MessageOption> all;
    all.reserve(opts.size() + 1);
    // The client's content type goes first, so a MessageContentType among the caller's options
    // overrides it.
    all.push_back(MessageContentType(opts_.ContentType));
    all.insert(all.end(), opts.begin(), opts.end());
    return std::make_shared<NoopMessage>(topic, std::move(payload), NewMessageOptions(all));
  }

  Error Call(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
             codec::AnyRef rsp, const std::vector<CallOption>& opts) override {
    // Measuring wraps the hooked function, so time spent in hooks counts towards the latency. The
    // endpoint is read before anything else, so the request must not be null.
    Measurement m(opts_, ctx, req->Endpoint());
    // The hooks and the base operation get the context returned by the tracer, not the caller's,
    // so they run within the client span.
    Error err = funcCall_(m.ctx(), req, rsp, opts);
    m.Finish(err);
    return err;
  }

  Result<std::shared_ptr<client::Stream>> Stream(const orvex::Context& ctx,
                                                 const std::shared_ptr<client::Request>& req,
                                                 const std::vector<CallOption>& opts) override {
    Measurement m(opts_, ctx, req->Endpoint());
    auto result = funcStream_(m.ctx(), req, opts);
    m.Finish(result.ok() ? Error() : result.error());
    return result;
  }

  Error Publish(const orvex::Context& ctx, const std::shared_ptr<client::Message>& msg,
                const std::vector<PublishOption>& opts) override {
    // Unlike Call and Stream, the publish operations take no measurements here and go straight to
    // their hooked slot.
    return funcPublish_(ctx, msg, opts);
  }

  Error BatchPublish(const orvex::Context& ctx,
                     const std::vector<std::shared_ptr<client::Message>>& msgs,
                     const std::vector<PublishOption>& opts) override {
    return funcBatchPublish_(ctx, msgs, opts);
  }

 private:
  // The metrics and the client span around one call or stream.
  class Measurement {
   public:
    // Raises the inflight counter and opens the span. There is no destructor to undo this, so each
    // constructed object needs exactly one Finish; without it the counter stays raised and the
    // span open.
    Measurement(const client::Options& opts, const orvex::Context& ctx, std::string endpoint)
        : meter_(opts.Meter),
          endpoint_(std::move(endpoint)),
          start_(std::chrono::steady_clock::now()) {
      meter_->Counter(semconv::ClientRequestInflight, {"endpoint", endpoint_})->Inc();
      std::tie(ctx_, span_) = opts.Tracer->Start(ctx, endpoint_ + " rpc-client",
                                                 {tracer::WithSpanKind(tracer::SpanKindClient),
                                                  tracer::WithSpanLabels({"endpoint", endpoint_})});
    }
    const orvex::Context& ctx() const { return ctx_; }
    void Finish(const Error& err) {
      meter_->Counter(semconv::ClientRequestInflight, {"endpoint", endpoint_})->Dec();
      meter_->Summary(semconv::ClientRequestLatencyMicroseconds, {"endpoint", endpoint_})
          ->UpdateDuration(start_);
      meter_->Histogram(semconv::ClientRequestDurationSeconds, {"endpoint", endpoint_})
          ->UpdateDuration(start_);
      // Any error reads back as a record (a plain one as a record with code 0).
      const Error as_record = errors::FromError(err);
      // A non-empty error counts as a failure and its record's code becomes the label; an empty
      // one is counted with status success and code 200.
      if (const auto* rec = as_record.As<errors::Error>()) {
        span_->SetStatus(tracer::SpanStatusError, err.Text());
        span_->Finish();
        meter_
            ->Counter(semconv::ClientRequestTotal, {"endpoint", endpoint_, "status", "failure",
                                                    "code", std::to_string(rec->Code)})
            ->Inc();
      } else {
        span_->Finish();
        meter_
            ->Counter(semconv::ClientRequestTotal,
                      {"endpoint", endpoint_, "status", "success", "code", "200"})
            ->Inc();
      }
    }

   private:
    std::shared_ptr<meter::Meter> meter_;
    std::string endpoint_;
    std::chrono::steady_clock::time_point start_;
    orvex::Context ctx_;
    std::shared_ptr<tracer::Span> span_;
  };

  // Points the four slots at the base operations. The lambdas capture this, so they are tied to
  // this very object, and a copied or moved client would still call into the old one. Single and
  // batch publishing share PublishAll, a single message being passed as a list of one.
  void ResetSlots() {
    funcCall_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                       codec::AnyRef rsp,
                       const std::vector<CallOption>& opts) { return FnCall(ctx, req, rsp, opts); };
    funcStream_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                         const std::vector<CallOption>& opts) { return FnStream(ctx, req, opts); };
    funcPublish_ = [this](const orvex::Context& ctx, const std::shared_ptr<client::Message>& msg,
                          const std::vector<PublishOption>& opts) {
      return PublishAll(ctx, {msg}, opts);
    };
    funcBatchPublish_ =
        [this](const orvex::Context& ctx, const std::vector<std::shared_ptr<client::Message>>& msgs,
               const std::vector<PublishOption>& opts) { return PublishAll(ctx, msgs, opts); };
  }

  // The call options of one call: the client's, then `opts`; the client's router and selector
  // where the call names none; the proxy as the only address when set.
  client::CallOptions MakeCallOptions(const std::vector<CallOption>& opts) const {
    // Build works on a copy of the client's call options, so the options of one call never reach
    // the client or a concurrent call.
    client::CallOptions copts = Build(opts_.CallOptions, opts);
    if (!copts.Router) copts.Router = opts_.Router;
    if (!copts.Selector) copts.Selector = opts_.Selector;
    // Comes after the call's options so that the proxy has the last word. With an address set,
    // LookupRoute no longer consults the router.
    if (!opts_.Proxy.empty()) copts.Address = {opts_.Proxy};
    return copts;
  }

  // Collects by value or shared pointer what the attempts need, so an attempt that outlives its
  // call does not reach back into the client.
  std::shared_ptr<const AttemptState> MakeState(orvex::Context ctx,
                                                const std::shared_ptr<client::Request>& req,
                                                client::CallOptions copts) const {
    auto s = std::make_shared<AttemptState>();
    s->ctx = std::move(ctx);
    s->req = req;
    s->copts = std::move(copts);
    s->lookup = opts_.Lookup;
    s->recorder = opts_.Selector;
    return s;
  }

  // Settles the time limit, then runs the retry loop. The response argument is unnamed and stays
  // unfilled, so success says nothing about its contents.
  Error FnCall(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
               codec::AnyRef, const std::vector<CallOption>& opts) {
    client::CallOptions copts = MakeCallOptions(opts);
    orvex::Context cctx = ctx;
    CancelFunc cancel;
    // A deadline from the caller is used as it stands, and the option is overwritten with the time
    // left, so that a lookup function reading it sees the real limit: with a 5 s option and a
    // deadline 2 s away it becomes about 2 s. Only without a deadline does the option start a
    // timer of its own.
    if (auto deadline = ctx.Deadline()) {
      copts.RequestTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *deadline - orvex::Context::Clock::now());
    } else {
      std::tie(cctx, cancel) = WithTimeout(ctx, copts.RequestTimeout);
    }
    // A context that has already ended is answered here, without starting a thread, a lookup or a
    // record with the selector.
    Error err = cctx.IsDone() ? TimeoutError(cctx.Err()) : RetryLoop(MakeState(cctx, req, copts));
    if (cancel) cancel();
    return err;
  }

  Result<std::shared_ptr<client::Stream>> FnStream(const orvex::Context& ctx,
                                                   const std::shared_ptr<client::Request>& req,
                                                   const std::vector<CallOption>& opts) {
    client::CallOptions copts = MakeCallOptions(opts);
    orvex::Context sctx = ctx;
    CancelFunc cancel;
    if (auto deadline = ctx.Deadline()) {
      // Follows the rule of FnCall, but with no deadline and a StreamTimeout of zero or less the
      // attempts run with no time limit of their own.
      copts.StreamTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *deadline - orvex::Context::Clock::now());
    } else if (copts.StreamTimeout > std::chrono::nanoseconds::zero()) {
      std::tie(sctx, cancel) = WithTimeout(ctx, copts.StreamTimeout);
    }
    Error err = sctx.IsDone() ? TimeoutError(sctx.Err()) : RetryLoop(MakeState(sctx, req, copts));
    if (cancel) cancel();
    if (err) return err;
    return std::shared_ptr<client::Stream>(std::make_shared<NoopStream>(Error(), sctx));
  }

  // Encodes the messages and hands them to the broker: one message through Publish, none or
  // several through BatchPublish.
  Error PublishAll(const orvex::Context& ctx,
                   const std::vector<std::shared_ptr<client::Message>>& msgs,
                   const std::vector<PublishOption>& opts) {
    const PublishOptions popts = NewPublishOptions(opts);
    // Read on each publish, so a changed value applies to the next one. Unset and empty are
    // treated alike: no override.
    const char* env = std::getenv("DADAR_EDEDI");
    const std::string override_topic = env != nullptr ? env : "";
    auto [md, has_md] = metadata::FromOutgoingContext(ctx);
    if (!has_md || md.IsAbsent()) md = metadata::New();

    // Sized up front, so the elements do not move while they are filled and pointers to them can
    // be handed to the broker below.
    std::vector<broker::Message> out(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      const client::Message& msg = *msgs[i];
      broker::Message& bm = out[i];
      // Each message starts from its own copy of the outgoing metadata, so headers set for one do
      // not show up in the next.
      bm.Header = metadata::Copy(md);
      bm.Header.Raw()[std::string(metadata::HeaderContentType)] = msg.ContentType();
      // The first non-empty source wins: the exchange, then the environment override, then the
      // message's topic. With no exchange, an override of "x" and a topic of "orders", the header
      // becomes "x".
      bm.Header.Raw()[std::string(metadata::HeaderTopic)] = !popts.Exchange.empty() ? popts.Exchange
                                                            : !override_topic.empty()
                                                                ? override_topic
                                                                : msg.Topic();
      metadata::Iterator it = msg.Metadata().Iterator();
      // The message's metadata is written last, so for equal keys it takes precedence over the
      // outgoing metadata and over the content type and topic set just above.
      for (std::string k, v; it.Next(k, v);) bm.Header.Set(k, v);

      const codec::AnyConstRef payload = msg.Payload();
      // A frame already holds encoded bytes, so it is passed on as it is; its content type needs
      // no matching codec.
      if (const codec::Frame* frame = payload.Get<codec::Frame>()) {
        bm.Body = codec::RawMessage(frame->Data);
        continue;
      }
      std::shared_ptr<codec::Codec> cdc = FindCodec(msg.ContentType());
      // This and the marshal errors return before the broker is called, so one message that cannot
      // be encoded keeps the entire batch from being published.
      if (!cdc) return InternalError("unknown content-type");
      auto body = cdc->Marshal(payload);
      if (!body.ok()) return InternalError(body.error().Text());
      bm.Body = codec::RawMessage(std::move(*body));
    }

    const std::vector<broker::PublishOption> bopts = {broker::PublishContext(popts.Context),
                                                      broker::PublishBodyOnly(popts.BodyOnly)};
    if (out.size() == 1) {
      // Read back from the header instead of from the message, so the exchange, the override and
      // any topic in the message's metadata also decide where a single message goes.
      const std::string topic = out[0].Header.Get(metadata::HeaderTopic).first;
      return opts_.Broker->Publish(ctx, topic, &out[0], bopts);
    }
    std::vector<broker::Message*> ptrs;
    ptrs.reserve(out.size());
    // The pointers refer to the local vector and are valid only until this function returns.
    for (auto& m : out) ptrs.push_back(&m);
    return opts_.Broker->BatchPublish(ctx, ptrs, bopts);
  }

  // Tries the client's codecs, then the defaults, matching the content type exactly. A null entry
  // counts as no match, so the search goes on; null is returned when neither map has a codec.
  std::shared_ptr<codec::Codec> FindCodec(const std::string& content_type) const {
    for (const auto& codecs : {opts_.Codecs, DefaultCodecs()}) {
      if (!codecs) continue;
      if (auto it = codecs->find(content_type); it != codecs->end() && it->second)
        return it->second;
    }
    return nullptr;
  }

  FuncPublish funcPublish_;
  FuncBatchPublish funcBatchPublish_;
  FuncCall funcCall_;
  FuncStream funcStream_;
  // The slots read these options through this on each operation, so what Init changes applies to
  // the next call without rebuilding the lambdas.
  client::Options opts_;
};

// Separate from DefaultsMu and held while a client is built, which takes DefaultsMu inside. Code
// holding DefaultsMu must therefore not ask for the default client, or the two locks would be
// taken in opposite orders.
std::mutex& DefaultClientMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Client>& DefaultClientSlot() {
  static std::shared_ptr<Client> c;
  return c;
}

}  // namespace

std::shared_ptr<Client> NewClient(const std::vector<Option>& opts) {
  return std::make_shared<NoopClient>(NewOptions(opts));
}

// Creates the client on first use, under the lock, so threads arriving together get the same one.
// Callers share ownership, so a client they hold stays alive after the default is replaced.
std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lk(DefaultClientMu());
  auto& c = DefaultClientSlot();
  if (!c) c = NewClient();
  return c;
}

// Null installs a newly built client instead of emptying the slot, which drops any earlier default
// and its settings.
void SetDefaultClient(std::shared_ptr<Client> c) {
  std::lock_guard lk(DefaultClientMu());
  DefaultClientSlot() = c ? std::move(c) : NewClient();
}

}  // namespace orvex::client
