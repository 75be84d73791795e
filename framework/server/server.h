// The server contract: the Server interface and what a server carries (handlers, subscribers,
// requests, broker messages, streams), the function types that wrap handler and subscriber
// calls, the options record with its defaults and option functions, and NewRegisterService,
// which turns a server's options into the record written to the registry.
//
//   auto srv = orvex::server::NewServer({orvex::server::Name("greeter")});
//   srv->Start();   // registers, subscribes, keeps the registration fresh
//   srv->Stop();    // deregisters
//
// Threads: option functions and NewOptions work on a record the caller owns. Each server states
// which of its operations may run concurrently (the default server: noop_server.h). The
// package-level values below are plain variables: replace them during start-up only, before any
// server is built and before other threads run; afterwards they are only read.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/broker/broker.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/network/transport/transport.h"
#include "framework/options/hooks.h"
#include "framework/register/register.h"
#include "framework/sync/sync.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::server {

class Server;
class Handler;
class Subscriber;
class Request;
class Message;
class Stream;
struct Options;
struct HandlerOptions;
struct SubscriberOptions;

using Option = std::function<void(Options&)>;
using HandlerOption = std::function<void(HandlerOptions&)>;
using SubscriberOption = std::function<void(SubscriberOptions&)>;

// The function that runs one RPC handler: (context, request, response to fill) -> error. The
// response is the caller's object, referenced, not owned.
using FuncHandler = std::function<orvex::Error(const orvex::Context&, const std::shared_ptr<Request>&,
                                               codec::AnyRef)>;
// The function that runs one broker subscriber handler.
using FuncSubHandler =
    std::function<orvex::Error(const orvex::Context&, const std::shared_ptr<Message>&)>;
// The hooks servers take from Options::Hooks: every entry of exactly this type wraps the function
// built so far, in list order (the last listed runs outermost).
using HookHandler = std::function<FuncHandler(FuncHandler)>;
using HookSubHandler = std::function<FuncSubHandler(FuncSubHandler)>;

// How one served call ended, as the caller saw it.
struct CallEnd {
  std::string_view method;              // the call's path, cut to a bounded length (the caller's text)
  int code = 0;                         // the status code the caller got (gRPC's numbering)
  std::string_view code_name;           // its name, as gRPC spells it ("OK", "NOT_FOUND")
  std::chrono::nanoseconds latency{0};  // from the call's arrival to its end
};
// Called exactly once per served call when its final status is known, whatever ended it (the
// handler, an unknown method, an undecodable request, the caller, a stop), with the handler's
// context when the call got that far, else the server's. Any number of calls may run it at once;
// an exception it throws is logged and dropped.
using FuncCallEnd = std::function<void(const orvex::Context&, const CallEnd&)>;
// Hooks of the end report, applied like HookHandler (the last listed runs outermost); the
// innermost function is empty, so a hook calls the function it wraps only when that is set.
using HookCallEnd = std::function<FuncCallEnd(FuncCallEnd)>;

}  // namespace orvex::server

// The server's hook types: the only entries its Hooks option takes.
template <>
struct orvex::options::HookTraits<orvex::server::HookHandler>
    : orvex::options::HookOfComponent<orvex::server::Options> {};
template <>
struct orvex::options::HookTraits<orvex::server::HookSubHandler>
    : orvex::options::HookOfComponent<orvex::server::Options> {};
template <>
struct orvex::options::HookTraits<orvex::server::HookCallEnd>
    : orvex::options::HookOfComponent<orvex::server::Options> {};

