// A test double for registries: FakeRegister records every call, keeps what is registered so
// that lookups find it, and can be told to fail an operation always or a number of times.
//
//   auto reg = std::make_shared<registry::FakeRegister>();
//   reg->FailTimes(registry::FakeRegister::Op::kRegister, Error::New("down"), 2);
//   ... run the code under test on another thread ...
//   ASSERT_TRUE(reg->WaitForCalls(registry::FakeRegister::Op::kRegister, 3, 10s));
//
// Every member may be called from any thread; calls are recorded in the order they happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/register/register.h"

namespace orvex::registry {

class FakeRegister : public Register {
 public:
  enum class Op {
    kConnect,
    kDeregister,
    kDisconnect,
    kInit,
    kListServices,
    kLookupService,
    kRegister,
    kWatch,
  };

  // One recorded call. For kRegister/kDeregister `service` is a copy of the record given and
  // `name` its name; for kLookupService `name` is the name looked up.
  struct Call {
    Op op = Op::kConnect;
    orvex::Context ctx;
    std::string name;
    std::shared_ptr<Service> service;
    RegisterOptions register_opts;
    DeregisterOptions deregister_opts;
    // The error the call returned.
    orvex::Error result;
  };

  // `kind` is what String() returns.
  explicit FakeRegister(std::string kind = "fake", const std::vector<Option>& opts = {});

  // Every later call of `op` fails with `err` (until Succeed).
  void FailAlways(Op op, orvex::Error err);
  // The next `n` calls of `op` fail with `err`; later ones succeed.
  void FailTimes(Op op, orvex::Error err, int n);
  // Calls of `op` succeed again.
  void Succeed(Op op);
  // Runs `fn` on the calling thread for every call, after it is recorded and before it
  // returns; a test can block there to hold the caller. Set before the code under test runs.
  void OnCall(std::function<void(const Call&)> fn);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Op op) const;
  size_t Count(Op op) const;
  // Blocks until at least `n` calls of `op` were recorded or `timeout` passed; true when reached.
  bool WaitForCalls(Op op, size_t n, std::chrono::nanoseconds timeout) const;
  // The services registered and not deregistered since, by name.
  std::vector<std::string> Registered() const;

  orvex::Error Connect(const orvex::Context& ctx) override;
  orvex::Error Deregister(const orvex::Context& ctx, const Service& svc,
                          const std::vector<DeregisterOption>& opts = {}) override;
  orvex::Error Disconnect(const orvex::Context& ctx) override;
  orvex::Error Init(const std::vector<Option>& opts = {}) override;
  orvex::Result<Services> ListServices(const orvex::Context& ctx,
                                       const std::vector<ListOption>& opts = {}) override;
  orvex::Result<Services> LookupService(const orvex::Context& ctx, const std::string& name,
                                        const std::vector<LookupOption>& opts = {}) override;
  std::string Name() const override;
  registry::Options Options() const override;
  orvex::Error RegisterService(const orvex::Context& ctx, const Service& svc,
                               const std::vector<RegisterOption>& opts = {}) override;
  std::string String() const override { return kind_; }
  orvex::Result<std::shared_ptr<Watcher>> Watch(const orvex::Context& ctx,
                                                const std::vector<WatchOption>& opts = {}) override;

 private:
  struct Failure {
    orvex::Error err;
    int remaining = -1;  // -1: always
  };

  // Records `call` with the error planned for it; returns that error. Runs the OnCall function.
  orvex::Error Record(Call call);

  const std::string kind_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  registry::Options opts_;
  std::map<Op, Failure> failures_;
  std::vector<Call> calls_;
  std::map<std::string, std::shared_ptr<Service>> services_;
  std::function<void(const Call&)> on_call_;
};

}  // namespace orvex::registry
