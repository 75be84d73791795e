/*
 * Implements the broker interface over the NATS C client, using JetStream where it is configured
 * or a stream covers the topic. Options leave their values in the options' context; the broker
 * copies them and builds a Core that publishes, subscriptions and callbacks share. Connect must
 * come first; publishing and subscribing then use the current connection and pass through function
 * slots that Init wraps with hooks. Deliveries arrive on client threads, become events in a
 * SubState, and reach the handler directly or, for batches, through a queue and a worker thread.
 * Objects handed to the client as raw pointers hold themselves until its last callback.
 */
#include "modules/nats/nats.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "framework/metadata/metadata.h"
#include "framework/util/net/net.h"

namespace orvex::nats {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// JetStream error codes of the server (its API's "err_code").
constexpr int kStreamNameInUse = 10058;
constexpr int kStreamNotFound = 10059;
constexpr int kNotEnabled = 10076;
constexpr int kNotEnabledForAccount = 10039;

// kAuto asks the server, for a publish topic or a new subscription, whether a stream covers it.
// kOn, set by JetStream(), reports an error where no stream can be used. kOff, set by CoreOnly(),
// makes Connect create no JetStream context at all.
enum class Mode { kAuto, kOn, kOff };

// The module's settings, carried in broker::Options::Context by the options of this file and
// copied into the broker by NewBroker and Init (the service's Init replaces that context).
struct Settings {
  Mode mode = Mode::kAuto;
  JetStreamConfig js{};
  int64_t reconnect_buf = 8 << 20;
  // Used three times: as the connection's and each subscription's pending limit, and as the number
  // of unacknowledged messages a JetStream consumer may have out.
  int pending_msgs = 65536;
  int64_t pending_bytes = int64_t{64} << 20;
  std::chrono::nanoseconds reconnect_wait = 250ms;
};
struct SettingsKey {};

broker::Option EditSettings(std::function<void(Settings&)> edit) {
  return [edit = std::move(edit)](broker::Options& o) {
    Settings s;
    // Starts from the values already carried, so options add up: PendingLimits after JetStream
    // keeps the mode and stream set before it. The result hangs on a child of the old context,
    // whose other values stay readable.
    if (const Settings* had = o.Context.Value<SettingsKey, Settings>()) s = *had;
    edit(s);
    o.Context = WithValue<SettingsKey>(o.Context.IsAbsent() ? Background() : o.Context, s);
  };
}

int64_t Millis(std::chrono::nanoseconds d) {
  // Truncates: 1.9 ms gives 1, while 250 us would give 0 and is raised to 1, so the client never
  // gets a zero or negative time from here.
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The client's own description of the last failure of this thread, else the status text.
Error Fail(std::string_view what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  const char* text = (last != nullptr && *last != '\0') ? last : natsStatus_GetText(s);
  return Errorf("nats: {}: {}", what, text);
}

Error JsFail(std::string_view what, natsStatus s, jsErrCode code) {
  if (code != 0) return Errorf("nats: {}: {} (JetStream error {})", what, natsStatus_GetText(s), static_cast<int>(code));
  return Fail(what, s);
}

// Schemes are case-insensitive: "TLS://" asks for TLS as well.
bool IsTLSURL(std::string_view url) {
  constexpr std::string_view kScheme = "tls://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Sets the client's TLS from `c` (null: the system's roots, no identity). Called only when TLS is
// asked for, by a config or a tls:// address: without SetSecure the client would dial a tls://
// address in plain text when the server allows it. The server's certificate is always verified
// (the dialled host, or `server_name`); files are read now, so a renewed file is used from the
// next Connect on.
Error ApplyTLS(natsOptions* no, const net::TLSConfig* c) {
  if (c != nullptr) {
    if (Error err = net::CheckTLS(*c, net::TLSEnd::kClient)) return Errorf("nats: {}", err.Text());
  }
  natsStatus s = natsOptions_SetSecure(no, true);
  if (s != NATS_OK) return Fail("tls", s);
  if (c == nullptr) return {};
  // A file wins over text given in memory: with both ca_file and root_certs set, only the file is
  // read. The certificate and key below follow the same order.
  if (!c->ca_file.empty()) {
    if (s = natsOptions_LoadCATrustedCertificates(no, c->ca_file.c_str()); s != NATS_OK) {
      return Fail(fmt::format("tls: CA file {}", c->ca_file), s);
    }
  } else if (!c->root_certs.empty()) {
    if (s = natsOptions_SetCATrustedCertificates(no, c->root_certs.c_str()); s != NATS_OK) {
      return Fail("tls: root_certs", s);
    }
  }
  if (!c->cert_file.empty()) {
    if (s = natsOptions_LoadCertificatesChain(no, c->cert_file.c_str(), c->key_file.c_str()); s != NATS_OK) {
      return Fail(fmt::format("tls: certificate file {} with key file {}", c->cert_file, c->key_file), s);
    }
  } else if (!c->cert_chain.empty()) {
    if (s = natsOptions_SetCertificatesChain(no, c->cert_chain.c_str(), c->private_key.c_str()); s != NATS_OK) {
      return Fail("tls: cert_chain with private_key", s);
    }
  }
  if (!c->server_name.empty()) {
    if (s = natsOptions_SetExpectedHostname(no, c->server_name.c_str()); s != NATS_OK) return Fail("tls: server_name", s);
  }
  return {};
}

// A first connect that found no server to talk to: none listening (the client reports "no
// server"), or none answering in time. An I/O error comes from a server that was reached and
// dropped the connection; over TLS that is how a refused client certificate may show.
bool Unreachable(natsStatus s, bool secure) {
  return s == NATS_NO_SERVER || s == NATS_TIMEOUT || (s == NATS_IO_ERROR && !secure);
}

// A protocol error, and an I/O error when TLS is in use, get the hint about certificates; other
// failures pass unchanged. Without TLS an I/O error stays plain, since no certificate was
// involved.
Error ConnectFail(const std::string& address, natsStatus s, bool secure) {
  Error err = Fail(fmt::format("connect to {}", address), s);
  if (s != NATS_PROTOCOL_ERROR && !(secure && s == NATS_IO_ERROR)) return err;
  // What a client sees when a server refuses its certificate, or its lack of one.
  return Errorf("{} (the server closed the connection: over TLS it may require a client certificate it trusts)",
                err.Text());
}

// A subject: dot-separated non-empty tokens of printable ASCII without spaces. Wildcard tokens
// ("*", and ">" as the last token) only where a subscription names one.
bool ValidSubject(std::string_view s, bool wildcards) {
  if (s.empty() || s.size() > 4096) return false;
  size_t start = 0;
  // One token per round: "a.b" gives "a" and "b", "a..b" has an empty token in the middle, and
  // "a." leaves `start` at the end, so its last token is empty and refused.
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view tok = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (tok.empty()) return false;
    for (char c : tok) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f) return false;
      // A wildcard has to be a token by itself: "a.*" passes for a subscription, "a.b*" does not,
      // and for a publish neither does.
      if ((c == '*' || c == '>') && (!wildcards || tok.size() != 1)) return false;
    }
    if (tok == ">" && dot != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A queue group: one token of printable ASCII without spaces or wildcards.
bool ValidGroup(std::string_view g) {
  if (g.empty() || g.size() > 256) return false;
  return std::all_of(g.begin(), g.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '*' && c != '>';
  });
}

// Header lines are "Key: Value\r\n": a key of printable ASCII without ':' and a value without
// line breaks or NUL.
bool ValidHeaderKey(std::string_view k) {
  if (k.empty() || k.size() > 256) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}
bool ValidHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it. A line break inside a value would end the header line early and
  // start another.
  return v.size() <= 65536 && v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Messages are freed by the client's own function. A MsgPtr owns one from its creation or arrival
// on, so early returns and exceptions release it too.
struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

// Per-topic counters and span templates, made once per topic.
struct TopicState {
  std::shared_ptr<meter::Counter> published, delivered, failed, dropped;
  std::shared_ptr<const tracer::SpanTemplate> publish_span, receive_span;
};

// What callbacks and subscriptions share with the broker; rebuilt by Init, kept by each
// subscription made with it.
class Core {
 public:
  // Members are initialised in declaration order, so `traced` can read the tracer set before it.
  // Services that were not given fall back to the package defaults and the context to Background,
  // so later code uses them without testing first.
  Core(const broker::Options& o, Settings s)
      : log(o.Logger ? o.Logger : logger::DefaultLogger()),
        meter(o.Meter ? o.Meter : meter::DefaultMeter()),
        tracer(o.Tracer ? o.Tracer : tracer::DefaultTracer()),
        error_handler(o.ErrorHandler),
        batch_error_handler(o.BatchErrorHandler),
        ctx(o.Context.IsAbsent() ? Background() : o.Context),
        settings(std::move(s)),
        traced(tracer->String() != "noop") {}

  const std::shared_ptr<logger::Logger> log;
  const std::shared_ptr<meter::Meter> meter;
  const std::shared_ptr<tracer::Tracer> tracer;
  const broker::Handler error_handler;
  const broker::BatchHandler batch_error_handler;
  const orvex::Context ctx;
  const Settings settings;
  // The do-nothing tracer's spans carry no trace between processes and would cost more than the
  // rest of a delivery: with it, messages get no spans.
  const bool traced;

  // Topics are the application's own names; the table is still bounded, and topics past it get
  // a state of their own each time.
  std::shared_ptr<const TopicState> Topic(const std::string& topic) {
    {
      // Lookups share the lock. A missing state is then built with no lock held, as making
      // counters and span templates calls into other services.
      std::shared_lock lk(topics_mu_);
      if (auto it = topics_.find(topic); it != topics_.end()) return it->second;
    }
    auto made = std::make_shared<TopicState>();
    made->published = meter->Counter(kPublishedMetric, {"topic", topic});
    made->delivered = meter->Counter(kDeliveredMetric, {"topic", topic});
    made->failed = meter->Counter(kFailedMetric, {"topic", topic});
    made->dropped = meter->Counter(kDroppedMetric, {"topic", topic});
    made->publish_span = tracer::NewSpanTemplate(
        topic + " publish", {tracer::WithSpanKind(tracer::SpanKindProducer), tracer::WithSpanLabels({"topic", topic})});
    made->receive_span = tracer::NewSpanTemplate(
        topic + " receive", {tracer::WithSpanKind(tracer::SpanKindConsumer), tracer::WithSpanLabels({"topic", topic})});
    std::unique_lock lk(topics_mu_);
    if (topics_.size() >= 4096) return made;
    // When two threads build the same topic, emplace keeps the first entry and both return it; the
    // other copy is dropped.
    return topics_.emplace(topic, std::move(made)).first->second;
  }

  void Register(natsSubscription* sub, const std::string& topic) {
    std::lock_guard lk(subs_mu_);
    subs_[sub] = {topic, 0};
  }
  // Counts the drops not counted yet and forgets the subscription.
  void Forget(natsSubscription* sub) {
    // The order matters: counting needs the table entry, and the entry has to go before the
    // subscription is destroyed, because its address is the key and may be used again.
    CountDrops(sub);
    std::lock_guard lk(subs_mu_);
    subs_.erase(sub);
  }

  // Asynchronous errors of the connection (the client's own thread).
  void OnAsyncError(natsSubscription* sub, natsStatus err) {
    if (err == NATS_SLOW_CONSUMER && sub != nullptr) {
      const auto [topic, dropped] = CountDrops(sub);
      if (log->V(logger::ErrorLevel)) {
        log->Errorf(ctx, "nats: slow consumer on topic {}: {} messages dropped so far", topic, dropped);
      }
      return;
    }
    if (log->V(logger::ErrorLevel)) log->Error(ctx, "nats: asynchronous error", Errorf("{}", natsStatus_GetText(err)));
  }

 private:
  std::pair<std::string, int64_t> CountDrops(natsSubscription* sub) {
    int64_t dropped = 0;
    (void)natsSubscription_GetDropped(sub, &dropped);
    std::string topic;
    int64_t delta = 0;
    {
      std::lock_guard lk(subs_mu_);
      auto it = subs_.find(sub);
      if (it == subs_.end()) return {"", dropped};
      topic = it->second.first;
      // The client reports a running total, the counter wants the increase: totals of 5 and then 8
      // add 5 and 3. If two threads read 5 and 8 and the 8 is counted first, the other finds -3
      // and adds nothing, and max keeps the 8.
      delta = dropped - it->second.second;
      it->second.second = std::max(it->second.second, dropped);
    }
    if (delta > 0) Topic(topic)->dropped->Add(delta);
    return {topic, dropped};
  }

  std::shared_mutex topics_mu_;
  std::map<std::string, std::shared_ptr<const TopicState>, std::less<>> topics_;
  std::mutex subs_mu_;
  std::unordered_map<natsSubscription*, std::pair<std::string, int64_t>> subs_;
};

// The closure of one connection's callbacks. It keeps itself alive until the client reports the
// connection closed, which is the last callback the client makes for it.
struct ConnEvents {
  // Weak, so an open connection does not keep alive a Core that Init has replaced; the callbacks
  // then find nothing and return, unless a subscription or a publish still holds that Core.
  std::weak_ptr<Core> core;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::shared_ptr<ConnEvents> self;

  // The client is C code and cannot take an exception, and noexcept would turn one into the end of
  // the process; the callbacks that log therefore swallow what is thrown.
  static void OnError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) noexcept {
    try {
      if (auto c = static_cast<ConnEvents*>(closure)->core.lock()) c->OnAsyncError(sub, err);
    } catch (...) {
    }
  }
  static void OnDisconnected(natsConnection*, void* closure) noexcept {
    try {
      auto c = static_cast<ConnEvents*>(closure)->core.lock();
      if (c && c->log->V(logger::WarnLevel)) c->log->Warnf(c->ctx, "nats: disconnected; reconnecting");
    } catch (...) {
    }
  }
  static void OnConnected(natsConnection* nc, void* closure) noexcept {
    try {
      auto c = static_cast<ConnEvents*>(closure)->core.lock();
      if (c && c->log->V(logger::InfoLevel)) {
        char url[512] = {0};
        (void)natsConnection_GetConnectedUrl(nc, url, sizeof(url));
        c->log->Infof(c->ctx, "nats: connected to {}", url);
      }
    } catch (...) {
    }
  }
  static void OnClosed(natsConnection*, void* closure) noexcept {
    auto* ev = static_cast<ConnEvents*>(closure);
    // Takes over the self reference and outlives the lock and the notify: released earlier, it
    // could destroy the mutex while it is held.
    std::shared_ptr<ConnEvents> keep;
    {
      std::lock_guard lk(ev->mu);
      ev->closed = true;
      keep = std::move(ev->self);
    }
    ev->cv.notify_all();
  }
};

// One connection with its JetStream context; destroying it closes the connection.
struct Conn {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // The JetStream context was made from the connection, so it goes first. Either pointer is null
  // when Connect failed before making it, and `js` also when JetStream is off.
  ~Conn() {
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
  bool Connected() const { return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }
};

// The name of a stream that stores `topic`, or "" when none does (or JetStream is away).
std::string StreamFor(jsCtx* js, const std::string& topic) {
  jsOptions jo;
  jsOptions_Init(&jo);
  // Milliseconds: the calling thread, which may be publishing, waits about a second at most. A
  // failed or late answer gives "" just as an empty list does; with several matching streams the
  // first one listed is taken.
  jo.Wait = 1000;
  jo.Stream.Info.SubjectsFilter = topic.c_str();
  jsStreamNamesList* list = nullptr;
  std::string name;
  if (js_StreamNames(&list, js, &jo, nullptr) == NATS_OK && list != nullptr && list->Count > 0) name = list->List[0];
  if (list != nullptr) jsStreamNamesList_Destroy(list);
  return name;
}

class SubState;

// One delivered message. Acknowledging goes through the subscription, which outlives its events.
class NatsEvent final : public broker::Event {
 public:
  NatsEvent(std::shared_ptr<SubState> st, MsgPtr msg, broker::Message message, orvex::Context ctx,
            std::shared_ptr<tracer::Span> span, std::string topic, bool js)
      : st_(std::move(st)),
        msg_(std::move(msg)),
        message_(std::move(message)),
        ctx_(std::move(ctx)),
        span_(std::move(span)),
        topic_(std::move(topic)),
        js_(js) {}