namespace orvex::server {

// The same shapes for the wrapper lists (HdlrWrappers, SubWrappers). They are distinct types, so
// that a wrapper put into Options::Hooks is never taken for a hook (entries must match exactly).
struct HandlerFunc : FuncHandler {
  using FuncHandler::FuncHandler;
};
struct SubscriberFunc : FuncSubHandler {
  using FuncSubHandler::FuncSubHandler;
};
struct HandlerWrapper : std::function<HandlerFunc(HandlerFunc)> {
  using std::function<HandlerFunc(HandlerFunc)>::function;
};
struct SubscriberWrapper : std::function<SubscriberFunc(SubscriberFunc)> {
  using std::function<SubscriberFunc(SubscriberFunc)>::function;
};

// Asked before each registration; an error skips (or withdraws) the registration.
using RegisterCheckFunc = std::function<orvex::Error(const orvex::Context&)>;
// Registers or deregisters a service record with the registry of the options.
using RegisterFunc =
    std::function<orvex::Error(const std::shared_ptr<registry::Service>&, const Options&)>;

using CodecMap = std::map<std::string, std::shared_ptr<codec::Codec>>;

// One incoming RPC. Implemented by a server's request record; valid for the duration of the call
// (hold the shared_ptr to keep it longer).
class Request {
 public:
  virtual ~Request() = default;
  // The decoded request payload, owned by the request.
  virtual codec::AnyRef Body() const = 0;
  virtual std::shared_ptr<codec::Codec> Codec() const = 0;
  virtual std::string ContentType() const = 0;
  // "Service.Method".
  virtual std::string Endpoint() const = 0;
  virtual metadata::Metadata Header() const = 0;
  virtual std::string Method() const = 0;
  // The raw request body.
  virtual orvex::Result<std::string> Read() = 0;
  // The server's name.
  virtual std::string Service() const = 0;
  // True for a streaming call.
  virtual bool Stream() const = 0;
};

// One broker message handed to a subscriber.
class Message {
 public:
  virtual ~Message() = default;
  // The decoded payload, owned by the message.
  virtual codec::AnyRef Body() const = 0;
  virtual std::shared_ptr<codec::Codec> Codec() const = 0;
  virtual std::string ContentType() const = 0;
  virtual metadata::Metadata Header() const = 0;
  virtual std::string Topic() const = 0;
};

// A streaming call. Recv fills the caller's object; Send reads it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual orvex::Error Close() = 0;
  virtual orvex::Context Context() const = 0;
  virtual orvex::Error Error() const = 0;
  virtual orvex::Error Recv(codec::AnyRef msg) = 0;
  virtual orvex::Error RecvMsg(codec::AnyRef msg) = 0;
  virtual std::shared_ptr<server::Request> Request() const = 0;
  virtual orvex::Error Send(codec::AnyConstRef msg) = 0;
  virtual orvex::Error SendMsg(codec::AnyConstRef msg) = 0;
};

struct HandlerOptions {
  orvex::Context Context;
  // Metadata by endpoint name ("Type.Method"), merged into that endpoint when described.
  std::map<std::string, metadata::Metadata> Metadata;
};

struct SubscriberOptions {
  orvex::Context Context;
  // The broker group to join; empty for none.
  std::string Queue;
  bool AutoAck = true;
  bool BodyOnly = false;
  int64_t BatchSize = 0;
  std::chrono::nanoseconds BatchWait{0};
};

// A described handler object (NewHandler). Immutable once built; safe to share between threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const = 0;
  // The handler object itself (a C++ member cannot share its class's name, hence "Object").
  virtual const std::any& Object() const = 0;
  // The object's type name.
  virtual std::string Name() const = 0;
  virtual HandlerOptions Options() const = 0;
};

// A described subscriber (NewSubscriber). Immutable once built; safe to share between threads.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const = 0;
  virtual SubscriberOptions Options() const = 0;
  // The function or object given to NewSubscriber.
  virtual const std::any& Object() const = 0;
  virtual std::string Topic() const = 0;
};

// What a server keeps: handlers by name, and subscribers with the broker subscriptions made for
// them at start (at most one each). Both are guarded by the server's lock.
using HandlerMap = std::map<std::string, std::shared_ptr<Handler>>;
using SubscriberMap =
    std::map<std::shared_ptr<Subscriber>, std::vector<std::shared_ptr<broker::Subscriber>>>;

