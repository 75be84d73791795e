// The RPC client contract: the Client interface with its request, response, message and stream
// interfaces, the options of clients, calls, requests, messages and publishing, the function
// types through which calls are wrapped, backed off and retried, the package defaults, and the
// process-wide default client.
//
// The default client ("noop") sends no request: a call measures itself, opens a client span,
// applies the call options and deadline, retries with back-off, looks the service up through
// the router, picks an address through the selector and records it, then succeeds. Publishing is
// real: messages are encoded with the client's codecs and handed to the broker. Its four
// operations go through slots that HookCall, HookStream, HookPublish and HookBatchPublish
// entries of Options::Hooks wrap when Init runs; the hook listed last runs outermost.
//
// Concurrency: Call, Stream, Publish, BatchPublish, NewRequest and NewMessage may be called from
// any thread at once. Init changes the client in place and must not run concurrently with any
// other call on the same client. The package-level defaults below are plain variables: change
// them only during start-up, before clients are built and before other threads run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/broker/broker.h"
#include "framework/codec/any_ref.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/network/transport/transport.h"
#include "framework/options/hooks.h"
#include "framework/router/router.h"
#include "framework/selector/selector.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::client {

// An any value that a request or message carries until it is encoded: given an lvalue it refers
// to the caller's object (which must outlive the request or message); given an rvalue it keeps
// its own copy; a text literal is referred to as it is. Copies share what they hold.
class AnyValue {
 public:
  AnyValue() = default;
  AnyValue(std::nullptr_t) {}                        // NOLINT: implicit by design
  AnyValue(const char* text) : ref_(text) {}         // NOLINT
  AnyValue(codec::AnyConstRef ref) : ref_(ref) {}    // NOLINT
  AnyValue(const codec::AnyRef& ref) : ref_(ref) {}  // NOLINT
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyConstRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
           !std::is_convertible_v<T, const char*>) AnyValue(T&& value) {  // NOLINT
    if constexpr (std::is_lvalue_reference_v<T> || std::is_pointer_v<std::remove_cvref_t<T>>) {
      ref_ = codec::AnyConstRef(value);
    } else {
      auto owned = std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(value));
      ref_ = codec::AnyConstRef(*owned);
      keep_ = std::move(owned);
    }
  }

  bool IsAbsent() const { return ref_.IsAbsent(); }
  const codec::AnyConstRef& Ref() const { return ref_; }

 private:
  codec::AnyConstRef ref_;
  std::shared_ptr<const void> keep_;
};

class Request;
class Response;
class Message;
class Stream;
class Client;
struct Options;
struct CallOptions;
struct RequestOptions;
struct MessageOptions;
struct PublishOptions;

using Option = std::function<void(Options&)>;
using CallOption = std::function<void(CallOptions&)>;
using RequestOption = std::function<void(RequestOptions&)>;
using MessageOption = std::function<void(MessageOptions&)>;
using PublishOption = std::function<void(PublishOptions&)>;

// The hookable operations, with exactly the signatures of the Client operations, and their hooks.
using FuncCall = std::function<Error(const orvex::Context& ctx, const std::shared_ptr<Request>& req,
                                     codec::AnyRef rsp, const std::vector<CallOption>& opts)>;
using FuncStream = std::function<Result<std::shared_ptr<Stream>>(
    const orvex::Context& ctx, const std::shared_ptr<Request>& req,
    const std::vector<CallOption>& opts)>;
using FuncPublish =
    std::function<Error(const orvex::Context& ctx, const std::shared_ptr<Message>& msg,
                        const std::vector<PublishOption>& opts)>;
using FuncBatchPublish = std::function<Error(const orvex::Context& ctx,
                                             const std::vector<std::shared_ptr<Message>>& msgs,
                                             const std::vector<PublishOption>& opts)>;
using HookCall = std::function<FuncCall(FuncCall next)>;
using HookStream = std::function<FuncStream(FuncStream next)>;
using HookPublish = std::function<FuncPublish(FuncPublish next)>;
using HookBatchPublish = std::function<FuncBatchPublish(FuncBatchPublish next)>;

struct Options;
}  // namespace orvex::client