  orvex::Error Ack() override { return Settle(natsMsg_Ack, "ack"); }
  orvex::Context Context() const override { return ctx_; }
  orvex::Error Error() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  broker::Message* Message() override { return &message_; }
  void SetError(orvex::Error err) override {
    std::lock_guard lk(mu_);
    err_ = std::move(err);
  }
  std::string Topic() const override { return topic_; }

  // Stops redelivery of a JetStream message.
  orvex::Error Term() { return Settle(natsMsg_Term, "terminate"); }
  // Deliveries so far, this one included (1 without JetStream).
  uint64_t Deliveries() const {
    // Without readable metadata the count is 1 as well, so with MaxDeliver above 1 GiveUp leaves
    // the event to redelivery.
    if (!js_) return 1;
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg_.get()) != NATS_OK || meta == nullptr) return 1;
    const uint64_t n = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    return n;
  }
  // Ends the consumer span (when there is one), with `err` as its status.
  void EndSpan(const orvex::Error& err) {
    if (!span_) return;
    if (err) span_->SetStatus(tracer::SpanStatusError, err.Text());
    span_->Finish();
  }

 private:
  orvex::Error Settle(natsStatus (*fn)(natsMsg*, jsOptions*), std::string_view what) {
    // The lock is held across the client call, so two threads cannot both settle one message. Once
    // it is settled, by an acknowledgement or a termination, later calls succeed without sending;
    // a failed call leaves settled_ false and can be repeated. Core NATS has nothing to settle, so
    // there the call just succeeds.
    std::lock_guard lk(mu_);
    if (settled_ || !js_) {
      settled_ = true;
      return {};
    }
    if (natsStatus s = fn(msg_.get(), nullptr); s != NATS_OK) return Fail(what, s);
    settled_ = true;
    return {};
  }