struct Options {
  // Not applied by the servers of this framework: handler calls are wrapped by the HookHandler
  // entries of Hooks, subscriber calls by the HookSubHandler entries.
  std::vector<HandlerWrapper> HdlrWrappers;
  std::vector<SubscriberWrapper> SubWrappers;
  // Passed to registry, broker and logger calls.
  orvex::Context Context;
  std::shared_ptr<broker::Broker> Broker;
  std::shared_ptr<registry::Register> Register;
  std::shared_ptr<tracer::Tracer> Tracer;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<transport::Transport> Transport;
  // A ready listener to serve on instead of opening one at Address.
  std::shared_ptr<net::Listener> Listener;
  // Counts in-flight requests; waited for at stop. Set by Wait().
  std::shared_ptr<sync::WaitGroup> Wait;
  // When set (and no Listener), listen with TLS.
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  // Copied into the registry node's metadata.
  metadata::Metadata Metadata;
  RegisterCheckFunc RegisterCheck;
  // Codecs by content type.
  CodecMap Codecs;
  std::string Id;
  // Registry domain.
  std::string Namespace;
  std::string Name;
  // "host:port" to listen on.
  std::string Address;
  // The address to publish in the registry; Address when empty.
  std::string Advertise;
  std::string Version;
  // Extra attempts after the first.
  int64_t RegisterAttempts = 0;
  // Period of re-registration; 0 or less: none.
  std::chrono::nanoseconds RegisterInterval{0};
  std::chrono::nanoseconds RegisterTTL{0};
  // Most simultaneous connections; 0 or less: unlimited.
  int64_t MaxConn = 0;
  int64_t DeregisterAttempts = 0;
  options::Hooks Hooks;
  // Carried as configured; no server of this framework reads it.
  std::chrono::nanoseconds MaxWait{0};
  // How long a graceful transport stop may take before it is forced.
  std::chrono::nanoseconds GracefulTimeout{0};
};

// Package-level values read when options are built (see the file comment for when they may be
// replaced).
inline std::string DefaultAddress = "127.0.0.1:0";
inline std::string DefaultName = "server";
inline std::string DefaultVersion = "latest";
inline std::string DefaultNamespace = "voduz";
inline constinit std::chrono::nanoseconds DefaultRegisterInterval = std::chrono::seconds(30);
inline constinit std::chrono::nanoseconds DefaultRegisterTTL = std::chrono::seconds(90);
inline constinit std::chrono::nanoseconds DefaultGracefulTimeout = std::chrono::seconds(5);

// The retrying register and deregister functions (registration.h describes the schedule). Both
// servers call them through these variables.
orvex::Error RegisterWithRetries(const std::shared_ptr<registry::Service>& service,
                                 const Options& opts);
orvex::Error DeregisterWithRetries(const std::shared_ptr<registry::Service>& service,
                                   const Options& opts);
inline RegisterFunc DefaultRegisterFunc = RegisterWithRetries;
inline RegisterFunc DefaultDeregisterFunc = DeregisterWithRetries;
// Always succeeds.
orvex::Error AlwaysRegister(const orvex::Context& ctx);
inline RegisterCheckFunc DefaultRegisterCheck = AlwaysRegister;

// The process-wide codecs by content type: built on first use with one entry,
// "application/octet-stream" -> a new default codec. Thread-safe; DefaultCodecs returns a copy.
CodecMap DefaultCodecs();
// Replaces them (start-up only; safe against concurrent DefaultCodecs calls).
void SetDefaultCodecs(CodecMap codecs);

// Every default filled (the default broker, registry, tracer, logger, meter and transport as they
// are now, a background context, new empty Codecs and Metadata maps, a fresh Id, the Default*
// values above), then each option applied in list order.
Options NewOptions(const std::vector<Option>& opts = {});
// A background context and an empty metadata map, then the options in order.
HandlerOptions NewHandlerOptions(const std::vector<HandlerOption>& opts = {});
// A background context and AutoAck true, then the options in order.
SubscriberOptions NewSubscriberOptions(const std::vector<SubscriberOption>& opts = {});