// The client's hook types: the only entries its Hooks option takes.
template <>
struct orvex::options::HookTraits<orvex::client::HookCall>
    : orvex::options::HookOfComponent<orvex::client::Options> {};
template <>
struct orvex::options::HookTraits<orvex::client::HookStream>
    : orvex::options::HookOfComponent<orvex::client::Options> {};
template <>
struct orvex::options::HookTraits<orvex::client::HookPublish>
    : orvex::options::HookOfComponent<orvex::client::Options> {};
template <>
struct orvex::options::HookTraits<orvex::client::HookBatchPublish>
    : orvex::options::HookOfComponent<orvex::client::Options> {};

namespace orvex::client {

// One call to one address, for call wrappers of network clients.
using CallFunc = std::function<Error(const orvex::Context& ctx, const std::string& address,
                                     const std::shared_ptr<Request>& req, codec::AnyRef rsp,
                                     const CallOptions& opts)>;
using CallWrapper = std::function<CallFunc(CallFunc)>;
using Wrapper = std::function<std::shared_ptr<Client>(std::shared_ptr<Client>)>;
// The pause before attempt `attempt` (0 for the first).
using BackoffFunc = std::function<Result<std::chrono::nanoseconds>(
    const orvex::Context& ctx, const std::shared_ptr<Request>& req, int attempt)>;
// Whether to try again after attempt `attempt` failed with `err`.
using RetryFunc = std::function<Result<bool>(
    const orvex::Context& ctx, const std::shared_ptr<Request>& req, int attempt, const Error& err)>;
// The addresses to call for a request.
using LookupFunc = std::function<Result<std::vector<std::string>>(
    const orvex::Context& ctx, const std::shared_ptr<Request>& req, const CallOptions& opts)>;
// Opens a network connection; carried for network clients (the default client dials nothing).
using ContextDialer =
    std::function<Result<net::Conn>(const orvex::Context& ctx, const std::string& address)>;

struct CallOptions {
  // None: the client's selector is used.
  std::shared_ptr<selector::Selector> Selector;
  orvex::Context Context = orvex::Background();
  // None: the client's router is used.
  std::shared_ptr<router::Router> Router;
  RetryFunc Retry;
  BackoffFunc Backoff;
  std::string Network;
  std::string ContentType;
  std::string AuthToken;
  // When not empty, these addresses are used without lookup.
  std::vector<std::string> Address;
  std::vector<selector::SelectOption> SelectOptions;
  std::vector<CallWrapper> CallWrappers;
  std::chrono::nanoseconds StreamTimeout{0};
  std::chrono::nanoseconds RequestTimeout{0};
  metadata::Metadata RequestMetadata;
  std::shared_ptr<metadata::Metadata> ResponseMetadata;
  std::chrono::nanoseconds DialTimeout{0};
  // Retries after the first attempt: Retries + 1 attempts at most.
  int Retries = 0;
  client::ContextDialer ContextDialer;
};

struct Options {
  std::shared_ptr<transport::Transport> Transport;
  std::shared_ptr<selector::Selector> Selector;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<tracer::Tracer> Tracer;
  std::shared_ptr<broker::Broker> Broker;
  std::shared_ptr<meter::Meter> Meter;
  orvex::Context Context = orvex::Background();
  std::shared_ptr<router::Router> Router;
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  // Content type -> codec. NewOptions puts the one shared DefaultCodecs() map here: storing a
  // codec through it is seen by every client that shares it. The map has no lock: change it
  // only during start-up.
  std::shared_ptr<std::map<std::string, std::shared_ptr<codec::Codec>>> Codecs;
  LookupFunc Lookup;
  // When set, every call and stream goes to this one address.
  std::string Proxy;
  std::string ContentType;
  std::string Name;
  std::vector<Wrapper> Wrappers;
  client::CallOptions CallOptions;
  int PoolSize = 0;
  std::chrono::nanoseconds PoolTTL{0};
  client::ContextDialer ContextDialer;
  options::Hooks Hooks;
};

struct RequestOptions {
  orvex::Context Context;
  std::string ContentType;
  bool Stream = false;
};

struct MessageOptions {
  metadata::Metadata Metadata;
  std::string ContentType;
};

struct PublishOptions {
  orvex::Context Context;
  // When set, published messages carry it as their topic header instead of their own topic.
  std::string Exchange;
  bool BodyOnly = false;
};

// Package defaults (plain variables, see the top of this file).
inline constinit int DefaultRetries = 0;
inline constinit std::chrono::nanoseconds DefaultRequestTimeout = std::chrono::seconds(5);
inline constinit int DefaultPoolSize = 100;
inline constinit std::chrono::nanoseconds DefaultPoolTTL = std::chrono::seconds(60);
inline std::string DefaultContentType;

// Never retries: (false, no error).
Result<bool> RetryNever(const orvex::Context& ctx, const std::shared_ptr<Request>& req, int attempt,
                        const Error& err);
// The back-off floor(a ^ e) * 100 ms for attempt a, kept within [min, max]; never fails. With
// (10 ms, 5 s): 10 ms, 100 ms, 600 ms, 1.9 s, 4.3 s, then 5 s.
BackoffFunc BackoffInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// The process-wide back-off and retry policy that NewOptions puts into CallOptions:
// BackoffInterval(10 ms, 5 s) and RetryNever unless replaced. Thread-safe; replace them only
// during start-up.
BackoffFunc DefaultBackoff();
void SetDefaultBackoff(BackoffFunc fn);
RetryFunc DefaultRetry();
void SetDefaultRetry(RetryFunc fn);

// The shared codec map: built on first use with "application/octet-stream" -> a new default
// codec. Thread-safe access to the map object; its contents have no lock (see Options::Codecs).
std::shared_ptr<std::map<std::string, std::shared_ptr<codec::Codec>>> DefaultCodecs();

// The defaults (the default transport, the random selector, the default logger, tracer, broker,
// meter and router as they are now, a background context, DefaultCodecs() itself, LookupRoute,
// DefaultContentType, DefaultPoolSize, DefaultPoolTTL, and CallOptions with a background
// context, DefaultRetry(), DefaultBackoff(), DefaultRequestTimeout, transport::DefaultDialTimeout
// and DefaultRetries), then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});
// Metadata = a new map, ContentType empty; then `opts` in order.
MessageOptions NewMessageOptions(const std::vector<MessageOption>& opts = {});
// All fields empty (no context); then `opts` in order.
PublishOptions NewPublishOptions(const std::vector<PublishOption>& opts = {});
// All fields empty; then `opts` in order.
RequestOptions NewRequestOptions(const std::vector<RequestOption>& opts = {});

Option Name(std::string name);
Option Transport(std::shared_ptr<transport::Transport> t);
Option Selector(std::shared_ptr<selector::Selector> s);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Broker(std::shared_ptr<broker::Broker> b);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Router(std::shared_ptr<router::Router> r);
Option Context(const orvex::Context& ctx);
Option ContentType(std::string ct);
Option Proxy(std::string address);
Option Lookup(LookupFunc fn);
// Stores `c` under `content_type` in the options' codec map (the shared map, unless replaced).
Option Codec(std::string content_type, std::shared_ptr<codec::Codec> c);
Option Retries(int n);
Option Retry(RetryFunc fn);
Option Backoff(BackoffFunc fn);
Option RequestTimeout(std::chrono::nanoseconds d);
Option StreamTimeout(std::chrono::nanoseconds d);
// Appends client hooks (HookCall, HookStream, HookPublish, HookBatchPublish values) to
// Options::Hooks, in order; any other entry does not compile.
Option Hooks(std::vector<options::HookFor<Options>> hooks);
// The TLS settings a network client dials with (net::TLSConfig; null: plain text).
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg);
// The bearer token every call sends (CallOptions::AuthToken); a network client sends it as
// "authorization: Bearer TOKEN" and never writes it to a log.
Option AuthToken(std::string token);