  const std::shared_ptr<SubState> st_;
  const MsgPtr msg_;
  broker::Message message_;
  const orvex::Context ctx_;
  const std::shared_ptr<tracer::Span> span_;
  const std::string topic_;
  const bool js_;
  mutable std::mutex mu_;
  orvex::Error err_;
  bool settled_ = false;
};

// One subscription's state, shared by its subscriber, its events and the client's callbacks
// (through `self`, kept until the client reports the subscription complete).
class SubState : public std::enable_shared_from_this<SubState> {
 public:
  // core_, topic_ and opts_ are declared before batch_size_ and state_, which are computed from
  // them. A batch size of 0 or less becomes 64.
  SubState(std::shared_ptr<Core> core, std::string topic, broker::SubscribeOptions opts, broker::Handler handler,
           broker::BatchHandler batch_handler)
      : core_(std::move(core)),
        topic_(std::move(topic)),
        opts_(std::move(opts)),
        handler_(std::move(handler)),
        batch_handler_(std::move(batch_handler)),
        batch_size_(opts_.BatchSize > 0 ? opts_.BatchSize : 64),
        state_(core_->Topic(topic_)) {}

  ~SubState() {
    // The worker holds a reference too. When it drops the last one, this destructor runs on the
    // worker thread, which cannot join itself; it is detached instead, with Work already over.
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
    if (sub_ != nullptr) {
      core_->Forget(sub_);
      natsSubscription_Destroy(sub_);
    }
  }

  const std::string& Topic() const { return topic_; }
  const broker::SubscribeOptions& Options() const { return opts_; }
  bool IsJetStream() const { return js_; }

  // Subscribes on `conn`; JetStream when `js`, falling back to core NATS when `fallback` and no
  // stream covers the topic.
  orvex::Error Start(const std::shared_ptr<Conn>& conn, bool js, bool fallback) {
    // The client gets a bare pointer to this object, so the object holds itself from before the
    // first callback can come until OnComplete. A failed Start breaks that cycle at once, since no
    // callback will do it.
    self_ = shared_from_this();
    orvex::Error err = js ? StartJetStream(conn) : orvex::Error();
    // Falling back needs no_stream_: a refusal for another reason, such as a bad consumer setting,
    // is returned instead of being hidden behind a core subscription. Clearing `js` makes js_ tell
    // what was really made.
    if (js && err && fallback && no_stream_) err = {}, js = false;
    if (!js) err = StartCore(conn);
    if (err) {
      self_.reset();
      return err;
    }
    js_ = js;
    natsSubscription_SetPendingLimits(sub_, core_->settings.pending_msgs, core_->settings.pending_bytes);
    natsSubscription_SetOnCompleteCB(sub_, &SubState::OnComplete, this);
    core_->Register(sub_, topic_);
    // Batches are handled on a thread of their own, so the client's delivery thread stays free to
    // fill the queue. The thread's reference keeps the state alive while Work runs.
    if (batch_handler_) {
      worker_done_ = false;
      worker_ = std::thread([keep = shared_from_this()] { keep->Work(); });
    }
    return {};
  }

