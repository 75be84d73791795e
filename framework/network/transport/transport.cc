/*
 * Builds the option sets for transports, listeners and dials, and holds the process-wide
 * transport. Each option function returns a closure that keeps its value; the New functions fill
 * in defaults and then run the closures in order, so the last one to set a field wins.
 */
#include "framework/network/transport/transport.h"
#include "framework/base/default_slot.h"

#include <mutex>
#include <utility>

namespace orvex::transport {

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Logger = logger::DefaultLogger();
  o.Meter = meter::DefaultMeter();
  o.Tracer = tracer::DefaultTracer();
  o.Context = Background();
  for (const auto& fn : opts) {
    // Runs after the defaults are in place, so an option can replace them, even with null. An
    // empty std::function is skipped because calling it would throw.
    if (fn) fn(o);
  }
  return o;
}

ListenOptions NewListenOptions(const std::vector<ListenOption>& opts) {
  ListenOptions o;
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

DialOptions NewDialOptions(const std::vector<DialOption>& opts) {
  DialOptions o;
  // Read on each call, so a changed default applies to option sets built later.
  o.Timeout = DefaultDialTimeout;
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

Option Name(std::string name) {
  // Copies the captured name instead of moving it, so the same Option can be applied again.
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Addrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](Options& o) { o.Addrs = addrs; };
}
Option Timeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.Timeout = timeout; };
}
Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Codec(std::shared_ptr<codec::Codec> c) {
  return [c = std::move(c)](Options& o) { o.Codec = c; };
}
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  return [cfg = std::move(cfg)](Options& o) { o.TLSConfig = cfg; };
}

ListenOption ListenContext(const orvex::Context& ctx) {
  return [ctx](ListenOptions& o) { o.Context = ctx; };
}
ListenOption ListenTLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  return [cfg = std::move(cfg)](ListenOptions& o) { o.TLSConfig = cfg; };
}

DialOption DialContext(const orvex::Context& ctx) {
  return [ctx](DialOptions& o) { o.Context = ctx; };
}
DialOption DialTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DialOptions& o) { o.Timeout = timeout; };
}
DialOption DialStream() {
  return [](DialOptions& o) { o.Stream = true; };
}

namespace {
orvex::DefaultSlot<Transport>& Slot() {
  // A function-local static is built on first use, and its initialisation is thread-safe. The
  // lambda is needed because a pointer to NewTransport would lose its default argument.
  static orvex::DefaultSlot<Transport> slot([]() -> std::shared_ptr<Transport> { return NewTransport(); });
  return slot;
}
}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  return Slot().Get();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  Slot().Set(std::move(t));
}

}  // namespace orvex::transport