CallOption WithRequestTimeout(std::chrono::nanoseconds d);
CallOption WithStreamTimeout(std::chrono::nanoseconds d);
CallOption WithAddress(std::vector<std::string> addrs);
CallOption WithRetries(int n);
CallOption WithRetry(RetryFunc fn);
CallOption WithBackoff(BackoffFunc fn);
CallOption WithRouter(std::shared_ptr<router::Router> r);
CallOption WithSelector(std::shared_ptr<selector::Selector> s);
CallOption WithNetwork(std::string network);
CallOption WithCallContentType(std::string ct);
// This call's bearer token instead of the client's.
CallOption WithAuthToken(std::string token);

// Stores the content type in Metadata under "Content-Type" and sets ContentType.
MessageOption MessageContentType(std::string ct);
MessageOption MessageMetadata(metadata::Metadata md);

PublishOption PublishContext(const orvex::Context& ctx);
PublishOption PublishExchange(std::string exchange);
PublishOption PublishBodyOnly(bool b);

RequestOption WithRequestContentType(std::string ct);
RequestOption StreamingRequest(bool b);

class Request {
 public:
  virtual ~Request() = default;
  virtual codec::AnyConstRef Body() const = 0;
  virtual std::shared_ptr<codec::Codec> Codec() const = 0;
  virtual std::string ContentType() const = 0;
  virtual std::string Endpoint() const = 0;
  virtual std::string Method() const = 0;
  virtual std::string Service() const = 0;
  virtual bool Stream() const = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  virtual std::shared_ptr<codec::Codec> Codec() const = 0;
  virtual metadata::Metadata Header() const = 0;
  virtual Result<std::string> Read() = 0;
};

