// orvex::Service: the unit an application builds, initialises and runs.
//
//   auto svc = orvex::NewService({orvex::WithContext(ctx), orvex::Server({grpc})});
//   svc->Init();
//   svc->Run();   // starts everything, waits for ctx, stops everything
//
// Lifecycle (each step stops at the first error and returns it; nothing is undone):
//   Init:  option functions; configs (Init + Load, when they have a target record); loggers,
//          registries, brokers, stores (Init with the service's context); servers; clients.
//   Start: BeforeStart hooks; config loads; registries, brokers, stores Connect; servers Start;
//          AfterStart hooks.
//   Stop:  BeforeStop hooks; servers Stop; AfterStop hooks; registries, brokers, stores
//          Disconnect (the connect order, not reversed).
//   Run:   Start, wait for the service's context, Stop.
// A null component in any list fails Init (after its option functions), Start and Stop before
// they touch a component, with "nil server in Servers" and the like (CheckComponents).
//
// Thread-safety: Init runs before the service is shared. Start, Stop and Run may be called from
// any thread, also at the same time (the harness stops from two threads): they copy the options
// under the read lock and call components without a lock, so components must tolerate
// concurrent Stop and Disconnect. Accessors read without the lock; use them after Init.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/base/read_locker.h"
#include "framework/options.h"

namespace orvex {

using Names = std::vector<std::string>;

class Service {
 public:
  virtual ~Service() = default;

  // Component lookup: with exactly one name, the first component of that name (else the first
  // component); with none or several names, the first component.
  virtual std::shared_ptr<auth::Auth> Auth(const Names& names = {}) const = 0;
  virtual std::shared_ptr<broker::Broker> Broker(const Names& names = {}) const = 0;
  virtual std::shared_ptr<client::Client> Client(const Names& names = {}) const = 0;
  virtual std::shared_ptr<config::Config> Config(const Names& names = {}) const = 0;
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual std::shared_ptr<logger::Logger> Logger(const Names& names = {}) const = 0;
  virtual std::shared_ptr<meter::Meter> Meter(const Names& names = {}) const = 0;
  virtual std::string Name() const = 0;
  virtual orvex::Options Options() const = 0;
  virtual std::shared_ptr<registry::Register> Register(const Names& names = {}) const = 0;
  virtual std::shared_ptr<router::Router> Router(const Names& names = {}) const = 0;
  virtual Error Run() = 0;
  virtual std::shared_ptr<server::Server> Server(const Names& names = {}) const = 0;
  // The argument is accepted and not used: every step uses the service's own context.
  virtual Error Stop(const orvex::Context& ctx) = 0;
  virtual std::shared_ptr<store::Store> Store(const Names& names = {}) const = 0;
  // Always "voduz".
  virtual std::string String() const = 0;
  virtual std::shared_ptr<tracer::Tracer> Tracer(const Names& names = {}) const = 0;
};

// The service record behind NewService; exposed for Start and the lock operations.
class ServiceRecord final : public Service {
 public:
  explicit ServiceRecord(orvex::Options opts) : opts_(std::move(opts)) {}

  std::shared_ptr<auth::Auth> Auth(const Names& names = {}) const override;
  std::shared_ptr<broker::Broker> Broker(const Names& names = {}) const override;
  std::shared_ptr<client::Client> Client(const Names& names = {}) const override;
  std::shared_ptr<config::Config> Config(const Names& names = {}) const override;
  Error Init(const std::vector<Option>& opts = {}) override;
  std::shared_ptr<logger::Logger> Logger(const Names& names = {}) const override;
  std::shared_ptr<meter::Meter> Meter(const Names& names = {}) const override;
  std::string Name() const override { return opts_.Name; }
  orvex::Options Options() const override { return opts_; }
  std::shared_ptr<registry::Register> Register(const Names& names = {}) const override;
  std::shared_ptr<router::Router> Router(const Names& names = {}) const override;
  Error Run() override;
  std::shared_ptr<server::Server> Server(const Names& names = {}) const override;
  Error Stop(const orvex::Context& ctx) override;
  std::shared_ptr<store::Store> Store(const Names& names = {}) const override;
  std::string String() const override { return "voduz"; }
  std::shared_ptr<tracer::Tracer> Tracer(const Names& names = {}) const override;

  Error Start();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() const { return mu_.try_lock_shared(); }
  // The read half as a lockable, for std::lock_guard and the like; this record must outlive it.
  orvex::ReadLocker RLocker() const { return orvex::ReadLocker(&mu_); }

 private:
  orvex::Options Snapshot() const;

  mutable std::shared_mutex mu_;
  orvex::Options opts_;
};

std::shared_ptr<Service> NewService(const std::vector<Option>& opts = {});

// The index of the first non-empty element whose Name() equals `name`, else 0.
template <typename T>
size_t getNameIndex(const std::string& name, const std::vector<std::shared_ptr<T>>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] && list[i]->Name() == name) return i;
  }
  return 0;
}

}  // namespace orvex
