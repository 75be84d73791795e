// Registration with the registry, shared by every server: the retry schedule of
// DefaultRegisterFunc and DefaultDeregisterFunc, and the Registration helper that runs a
// server's Register, Deregister, registration at start and registration cycle over the state
// the server owns.
//
// A server embeds the state it shares with registration (RegistrationState) and one
// Registration over it, built with the Dialect of its kind, and forwards to it:
//
//   class MyServer : public server::Server {
//     ...
//     server::RegistrationState shared_;  // its lock guards the server's own state too
//     server::Registration reg_{*this, shared_, server::Dialect::Grpc()};
//   };
//   Error MyServer::Register() { return reg_.Register(); }
//
// State that registration reads or changes is a field of RegistrationState, so new shared state
// is one field there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/server/server.h"

namespace orvex::server {

// The sleep after the k-th failed attempt (k from 1): the integer part of k^e times 100 ms for
// k = 1 to 13 (100 ms, 600 ms, 1.9 s, 4.3 s, ... 106.6 s), 120 s from k = 14 on.
std::chrono::nanoseconds RetryDelay(int64_t k);

// How the retrying functions sleep. It really sleeps on the calling thread (nothing interrupts
// it, a cancelled context does not shorten it). Replaceable like the other package-level values:
// tests install a recorder before building servers.
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
void RealSleep(std::chrono::nanoseconds d);
inline SleepFunc RetrySleep = RealSleep;

// RegisterWithRetries and DeregisterWithRetries (server.h), the values of DefaultRegisterFunc and
// DefaultDeregisterFunc: call the registry of `opts` with RegisterTTL and RegisterDomain
// (Namespace), respectively DeregisterDomain (Namespace), and the options' Context; on a failure
// sleep RetryDelay(k) and try again, 1 + RegisterAttempts (DeregisterAttempts) times in all. The
// sleep after the last failed attempt happens too, before its error is returned. A negative
// attempt count still makes one attempt.

// Where the two servers' registration differs.
struct Dialect {
  // Written to the node's metadata under "protocol" and "transport".
  std::string protocol;
  // Keep the first registered record (the state's `record`) and re-register it unchanged until
  // deregistered.
  bool cache_record = false;
  // Unsubscribe each subscription with its subscriber's own Context when set (else the one
  // chosen for the previous subscriber, starting with the options' Context); otherwise always
  // with the options' Context.
  bool unsubscribe_with_subscriber_context = false;
  // Log texts (fmt syntax); "name, id" take the options' Name and Id.
  std::string registering;           // registry kind, node id
  std::string deregistering;         // node id
  std::string unsubscribing;         // topic
  std::string start_check_error;     // name, id; with the error
  std::string start_register_error;  // with the error
  std::string tick_check_error_registered;  // name, id; with the error
  std::string tick_deregister_error;        // name, id; with the error
  std::string tick_check_error;             // name, id; with the error
  std::string tick_register_error;          // name, id; with the error
  // At loop end: with `stop_deregister_error_inline` the error is formatted into the one text
  // ("{}"), otherwise the text and the error are logged as two values.
  std::string stop_deregister_error;
  bool stop_deregister_error_inline = false;

  // The default server's: lower-case texts, "noop", a fresh record every time, subscriber
  // contexts for unsubscribing.
  static const Dialect& Default();
  // The gRPC server's: texts beginning with upper case, "grpc", a cached record, the options'
  // context for unsubscribing.
  static const Dialect& Grpc();
};

// The end of every server's stop sequence: logs "broker [KIND] Disconnected from ADDRESS" and
// disconnects the options' broker (connected or not), logging a failure at error level.
void DisconnectBroker(const Options& opts);

// The state a server shares with its Registration. `mu` guards the rest; the server reads and
// writes them only under it.
struct RegistrationState {
  mutable std::shared_mutex mu;
  Options opts;
  HandlerMap handlers;
  SubscriberMap subscribers;
  bool registered = false;
  // The cached record, for dialects that cache one.
  std::shared_ptr<registry::Service> record;
};

// Runs the registration steps of one server over the state it shares.
//
// Thread rules: the server and its state must outlive the Registration. The operations here take
// the state's `mu` themselves: never call them while holding it. Register, Deregister, AtStart,
// Cycle and AtStop may run on any thread (the server's start task and loop task); they never
// hold `mu` while the registry is called, except that Deregister holds the write lock from
// clearing the flag until every unsubscribe task has finished. The server is used only for
// NewRegisterService (its Options() and String()), outside the lock.
class Registration {
 public:
  Registration(const Server& server, RegistrationState& state, Dialect dialect);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Registers the server: the cached record when there is one (nothing else happens); otherwise
  // a fresh NewRegisterService record with the endpoints of the handlers (by ascending name) and
  // then of the subscribers (by descending topic), "protocol" and "transport" set on its node.
  // Logs the registering text when not yet registered. On success sets the flag (and caches the
  // record). Errors of NewRegisterService and DefaultRegisterFunc are returned unchanged.
  orvex::Error Register() const;

  // Deregisters through DefaultDeregisterFunc. On success clears the cached record and, when the
  // server was registered, clears the flag and drops every broker subscription (each on its own
  // thread, all waited for under the write lock; their errors are only logged). A failure leaves
  // flag, record and subscriptions as they were.
  orvex::Error Deregister() const;

  // Registration at start: asks opts.RegisterCheck with opts.Context, then Register; failures
  // are logged with opts.Logger, never returned.
  void AtStart(const Options& opts) const;

  // One tick of the registration loop, with the check, context and logger of `opts` (the
  // default server passes the copy taken at start, the gRPC server its current options): a
  // failed check deregisters a registered server and then registers again, and skips the tick
  // for one that is not registered. Failures are logged only.
  void Cycle(const Options& opts) const;

  // The loop's end: Deregister once, logging a failure with the loop-end text; then drops the
  // subscriptions that Deregister kept (server not registered, or deregistration failed).
  void AtStop(const Options& opts) const;

  // The flag, read under the read lock.
  bool Registered() const;

  const Dialect& dialect() const { return dialect_; }

 private:
  Options CopyOptions() const;
  void DropSubscriptions(const Options& opts) const;  // with the write lock held

  const Server& server_;
  RegistrationState& s_;
  const Dialect dialect_;
};

}  // namespace orvex::server