// Something to publish.
class Message {
 public:
  virtual ~Message() = default;
  virtual std::string ContentType() const = 0;
  virtual metadata::Metadata Metadata() const = 0;
  virtual codec::AnyConstRef Payload() const = 0;
  virtual std::string Topic() const = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual orvex::Error Close() = 0;
  virtual orvex::Error CloseSend() = 0;
  virtual orvex::Context Context() const = 0;
  virtual orvex::Error Error() const = 0;
  virtual orvex::Error Recv(codec::AnyRef msg) = 0;
  virtual orvex::Error RecvMsg(codec::AnyRef msg) = 0;
  virtual std::shared_ptr<client::Request> Request() const = 0;
  virtual std::shared_ptr<client::Response> Response() const = 0;
  virtual orvex::Error Send(codec::AnyConstRef msg) = 0;
  virtual orvex::Error SendMsg(codec::AnyConstRef msg) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual Error BatchPublish(const orvex::Context& ctx,
                             const std::vector<std::shared_ptr<client::Message>>& msgs,
                             const std::vector<PublishOption>& opts = {}) = 0;
  // Calls the request's endpoint; the reply is decoded into `rsp`, which the caller owns.
  virtual Error Call(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                     codec::AnyRef rsp, const std::vector<CallOption>& opts = {}) = 0;
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<client::Message> NewMessage(
      const std::string& topic, AnyValue payload, const std::vector<MessageOption>& opts = {}) = 0;
  virtual std::shared_ptr<client::Request> NewRequest(
      const std::string& service, const std::string& endpoint, AnyValue req,
      const std::vector<RequestOption>& opts = {}) = 0;
  // A copy of the options.
  virtual client::Options Options() const = 0;
  virtual Error Publish(const orvex::Context& ctx, const std::shared_ptr<client::Message>& msg,
                        const std::vector<PublishOption>& opts = {}) = 0;
  virtual Result<std::shared_ptr<client::Stream>> Stream(
      const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
      const std::vector<CallOption>& opts = {}) = 0;
  virtual std::string String() const = 0;
};

// The default Lookup: the call options' Address when not empty; otherwise the routes of the
// call options' Router for the request's service (and Network, when set), sorted by ascending
// Metric. Without a router it fails with router::ErrRouteNotFound(); a router's failure becomes
// an internal-server-error record "service S: ERR" (route not found) or "error getting next S
// node: ERR" (anything else).
Result<std::vector<std::string>> LookupRoute(const orvex::Context& ctx,
                                             const std::shared_ptr<Request>& req,
                                             const CallOptions& opts);

// A default client with NewOptions(opts) and its base operations in the slots; hooks are
// applied only by Init.
std::shared_ptr<Client> NewClient(const std::vector<Option>& opts = {});

// The process-wide client: a default client built on first use. Thread-safe.
std::shared_ptr<Client> DefaultClient();
// Replaces the process-wide client (start-up only; safe against concurrent DefaultClient calls).
// A null client restores a fresh default client. Components built earlier keep theirs.
void SetDefaultClient(std::shared_ptr<Client> c);

}  // namespace orvex::client