  // Drains the subscription: no new messages, the ones pending are handled, within `timeout`;
  // then it is closed in any case.
  orvex::Error Stop(std::chrono::nanoseconds timeout) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return {};
      stopped_ = true;
    }
    const auto deadline = Clock::now() + timeout;
    orvex::Error err;
    // A drain that starts but misses the deadline is an error; one that cannot start, for instance
    // on a closed connection, goes straight to the unsubscribe and reports none. The further
    // second lets the completion callback come: with a timeout of 5 s the call takes up to about 6
    // s.
    if (natsSubscription_Drain(sub_) == NATS_OK) {
      if (WaitDone(deadline)) return {};
      err = Errorf("nats: subscription to {} did not drain within {} ms", topic_, Millis(timeout));
    }
    (void)natsSubscription_Unsubscribe(sub_);
    WaitDone(Clock::now() + 1s);
    return err;
  }

 private:
  orvex::Error StartJetStream(const std::shared_ptr<Conn>& conn) {
    if (conn->js == nullptr) {
      no_stream_ = true;
      return Errorf("nats: JetStream is off");
    }
    if (!conn->Connected()) return Errorf("nats: not connected; a JetStream subscription to {} needs the server", topic_);
    const JetStreamConfig& jc = core_->settings.js;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // The client would otherwise acknowledge by itself when the callback returns; here that
    // happens after the handler has succeeded, or when the application calls Ack.
    so.ManualAck = true;
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.AckWait = jc.AckWait.count();
    // The same lower bound as in GiveUp: server and subscription have to agree on which delivery
    // is the last, or a failed message could run out of deliveries without reaching an error
    // handler.
    so.Config.MaxDeliver = std::max(1, jc.MaxDeliver);
    so.Config.MaxAckPending = core_->settings.pending_msgs;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = NATS_OK;
    if (!opts_.Group.empty()) {
      // A durable group consumer is made here, not by the client: a consumer the client made is
      // deleted when one member drains, and the group would lose what is published meanwhile.
      std::string stream = StreamFor(conn->js, topic_);
      if (stream.empty()) {
        no_stream_ = true;
        return Errorf("nats: JetStream subscription to {}: no stream matches subject", topic_);
      }
      // Each member computes the same name from topic and group, which is how they meet at one
      // consumer without knowing of each other.
      durable_ = ConsumerName(topic_, opts_.Group);
      natsInbox* inbox = nullptr;
      if (s = natsInbox_Create(&inbox); s != NATS_OK) return Fail("inbox", s);
      // Copied before the inbox is freed. The strings behind `cc` have to live until
      // js_AddConsumer returns, as the config holds pointers to them.
      std::string deliver = inbox;
      natsInbox_Destroy(inbox);
      jsConsumerConfig cc = so.Config;
      cc.Durable = durable_.c_str();
      // A new group starts with what the stream already holds, whereas the ungrouped consumer
      // below gets messages from now on.
      cc.DeliverPolicy = js_DeliverAll;
      cc.DeliverSubject = deliver.c_str();
      cc.DeliverGroup = opts_.Group.c_str();
      cc.FilterSubject = topic_.c_str();
      jsConsumerInfo* ci = nullptr;
      // Looked up first: a consumer that exists is used with the settings it was made with, and
      // `cc` counts only when this call creates one. Errors other than "not found" skip the
      // creation and are returned.
      s = js_GetConsumerInfo(&ci, conn->js, stream.c_str(), durable_.c_str(), nullptr, &code);
      if (s == NATS_NOT_FOUND) {
        code = static_cast<jsErrCode>(0);
        s = js_AddConsumer(&ci, conn->js, stream.c_str(), &cc, nullptr, &code);
        // Another member may have made it first.
        if (s != NATS_OK) s = js_GetConsumerInfo(&ci, conn->js, stream.c_str(), durable_.c_str(), nullptr, &code);
      }
      if (ci != nullptr) jsConsumerInfo_Destroy(ci);
      if (s != NATS_OK) return JsFail(fmt::format("consumer {} on stream {}", durable_, stream), s, code);
      // Naming stream and consumer makes the client attach to the existing consumer instead of
      // creating one, so the consumer survives this member's drain and keeps its place for the
      // group.
      jsSubOptions bind;
      jsSubOptions_Init(&bind);
      bind.Stream = stream.c_str();
      bind.Consumer = durable_.c_str();
      bind.Queue = opts_.Group.c_str();
      bind.ManualAck = true;
      s = js_Subscribe(&sub_, conn->js, topic_.c_str(), &SubState::OnMsg, this, nullptr, &bind, &code);
    } else {
      so.Config.DeliverPolicy = js_DeliverNew;
      s = js_Subscribe(&sub_, conn->js, topic_.c_str(), &SubState::OnMsg, this, nullptr, &so, &code);
    }
    if (s == NATS_OK) return {};
    sub_ = nullptr;
    orvex::Error err = JsFail(fmt::format("JetStream subscription to {}", topic_), s, code);
    // The client reports a subject that no stream covers only in its text.
    no_stream_ = s == NATS_NOT_FOUND || s == NATS_NO_RESPONDERS || code == kStreamNotFound ||
                 code == kNotEnabled || code == kNotEnabledForAccount ||
                 err.Text().find("no stream matches subject") != std::string::npos;
    return err;
  }

  orvex::Error StartCore(const std::shared_ptr<Conn>& conn) {
    natsStatus s = opts_.Group.empty()
                       ? natsConnection_Subscribe(&sub_, conn->nc, topic_.c_str(), &SubState::OnMsg, this)
                       : natsConnection_QueueSubscribe(&sub_, conn->nc, topic_.c_str(), opts_.Group.c_str(),
                                                       &SubState::OnMsg, this);
    if (s == NATS_OK) return {};
    sub_ = nullptr;
    return Fail(fmt::format("subscription to {}", topic_), s);
  }

  bool WaitDone(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    // completed_ says that the client makes no more deliveries, but a batch queue may still hold
    // events, so the worker has to be done as well. Without a batch handler worker_done_ stays
    // true from the start, and completion is enough.
    return cv_.wait_until(lk, deadline, [&] { return completed_ && worker_done_; });
  }

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) noexcept {
    // Ownership is taken first, so the message is freed whichever way the delivery ends, an
    // exception included.
    MsgPtr msg(m);
    auto* st = static_cast<SubState*>(closure);
    try {
      st->Receive(std::move(msg));
    } catch (const std::exception& e) {
      st->LogError("nats: delivery failed", Errorf("{}", e.what()));
    } catch (...) {
      st->LogError("nats: delivery failed", Errorf("unknown exception"));
    }
  }

  static void OnComplete(void* closure) noexcept {
    auto* st = static_cast<SubState*>(closure);
    // Declared outside the lock for the same reason as in ConnEvents: it may be the last
    // reference, so mu_ has to be unlocked and the waiters notified before it goes.
    std::shared_ptr<SubState> keep;
    {
      std::lock_guard lk(st->mu_);
      st->completed_ = true;
      keep = std::move(st->self_);
    }
    st->cv_.notify_all();
  }

  void LogError(std::string_view msg, const orvex::Error& err) const noexcept {
    try {
      if (core_->log->V(logger::ErrorLevel)) core_->log->Error(core_->ctx, fmt::format("{} (topic {})", msg, topic_), err);
    } catch (...) {
    }
  }

  std::shared_ptr<NatsEvent> MakeEvent(MsgPtr msg) {
    const char** keys = nullptr;
    int n = 0;
    if (opts_.BodyOnly || natsMsgHeader_Keys(msg.get(), &keys, &n) != NATS_OK) n = 0;
    // The message's header and the incoming metadata are one map, kept with the context in one
    // allocation: what a handler reads through either is what arrived.
    const orvex::Context base = opts_.Context.IsAbsent() ? core_->ctx : opts_.Context;
    auto [in, header] = metadata::NewIncomingContextWithMap(base, static_cast<size_t>(n));
    // The key array is freed below, but the strings belong to the message, so they are copied into
    // `header` while `msg` is alive. A key with several values gives its first.
    for (int i = 0; i < n; ++i) {
      const char* v = nullptr;
      if (natsMsgHeader_Get(msg.get(), keys[i], &v) == NATS_OK && v != nullptr) header.Set(keys[i], v);
    }
    std::free(static_cast<void*>(keys));
    broker::Message message;
    message.Header = header;
    const char* data = natsMsg_GetData(msg.get());
    // Copied by length, not as a C string, so a body may contain NUL bytes. The message itself is
    // still kept, as the acknowledgement needs it.
    message.Body.bytes().assign(data != nullptr ? data : "", static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
    orvex::Context ctx = in;
    std::shared_ptr<tracer::Span> span;
    if (core_->traced) std::tie(ctx, span) = core_->tracer->StartFromTemplate(in, state_->receive_span);
    return std::make_shared<NatsEvent>(shared_from_this(), std::move(msg), std::move(message), std::move(ctx),
                                       std::move(span), topic_, js_);
  }

  void Receive(MsgPtr msg) {
    auto ev = MakeEvent(std::move(msg));
    // A single handler runs right here on the client's delivery thread, so while a slow one works,
    // messages gather in the client's pending queue.
    if (!batch_handler_) {
      Handle(ev);
      return;
    }
    // Back-pressure into the client's bounded pending queue: a full batch queue waits here.
    std::unique_lock lk(mu_);
    // Room for four batches: with the default size of 64, the 257th event waits.
    cv_.wait(lk, [&] { return queue_.size() < static_cast<size_t>(std::max(batch_size_, 1)) * 4 || worker_done_; });
    queue_.push_back(std::move(ev));
    lk.unlock();
    cv_.notify_all();
  }

  void Handle(const std::shared_ptr<NatsEvent>& ev) {
    // A handler can fail an event in two ways, by its return value or by SetError on the event
    // while returning success; both lead to the same path.
    orvex::Error err = Call([&] { return handler_(ev); });
    if (!err) err = ev->Error();
    const TopicState& m = *state_;
    if (err) {
      ev->SetError(err);
      m.failed->Inc();
      ev->EndSpan(err);
      // A failed event that is not given up gets no acknowledgement, and that silence is what
      // makes the server deliver it again.
      if (GiveUp(*ev)) HandOver({ev});
      return;
    }
    m.delivered->Inc();
    // Acknowledged after success and not before, so a crash inside the handler leaves the message
    // to be redelivered. A failed acknowledgement is just logged, and the event still counts as
    // delivered.
    if (opts_.AutoAck) {
      if (orvex::Error a = ev->Ack()) LogError("nats: acknowledgement failed", a);
    }
    ev->EndSpan({});
  }

  void HandleBatch(const broker::Events& events) {
    orvex::Error err = Call([&] { return batch_handler_(events); });
    const TopicState& m = *state_;
    broker::Events failed;
    for (const auto& e : events) {
      auto* ev = static_cast<NatsEvent*>(e.get());
      orvex::Error own = ev->Error();
      // The batch's error goes to the events without one of their own. Of three events with a
      // successful return and SetError on the second, two count as delivered and one as failed;
      // with an error return all three fail.
      if (err && !own) ev->SetError(own = err);
      if (own) {
        m.failed->Inc();
        ev->EndSpan(own);
        if (GiveUp(*ev)) failed.push_back(e);
      } else {
        m.delivered->Inc();
        if (opts_.AutoAck) {
          if (orvex::Error a = ev->Ack()) LogError("nats: acknowledgement failed", a);
        }
        ev->EndSpan({});
      }
    }
    if (!failed.empty()) HandOver(failed);
  }

  // Turns exceptions of application code into errors, so a handler that throws goes through the
  // same failure path as one that returns an error.
  template <typename F>
  orvex::Error Call(F&& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Errorf("nats: handler of {} threw: {}", topic_, e.what());
    } catch (...) {
      return Errorf("nats: handler of {} threw", topic_);
    }
  }

  // Whether a failed event is handed to the error handler now: always without JetStream; with
  // it only at its last delivery (before that the server redelivers it after the ack wait).
  bool GiveUp(NatsEvent& ev) const {
    if (!js_) return true;
    // With MaxDeliver 5, deliveries 1 to 4 give false and the fifth gives true.
    return ev.Deliveries() >= static_cast<uint64_t>(std::max(1, core_->settings.js.MaxDeliver));
  }

  // The error handlers of the subscription, else of the broker, else a log line; then the
  // JetStream messages are given up.
  void HandOver(const broker::Events& events) {
    // Each kind is chosen by itself, subscription before broker, and for a batch subscription a
    // batch handler comes before a single one: the broker's batch handler is used even when the
    // subscription sets just ErrorHandler.
    const broker::BatchHandler& bh = opts_.BatchErrorHandler ? opts_.BatchErrorHandler : core_->batch_error_handler;
    const broker::Handler& h = opts_.ErrorHandler ? opts_.ErrorHandler : core_->error_handler;
    if (batch_handler_ && bh) {
      if (orvex::Error e = Call([&] { return bh(events); })) LogError("nats: batch error handler failed", e);
    } else if (h) {
      for (const auto& ev : events) {
        if (orvex::Error e = Call([&] { return h(ev); })) LogError("nats: error handler failed", e);
      }
    } else {
      for (const auto& ev : events) LogError("nats: message handling failed", ev->Error());
    }
    // Terminated last, so an error handler can still acknowledge the event itself; Settle then
    // makes this a no-op. Otherwise the server learns that the message is finished with, even when
    // the error handler failed.
    for (const auto& ev : events) {
      if (orvex::Error t = static_cast<NatsEvent*>(ev.get())->Term()) LogError("nats: terminate failed", t);
    }
  }

  void Work() {
    std::unique_lock lk(mu_);
    while (true) {
      // Wakes for events or for the end. The loop is left with an empty queue, so events queued
      // before the completion are still handled.
      cv_.wait(lk, [&] { return !queue_.empty() || completed_; });
      if (queue_.empty()) break;
      // With a size of 64 and 10 queued events this waits for the other 54 up to BatchWait, then
      // goes on with what is there. Without BatchWait a batch is whatever has gathered meanwhile.
      if (opts_.BatchWait.count() > 0 && static_cast<int>(queue_.size()) < batch_size_) {
        const auto until = Clock::now() + opts_.BatchWait;
        cv_.wait_until(lk, until, [&] { return static_cast<int>(queue_.size()) >= batch_size_ || completed_; });
      }
      broker::Events batch;
      while (!queue_.empty() && static_cast<int>(batch.size()) < batch_size_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The handler runs without the lock, so deliveries can go on filling the queue; the notify
      // wakes a Receive that waits for the room just made.
      lk.unlock();
      cv_.notify_all();
      try {
        HandleBatch(batch);
      } catch (const std::exception& e) {
        LogError("nats: batch delivery failed", Errorf("{}", e.what()));
      } catch (...) {
        LogError("nats: batch delivery failed", Errorf("unknown exception"));
      }
      batch.clear();
      lk.lock();
    }
    worker_done_ = true;
    lk.unlock();
    cv_.notify_all();
  }

  const std::shared_ptr<Core> core_;
  const std::string topic_;
  const broker::SubscribeOptions opts_;
  const broker::Handler handler_;
  const broker::BatchHandler batch_handler_;
  const int batch_size_;
  const std::shared_ptr<const TopicState> state_;
  std::string durable_;
  bool js_ = false;
  bool no_stream_ = false;
  natsSubscription* sub_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  bool completed_ = false;
  bool worker_done_ = true;
  bool stopped_ = false;
  std::shared_ptr<SubState> self_;
  std::deque<std::shared_ptr<broker::Event>> queue_;
  std::thread worker_;
};

