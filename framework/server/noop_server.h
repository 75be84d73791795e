// The default server ("noop"): the Server the framework uses when no real server is configured.
// It serves no traffic but runs the rest of the server lifecycle: it keeps handlers and
// subscribers, subscribes its subscribers at the broker when started, registers in the registry,
// re-registers on a timer and deregisters when stopped.
//
// Threads: Start, Stop, Handle, Subscribe, Register, Deregister and the accessors may be called
// from any thread. Init and Options take no lock: call Init before Start and before other threads
// use the server. Do not Start the same server from two threads at once. Concurrent Stop calls all
// return once the one stop sequence has answered. The destructor stops a started server and waits
// for its loop thread.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/read_locker.h"
#include "framework/server/server.h"

namespace orvex::server {

class NoopServer final : public Server {
 public:
  explicit NoopServer(const std::vector<Option>& opts = {});
  ~NoopServer() override;
  NoopServer(const NoopServer&) = delete;
  NoopServer& operator=(const NoopServer&) = delete;

  // Keeps `h` as the last handler; it is neither served nor advertised. Never fails.
  orvex::Error Handle(std::shared_ptr<server::Handler> h) override;
  // Applies the options in order, without the lock. Always succeeds.
  orvex::Error Init(const std::vector<Option>& opts = {}) override;
  std::string Name() const override;
  std::shared_ptr<server::Handler> NewHandler(std::any handler,
                                              const std::vector<HandlerOption>& opts = {}) override;
  std::shared_ptr<server::Subscriber> NewSubscriber(
      const std::string& topic, std::any subscriber,
      const std::vector<SubscriberOption>& opts = {}) override;
  // A copy, without the lock.
  server::Options Options() const override;
  orvex::Error Start() override;
  orvex::Error Stop() override;
  std::string String() const override { return "noop"; }
  // Validates and adds; a subscriber added after Start is advertised but receives nothing.
  orvex::Error Subscribe(std::shared_ptr<server::Subscriber> s) override;

  orvex::Error Register();
  orvex::Error Deregister();

  // The last handler given to Handle, or null.
  std::shared_ptr<server::Handler> LastHandler() const;

  // The lock that guards the server's state.
  void Lock();
  void Unlock();
  void RLock();
  void RUnlock();
  bool TryLock();
  bool TryRLock();
  // The read half as a lockable, for std::lock_guard and the like; this record must outlive it.
  orvex::ReadLocker RLocker();

 private:
  struct Run;
  struct State;  // the server's state, in noop_server.cc

  orvex::Error SubscribeAll(const server::Options& config);
  // The broker handler for one subscriber. It holds only the subscriber and the options copy, so
  // a broker may keep it after the server is gone. An exception while it prepares a delivery, or
  // in a subscriber handler, is logged once ("panic recovered: WHAT") and becomes the record
  // errors::InternalServerError(Name + ".subscriber", "panic recovered: WHAT"): the delivery's
  // error, or that handler's error within "subscriber error: ...".
  static broker::Handler DeliveryHandler(std::shared_ptr<const Subscriber> sub,
                                         std::shared_ptr<const server::Options> config);
  void Loop(std::shared_ptr<const server::Options> config);

  std::unique_ptr<State> s_;
};

}  // namespace orvex::server
