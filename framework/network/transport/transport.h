// The transport contract (listeners, dialled clients and sockets that exchange whole messages)
// and the in-process memory transport, the process-wide default.
//
// The memory transport connects a dialler and a listener of the same Transport object through
// unbuffered in-memory hand-offs: a Send returns once the peer has taken the message. It opens no
// network socket.
//
// Concurrency: a Transport, Listener and Socket may be used from any thread. Listen, Dial and
// Accept may run concurrently; Send and Recv on one socket may run concurrently with each other
// and with Close. Init and Options are meant for start-up (Init must not run concurrently with
// Listen or Dial).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::transport {

// A whole message: headers and body bytes.
struct Message {
  metadata::Metadata Header;
  std::string Body;
};

struct Options {
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<tracer::Tracer> Tracer;
  std::shared_ptr<codec::Codec> Codec;
  std::shared_ptr<logger::Logger> Logger;
  // Ends every socket operation of the transport when it ends.
  orvex::Context Context = orvex::Background();
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  std::string Name;
  std::vector<std::string> Addrs;
  // Limit of each Send and Recv; 0 means no limit.
  std::chrono::nanoseconds Timeout{0};
};

struct ListenOptions {
  orvex::Context Context = orvex::Background();
  std::shared_ptr<const net::TLSConfig> TLSConfig;
};

// Package default, a plain variable: change it only during start-up, before options are built.
inline std::chrono::nanoseconds DefaultDialTimeout = std::chrono::seconds(5);

struct DialOptions {
  // Carried for transports that dial over a network; the memory transport does not let them
  // limit the dial or later calls.
  orvex::Context Context = orvex::Background();
  std::chrono::nanoseconds Timeout = DefaultDialTimeout;
  bool Stream = false;
};

using Option = std::function<void(Options&)>;
using ListenOption = std::function<void(ListenOptions&)>;
using DialOption = std::function<void(DialOptions&)>;

// Logger, Meter and Tracer from the process-wide defaults at the time of the call, a background
// context, everything else empty (Timeout 0); then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});
// A background context and no TLS settings; then `opts` in order.
ListenOptions NewListenOptions(const std::vector<ListenOption>& opts = {});
// A background context, DefaultDialTimeout, Stream false; then `opts` in order.
DialOptions NewDialOptions(const std::vector<DialOption>& opts = {});

Option Name(std::string name);
Option Addrs(std::vector<std::string> addrs);
Option Timeout(std::chrono::nanoseconds timeout);
Option Context(const orvex::Context& ctx);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Codec(std::shared_ptr<codec::Codec> c);
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg);

ListenOption ListenContext(const orvex::Context& ctx);
ListenOption ListenTLSConfig(std::shared_ptr<const net::TLSConfig> cfg);

DialOption DialContext(const orvex::Context& ctx);
DialOption DialTimeout(std::chrono::nanoseconds timeout);
DialOption DialStream();

// One end of a connection. Send and Recv block until the peer takes or gives a message, the
// connection or its listener is closed, or the operation's time limit or the transport's
// context ends.
class Socket {
 public:
  virtual ~Socket() = default;
  // Closes the connection for both ends; blocked Send and Recv calls on either end return
  // "connection closed". Always succeeds; closing twice is harmless.
  virtual Error Close() = 0;
  virtual std::string Local() const = 0;
  // Fills `msg` (Header and Body are replaced) with the next message from the peer.
  virtual Error Recv(Message* msg) = 0;
  virtual std::string Remote() const = 0;
  // Hands `msg` to the peer; returns once the peer has taken it.
  virtual Error Send(Message msg) = 0;
};

// The dialling end of a connection.
class Client : public Socket {};

class Listener {
 public:
  virtual ~Listener() = default;
  // Serves dialled connections until the listener is closed, then returns success. Each accepted
  // socket is handed to `fn` on a thread of its own, so `fn` may block and may run concurrently
  // with further accepts.
  virtual Error Accept(std::function<void(std::shared_ptr<Socket>)> fn) = 0;
  virtual std::string Addr() const = 0;
  // Ends Accept; waiting and later dials fail with "connection error", and every socket of the
  // listener fails its Send and Recv with "server connection closed". Always succeeds.
  virtual Error Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects to the listener registered under exactly `addr`; waits until its Accept takes the
  // connection. Fails with "could not dial ADDR" or "connection error".
  virtual Result<std::shared_ptr<Client>> Dial(const orvex::Context& ctx, const std::string& addr,
                                               const std::vector<DialOption>& opts = {}) = 0;
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  // Registers a listener under the address it resolves `addr` to. Fails with the address
  // splitting or extraction error, or "already listening on ADDR".
  virtual Result<std::shared_ptr<Listener>> Listen(const orvex::Context& ctx,
                                                   const std::string& addr,
                                                   const std::vector<ListenOption>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual transport::Options Options() const = 0;
  virtual std::string String() const = 0;
};

// A memory transport with NewOptions(opts) and no listeners. String() is "memory".
//
// Listen (under the transport's write lock): the host is replaced by addr::Extract's choice, a
// port "0" by a random port from 10000 to 29999; the listener is kept under the resulting
// address for the transport's lifetime, also after Close, so each address can be listened on
// once per transport. Dial looks the address text up unchanged and holds the transport's read
// lock while it waits to be accepted, so a Listen on the same transport waits for dials that
// are still waiting.
std::shared_ptr<Transport> NewTransport(const std::vector<Option>& opts = {});

// The process-wide transport: a memory transport built on first use. Thread-safe.
std::shared_ptr<Transport> DefaultTransport();
// Replaces the process-wide transport (start-up only; safe against concurrent
// DefaultTransport calls). A null transport restores a fresh memory transport. Components built
// earlier keep theirs.
void SetDefaultTransport(std::shared_ptr<Transport> t);

}  // namespace orvex::transport