class NatsSubscriber final : public broker::Subscriber {
 public:
  NatsSubscriber(std::shared_ptr<SubState> st, std::chrono::nanoseconds graceful)
      : st_(std::move(st)), graceful_(graceful) {}
  // Dropping the subscriber does not end the subscription: SubState holds itself through self_,
  // and deliveries go on until Unsubscribe or the end of the connection.
  ~NatsSubscriber() override = default;

  broker::SubscribeOptions Options() const override { return st_->Options(); }
  std::string Topic() const override { return st_->Topic(); }
  // Drains within the broker's GracefulTimeout (or the context's deadline, when sooner).
  orvex::Error Unsubscribe(const orvex::Context& ctx) override {
    std::chrono::nanoseconds t = graceful_;
    if (!ctx.IsAbsent()) {
      // With 10 s of grace and a deadline 3 s away, `t` is 3 s. A deadline already past gives a
      // negative value, raised to 1 ms below so that a drain is still tried.
      if (auto d = ctx.Deadline()) t = std::min(t, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now()));
    }
    return st_->Stop(std::max(t, std::chrono::nanoseconds(1ms)));
  }
  bool IsJetStream() const { return st_->IsJetStream(); }

 private:
  const std::shared_ptr<SubState> st_;
  const std::chrono::nanoseconds graceful_;
};