Option Name(std::string name);
Option Version(std::string version);
Option Address(std::string address);
// The address written into the registry instead of Address (a NAT's or a load balancer's).
Option Advertise(std::string address);
Option Id(std::string id);
Option RegisterTTL(std::chrono::nanoseconds ttl);
Option RegisterInterval(std::chrono::nanoseconds interval);
Option Broker(std::shared_ptr<broker::Broker> b);
Option Logger(std::shared_ptr<logger::Logger> l);
// Stores `c` under `content_type` in the existing Codecs map; a later call for the same content
// type replaces the earlier codec.
Option Codec(std::string content_type, std::shared_ptr<codec::Codec> c);
// Appends server hooks (HookHandler, HookSubHandler, HookCallEnd values) to Hooks, in order; any other entry
// does not compile.
Option Hooks(std::vector<options::HookFor<Options>> hooks);
Option WrapHandler(HandlerWrapper w);
Option WrapSubscriber(SubscriberWrapper w);
// Stores in Wait a framework wait group wrapping `wg`, or a new platform wait group when none is
// given. Each application wraps anew (a wrapper counts only its own work; Wait on any wrapper
// waits for the shared platform count).
Option Wait(std::shared_ptr<sync::PlatformWaitGroup> wg = nullptr);
Option MaxWait(std::chrono::nanoseconds d);

// TLS for the server's listener, from files that are watched for renewal (net::TLSConfig): the
// certificate chain and its key. Keeps a ClientCA or TLSRefreshInterval given before or after.
Option TLS(std::string cert_chain_file, std::string key_file);
// Whether callers show a certificate, verified against the CA bundle in `ca_file`: kRequired
// refuses a caller without one, kRequested verifies one that is shown, kOff asks for none (and
// forgets the CA). Needs TLS to take effect.
enum class ClientAuth { kOff, kRequested, kRequired };
Option ClientCA(std::string ca_file, ClientAuth mode = ClientAuth::kRequired);
// How often the TLS files are read again (whole seconds; at least one).
Option TLSRefreshInterval(std::chrono::seconds interval);
// Replaces the whole TLS configuration (null: plain text).
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg);

// The default server (noop_server.h) with NewOptions(opts).
std::shared_ptr<Server> NewServer(const std::vector<Option>& opts = {});

// The process-wide default server: NewServer() built on first use (taking the other packages'
// defaults as they are at that moment). Thread-safe.
std::shared_ptr<Server> DefaultServer();
// Replaces it (start-up only; safe against concurrent DefaultServer calls). A null server
// restores a fresh default server.
void SetDefaultServer(std::shared_ptr<Server> s);

// The service record for the registry, built from `s.Options()` and `s.String()`: one node with
// ID Name + "-" + Id, the Advertise address (else Address) with its host passed through
// addr::Extract (kept when that fails), and a copy of the Metadata option with "server",
// "broker" and "register" set to the kinds of the server, its broker and its registry. No
// endpoints. Fails with the address-splitting error when the address has no port or is
// malformed. Takes no lock of its own: call it without holding the server's lock.
orvex::Result<std::shared_ptr<registry::Service>> NewRegisterService(const Server& s);

// A server: every server of the framework implements this. Start and Stop say what each call
// does to a started or stopped server; each implementation documents its thread rules.
class Server {
 public:
  virtual ~Server() = default;

  // Adds a handler made by NewHandler.
  virtual orvex::Error Handle(std::shared_ptr<server::Handler> h) = 0;
  // Applies option functions to the server's options (each server states what else it does).
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  // The Name option.
  virtual std::string Name() const = 0;
  // Describes a handler object without adding it.
  virtual std::shared_ptr<server::Handler> NewHandler(
      std::any handler, const std::vector<HandlerOption>& opts = {}) = 0;
  // Describes a subscriber (function or object) without adding it.
  virtual std::shared_ptr<server::Subscriber> NewSubscriber(
      const std::string& topic, std::any subscriber,
      const std::vector<SubscriberOption>& opts = {}) = 0;
  // A copy of the current options.
  virtual server::Options Options() const = 0;
  // Starts serving, registering and subscribing; succeeds and does nothing when started.
  virtual orvex::Error Start() = 0;
  // Stops a started server and returns once its stop sequence has run; succeeds and does nothing
  // when not started.
  virtual orvex::Error Stop() = 0;
  // The server kind: "noop", "grpc".
  virtual std::string String() const = 0;
  // Adds a subscriber made by NewSubscriber.
  virtual orvex::Error Subscribe(std::shared_ptr<server::Subscriber> s) = 0;
};

}  // namespace orvex::server