class NatsBroker final : public Broker {
 public:
  // Settings come first, as Core copies them. The slots are filled here too, so a broker on which
  // Init was not called works, without hooks.
  explicit NatsBroker(broker::Options opts) : opts_(std::move(opts)) {
    TakeSettings();
    core_ = std::make_shared<Core>(opts_, settings_);
    ResetSlots();
  }
  ~NatsBroker() override { (void)Disconnect(Background()); }

  std::string Address() const override {
    std::string out;
    for (const auto& a : Servers()) out += (out.empty() ? "" : ",") + a;
    return out;
  }

  orvex::Error Init(const std::vector<broker::Option>& opts) override {
    for (const auto& o : opts) {
      if (o) o(opts_);
    }
    TakeSettings();
    core_ = std::make_shared<Core>(opts_, settings_);
    // The slots go back to the plain methods before hooks are applied: opts_ is kept between
    // calls, so a second Init would otherwise wrap its hooks around slots that have them already.
    ResetSlots();
    funcPublish_ = options::ApplyHooks<broker::HookPublish>(opts_.Hooks, std::move(funcPublish_));
    funcBatchPublish_ = options::ApplyHooks<broker::HookBatchPublish>(opts_.Hooks, std::move(funcBatchPublish_));
    funcSubscribe_ = options::ApplyHooks<broker::HookSubscribe>(opts_.Hooks, std::move(funcSubscribe_));
    funcBatchSubscribe_ = options::ApplyHooks<broker::HookBatchSubscribe>(opts_.Hooks, std::move(funcBatchSubscribe_));
    // A TLS setting the client cannot honour is reported now (and again by Connect).
    if (opts_.TLSConfig) {
      if (orvex::Error err = net::CheckTLS(*opts_.TLSConfig, net::TLSEnd::kClient)) return Errorf("nats: {}", err.Text());
    }
    return {};
  }

  std::string Name() const override { return opts_.Name; }
  broker::Options Options() const override { return opts_; }
  std::string String() const override { return "nats"; }

  orvex::Error Connect(const orvex::Context& ctx) override {
    std::lock_guard serial(conn_mu_);
    // Already connected, or connecting in the background: a repeated call changes nothing, and
    // changed options take effect after a Disconnect and a new Connect.
    if (CurrentConn()) return {};
    std::vector<std::string> servers = Servers();
    std::vector<const char*> urls;
    bool secure = opts_.TLSConfig != nullptr;
    for (const auto& s : servers) {
      if (s.empty()) return Errorf("nats: empty address");
      secure = secure || IsTLSURL(s);
      urls.push_back(s.c_str());
    }
    natsOptions* raw = nullptr;
    if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return Fail("options", s);
    std::unique_ptr<natsOptions, void (*)(natsOptions*)> no(raw, natsOptions_Destroy);
    if (secure) {
      if (orvex::Error err = ApplyTLS(no.get(), opts_.TLSConfig.get())) return err;
    }
    auto events = std::make_shared<ConnEvents>();
    events->core = core_;
    const Settings& st = settings_;
    natsStatus s = natsOptions_SetServers(no.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && !opts_.Name.empty()) s = natsOptions_SetName(no.get(), opts_.Name.c_str());
    // The client takes an int: a larger setting, say 4 GiB, is cut to 2147483647 instead of
    // overflowing.
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(no.get(), static_cast<int>(std::min<int64_t>(st.reconnect_buf, INT32_MAX)));
    // A negative number means no limit: after a loss the client goes on trying until the
    // connection is closed.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(no.get(), -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(no.get(), Millis(st.reconnect_wait));
    if (s == NATS_OK) s = natsOptions_SetTimeout(no.get(), 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(no.get(), st.pending_msgs);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(no.get(), &ConnEvents::OnError, events.get());
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(no.get(), &ConnEvents::OnDisconnected, events.get());
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(no.get(), &ConnEvents::OnConnected, events.get());
    if (s == NATS_OK) s = natsOptions_SetClosedCB(no.get(), &ConnEvents::OnClosed, events.get());
    if (s != NATS_OK) return Fail("options", s);

    auto conn = std::make_shared<Conn>();
    // The callbacks got a bare pointer, so the closure has to hold itself before the connect,
    // after which OnClosed may come at any time.
    events->self = events;
    // One attempt in the foreground first: a server that refuses this end (a certificate that
    // fails the checks on either side, TLS asked for and not offered) is a fault of the settings,
    // and the background retries would hide it. A server not reachable yet is weather: the
    // background connect takes over. A failed attempt leaves no connection behind and calls no
    // callback.
    s = natsOptions_SetRetryOnFailedConnect(no.get(), false, nullptr, nullptr);
    if (s == NATS_OK) s = natsConnection_Connect(&conn->nc, no.get());
    if (s != NATS_OK && Unreachable(s, secure)) {
      s = natsOptions_SetRetryOnFailedConnect(no.get(), true, &ConnEvents::OnConnected, events.get());
      if (s == NATS_OK) s = natsConnection_Connect(&conn->nc, no.get());
    }
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      orvex::Error err = ConnectFail(Address(), s, secure);
      // With no connection there will be no OnClosed to release the closure, so it is released
      // here. Otherwise destroying `conn` closes the connection, and the callback does it.
      if (conn->nc == nullptr) events->self.reset();
      return err;
    }
    if (s == NATS_NOT_YET_CONNECTED && core_->log->V(logger::WarnLevel)) {
      core_->log->Warnf(ctx, "nats: {} not reachable yet; connecting in the background", Address());
    }
    // With CoreOnly `js` stays null, which later code takes as JetStream being off. Wait is the
    // context's default limit for a request, so it also bounds how long a publish waits for its
    // acknowledgement.
    if (st.mode != Mode::kOff) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = Millis(st.js.PublishTimeout);
      if (natsStatus js = natsConnection_JetStream(&conn->js, conn->nc, &jo); js != NATS_OK) {
        return Fail("JetStream context", js);
      }
    }
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
      events_ = events;
      stream_ready_ = false;
    }
    // A connection still being made in the background skips this; the first JetStream publish, or
    // a subscription once connected, looks for the stream then.
    if (conn->Connected()) {
      if (orvex::Error err = EnsureStream(*conn)) return err;
    }
    return {};
  }

  orvex::Error Disconnect(const orvex::Context& ctx) override {
    std::lock_guard serial(conn_mu_);
    std::shared_ptr<Conn> conn;
    std::shared_ptr<ConnEvents> events;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock: from here on new publishes report that there is no connection,
      // while one already under way holds its own reference, so the connection is not freed
      // beneath it.
      conn = std::move(conn_);
      events = std::move(events_);
    }
    if (!conn) return {};
    std::chrono::nanoseconds t = opts_.GracefulTimeout.count() > 0 ? opts_.GracefulTimeout : broker::DefaultGracefulTimeout;
    if (!ctx.IsAbsent()) {
      if (auto d = ctx.Deadline()) t = std::max<std::chrono::nanoseconds>(1ms, std::min(t, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now())));
    }
    orvex::Error err;
    bool drained = false;
    // A drain lets pending deliveries finish and flushes publishes before it closes the
    // connection, and OnClosed tells when that is over. The extra 500 ms leave room for the
    // client's own timeout to act first.
    if (conn->Connected() && natsConnection_DrainTimeout(conn->nc, Millis(t)) == NATS_OK) {
      std::unique_lock lk(events->mu);
      drained = events->cv.wait_for(lk, t + 500ms, [&] { return events->closed; });
      if (!drained) err = Errorf("nats: drain did not finish within {} ms; connection closed", Millis(t));
    }
    if (!drained) {
      natsConnection_Close(conn->nc);
      std::unique_lock lk(events->mu);
      events->cv.wait_for(lk, 2s, [&] { return events->closed; });
    }
    return err;
  }

  orvex::Error Publish(const orvex::Context& ctx, const std::string& topic, broker::Message* msg,
                       const std::vector<broker::PublishOption>& opts) override {
    return funcPublish_(ctx, topic, msg, opts);
  }
  orvex::Error BatchPublish(const orvex::Context& ctx, const std::vector<broker::Message*>& msgs,
                            const std::vector<broker::PublishOption>& opts) override {
    return funcBatchPublish_(ctx, msgs, opts);
  }
  Result<std::shared_ptr<broker::Subscriber>> Subscribe(const orvex::Context& ctx, const std::string& topic,
                                                        broker::Handler handler,
                                                        const std::vector<broker::SubscribeOption>& opts) override {
    return funcSubscribe_(ctx, topic, handler, opts);
  }
  Result<std::shared_ptr<broker::Subscriber>> BatchSubscribe(
      const orvex::Context& ctx, const std::string& topic, broker::BatchHandler handler,
      const std::vector<broker::SubscribeOption>& opts) override {
    return funcBatchSubscribe_(ctx, topic, handler, opts);
  }

 private:
  std::vector<std::string> Servers() const {
    if (opts_.Addrs.empty()) return {kDefaultURL};
    return opts_.Addrs;
  }

  void TakeSettings() {
    // A context without settings leaves settings_ as it is, so what NewBroker stored outlives an
    // Init whose context carries none.
    if (const Settings* s = opts_.Context.Value<SettingsKey, Settings>()) settings_ = *s;
  }

  void ResetSlots() {
    funcPublish_ = [this](const orvex::Context& c, const std::string& t, broker::Message* m,
                          const std::vector<broker::PublishOption>& o) { return fnPublish(c, t, m, o); };
    funcBatchPublish_ = [this](const orvex::Context& c, const std::vector<broker::Message*>& m,
                               const std::vector<broker::PublishOption>& o) { return fnBatchPublish(c, m, o); };
    funcSubscribe_ = [this](const orvex::Context& c, const std::string& t, const broker::Handler& h,
                            const std::vector<broker::SubscribeOption>& o) { return MakeSubscription(c, t, h, nullptr, o); };
    funcBatchSubscribe_ = [this](const orvex::Context& c, const std::string& t, const broker::BatchHandler& h,
                                 const std::vector<broker::SubscribeOption>& o) { return MakeSubscription(c, t, nullptr, h, o); };
  }

  std::shared_ptr<Conn> CurrentConn() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  // Creates the configured stream unless it exists; an existing one (made by another process
  // first) is used as it is.
  orvex::Error EnsureStream(const Conn& conn) {
    const StreamConfig& sc = settings_.js.Stream;
    // Creation needs JetStream() with a named stream; in the automatic mode existing streams are
    // used and none is made.
    if (settings_.mode != Mode::kOn || sc.Name.empty() || conn.js == nullptr) return {};
    std::lock_guard lk(stream_mu_);
    if (stream_ready_) return {};
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&info, conn.js, sc.Name.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(info);
      stream_ready_ = true;
      return {};
    }
    // A timeout or a refusal does not prove that the stream is missing, so creation is tried on a
    // clear "not found" alone.
    if (s != NATS_NOT_FOUND) return JsFail(fmt::format("stream {}", sc.Name), s, code);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = sc.Name.c_str();
    std::vector<const char*> subjects;
    for (const auto& subj : sc.Subjects) subjects.push_back(subj.c_str());
    cfg.Subjects = subjects.data();
    cfg.SubjectsLen = static_cast<int>(subjects.size());
    cfg.Storage = sc.MemoryStorage ? js_MemoryStorage : js_FileStorage;
    cfg.MaxMsgs = sc.MaxMsgs;
    cfg.MaxBytes = sc.MaxBytes;
    cfg.MaxAge = sc.MaxAge.count();
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&info, conn.js, &cfg, nullptr, &code);
    // A name in use means that somebody else created the stream between the lookup and this call,
    // which counts as success.
    if (s == NATS_OK || code == kStreamNameInUse) {
      if (info != nullptr) jsStreamInfo_Destroy(info);
      stream_ready_ = true;
      if (s == NATS_OK && core_->log->V(logger::InfoLevel)) core_->log->Infof(core_->ctx, "nats: created stream {}", sc.Name);
      return {};
    }
    return JsFail(fmt::format("create stream {}", sc.Name), s, code);
  }

  // Whether a publish to `topic` goes through JetStream: always with the option, never with
  // CoreOnly, and otherwise when the server has a stream that covers the topic (asked once per
  // topic and again after a while, since streams come and go).
  bool PublishesToStream(Conn& conn, const std::string& topic) {
    if (settings_.mode != Mode::kAuto) return settings_.mode == Mode::kOn;
    if (conn.js == nullptr || !conn.Connected()) return false;
    {
      std::lock_guard lk(auto_mu_);
      auto it = auto_covered_.find(topic);
      // An answer counts for 10 s, so a stream created just after the question may be noticed up
      // to 10 s later; until then the topic's messages go out as core publishes.
      if (it != auto_covered_.end() && Clock::now() - it->second.second < 10s) return it->second.first;
    }
    // Asked without the lock, so a slow server holds up this publish and not those with a cached
    // answer. Two threads may ask at once; the answer stored later stays.
    const bool covered = !StreamFor(conn.js, topic).empty();
    std::lock_guard lk(auto_mu_);
    if (auto_covered_.size() >= 1024) auto_covered_.clear();
    auto_covered_[topic] = {covered, Clock::now()};
    return covered;
  }

  orvex::Error fnPublish(const orvex::Context& ctx, const std::string& topic, broker::Message* msg,
                         const std::vector<broker::PublishOption>& opts) {
    if (msg == nullptr) return Errorf("nats: no message to publish");
    if (!ValidSubject(topic, false)) return Errorf("nats: invalid topic \"{}\"", topic);
    const broker::PublishOptions po = broker::NewPublishOptions(opts);
    const std::shared_ptr<Core> core = core_;
    const orvex::Context base = !ctx.IsAbsent() ? ctx : (!po.Context.IsAbsent() ? po.Context : core->ctx);
    auto conn = CurrentConn();
    if (!conn) return Errorf("nats: not connected: call Connect first");

    // The checks above return before this line, so an invalid topic takes no place in the table
    // and is not counted as failed.
    const std::shared_ptr<const TopicState> state = core->Topic(topic);
    orvex::Error err;
    if (!core->traced) {
      err = Send(*conn, topic, *msg, po.BodyOnly, msg->Header);
    } else {
      // The producer span may add its trace context to the outgoing metadata: those are the
      // headers sent (a copy; the caller's message stays as it was).
      auto [sctx, span] = core->tracer->StartFromTemplate(
          metadata::NewOutgoingContext(base, metadata::Metadata(msg->Header.Raw())), state->publish_span);
      err = Send(*conn, topic, *msg, po.BodyOnly, metadata::FromOutgoingContext(sctx).first);
      if (err) span->SetStatus(tracer::SpanStatusError, err.Text());
      span->Finish();
    }
    (err ? state->failed : state->published)->Inc();
    return err;
  }

  orvex::Error Send(Conn& conn, const std::string& topic, const broker::Message& msg, bool body_only,
                    const metadata::Metadata& header) {
    natsMsg* raw = nullptr;
    if (natsStatus s = natsMsg_Create(&raw, topic.c_str(), nullptr, msg.Body.bytes().data(), static_cast<int>(msg.Body.size()));
        s != NATS_OK) {
      return Fail("message", s);
    }
    MsgPtr m(raw);
    if (!body_only && !header.IsAbsent()) {
      for (const auto& [k, v] : header) {
        if (!ValidHeaderKey(k)) return Errorf("nats: invalid header key \"{}\"", k);
        if (!ValidHeaderValue(v)) return Errorf("nats: invalid value of header {}", k);
        if (natsStatus s = natsMsgHeader_Set(m.get(), k.c_str(), v.c_str()); s != NATS_OK) return Fail("header", s);
      }
    }
    if (PublishesToStream(conn, topic)) {
      // Possible with JetStream() set and the connection down. A stream publish needs an
      // acknowledgement, so it fails here at once, while a core publish below can go into the
      // client's reconnect buffer.
      if (!conn.Connected()) return Errorf("nats: not connected; the stream cannot acknowledge a publish to {}", topic);
      if (conn.js == nullptr) return Errorf("nats: JetStream is off");
      if (orvex::Error err = EnsureStream(conn)) return err;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      natsStatus s = js_PublishMsg(&ack, conn.js, m.get(), nullptr, &code);
      if (s == NATS_OK) {
        jsPubAck_Destroy(ack);
        return {};
      }
      return JsFail(fmt::format("publish to {}", topic), s, code);
    }
    if (natsStatus s = natsConnection_PublishMsg(conn.nc, m.get()); s != NATS_OK) {
      return Fail(fmt::format("publish to {}", topic), s);
    }
    return {};
  }

  orvex::Error fnBatchPublish(const orvex::Context& ctx, const std::vector<broker::Message*>& msgs,
                              const std::vector<broker::PublishOption>& opts) {
    // In order and one at a time, stopping at the first failure: if index 2 of 5 fails, 0 and 1
    // are out, and 3 and 4 are not sent. fnPublish is called directly, so publish hooks do not run
    // for the single messages.
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i] == nullptr) return Errorf("nats: message {} of the batch is missing", i);
      auto topic = msgs[i]->Header.Get(metadata::HeaderTopic);
      if (!topic.second || topic.first.empty()) {
        return Errorf("nats: message {} of the batch has no {} header", i, metadata::HeaderTopic);
      }
      if (orvex::Error err = fnPublish(ctx, topic.first, msgs[i], opts)) return err;
    }
    return {};
  }

  Result<std::shared_ptr<broker::Subscriber>> MakeSubscription(const orvex::Context& ctx, const std::string& topic,
                                                               broker::Handler handler, broker::BatchHandler batch,
                                                               const std::vector<broker::SubscribeOption>& opts) {
    if (!handler && !batch) return Errorf("nats: no handler for topic {}", topic);
    if (!ValidSubject(topic, true)) return Errorf("nats: invalid topic \"{}\"", topic);
    broker::SubscribeOptions so = broker::NewSubscribeOptions(opts);
    // A context given as an option has priority here, the reverse of fnPublish, where the call's
    // own context comes first.
    if (!ctx.IsAbsent() && so.Context.IsAbsent()) so.Context = ctx;
    if (!so.Group.empty() && !ValidGroup(so.Group)) return Errorf("nats: invalid group \"{}\"", so.Group);
    auto conn = CurrentConn();
    if (!conn) return Errorf("nats: not connected: call Connect first");
    const bool js = settings_.mode != Mode::kOff && conn->js != nullptr;
    if (js && settings_.mode == Mode::kOn && conn->Connected()) {
      if (orvex::Error err = EnsureStream(*conn)) return err;
    }
    auto st = std::make_shared<SubState>(core_, topic, std::move(so), std::move(handler), std::move(batch));
    // Without the option, a topic no stream covers (or a server without JetStream, or one not
    // reachable yet) is served by core NATS.
    const bool fallback = settings_.mode == Mode::kAuto;
    // With the option JetStream is tried even when not connected, and Start then returns an error
    // that says so; in the automatic mode such a subscription goes to core NATS. The choice is
    // made once: a core subscription stays one when a stream appears later.
    if (orvex::Error err = st->Start(conn, js && (settings_.mode == Mode::kOn || conn->Connected()), fallback)) {
      return err;
    }
    const std::chrono::nanoseconds graceful =
        opts_.GracefulTimeout.count() > 0 ? opts_.GracefulTimeout : broker::DefaultGracefulTimeout;
    return std::shared_ptr<broker::Subscriber>(std::make_shared<NatsSubscriber>(std::move(st), graceful));
  }

  broker::Options opts_;
  Settings settings_;
  std::shared_ptr<Core> core_;
  broker::FuncPublish funcPublish_;
  broker::FuncBatchPublish funcBatchPublish_;
  broker::FuncSubscribe funcSubscribe_;
  broker::FuncBatchSubscribe funcBatchSubscribe_;

  std::mutex conn_mu_;  // serialises Connect and Disconnect
  // Guards conn_ and events_ and is held for moments, so publishes do not wait for a Connect that
  // holds conn_mu_ during its network calls.
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ConnEvents> events_;
  std::mutex stream_mu_;
  bool stream_ready_ = false;
  std::mutex auto_mu_;
  std::unordered_map<std::string, std::pair<bool, Clock::time_point>> auto_covered_;
};

}  // namespace

broker::Option JetStream(JetStreamConfig cfg) {
  return EditSettings([cfg = std::move(cfg)](Settings& s) {
    s.mode = Mode::kOn;
    s.js = cfg;
  });
}
broker::Option CoreOnly() {
  return EditSettings([](Settings& s) { s.mode = Mode::kOff; });
}
broker::Option ReconnectBufSize(int64_t bytes) {
  return EditSettings([bytes](Settings& s) { s.reconnect_buf = std::max<int64_t>(bytes, 0); });
}
broker::Option PendingLimits(int msgs, int64_t bytes) {
  return EditSettings([msgs, bytes](Settings& s) {
    s.pending_msgs = std::max(msgs, 1);
    s.pending_bytes = std::max<int64_t>(bytes, 1);
  });
}
broker::Option ReconnectWait(std::chrono::nanoseconds d) {
  return EditSettings([d](Settings& s) { s.reconnect_wait = std::max<std::chrono::nanoseconds>(d, 1ms); });
}
broker::Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  // Kept in the options proper and not in Settings, as Init and Connect read it from there.
  return [cfg = std::move(cfg)](broker::Options& o) { o.TLSConfig = cfg; };
}

std::shared_ptr<Broker> NewBroker(const std::vector<broker::Option>& opts) {
  return std::make_shared<NatsBroker>(broker::NewOptions(opts));
}

std::string ConsumerName(const std::string& topic, const std::string& group) {
  auto clean = [](const std::string& s) {
    std::string out = s;
    for (char& c : out) {
      // Dots, spaces and wildcards cannot stand in a consumer name, so they become "_": topic
      // "orders.*" with group "q.1" gives "orders___q_1".
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) c = '_';
    }
    return out;
  };
  return group.empty() ? clean(topic) : clean(topic) + "_" + clean(group);
}

}  // namespace orvex::nats
