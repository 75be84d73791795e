/*
 * Implements the recording registry on top of one funnel: each interface operation that can fail
 * builds a Call and hands it to Record, which applies the planned failure, updates the stored
 * services and logs the call. Operations with more to do, such as a lookup, go on only if Record
 * returned no error. One mutex guards the options, failure plans, call log and services, and it is
 * released before the OnCall function runs.
 */
#include "framework/register/register_testing.h"

#include <utility>

namespace orvex::registry {

FakeRegister::FakeRegister(std::string kind, const std::vector<Option>& opts)
    : kind_(std::move(kind)), opts_(NewOptions(opts)) {}

void FakeRegister::FailAlways(Op op, orvex::Error err) {
  std::lock_guard lk(mu_);
  // A count of -1 never passes the "remaining > 0" test in Record, so the plan stays until Succeed
  // erases it or another plan for the same op replaces it.
  failures_[op] = Failure{std::move(err), -1};
}

void FakeRegister::FailTimes(Op op, orvex::Error err, int n) {
  std::lock_guard lk(mu_);
  failures_[op] = Failure{std::move(err), n};
}

void FakeRegister::Succeed(Op op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

void FakeRegister::OnCall(std::function<void(const Call&)> fn) {
  std::lock_guard lk(mu_);
  on_call_ = std::move(fn);
}

std::vector<FakeRegister::Call> FakeRegister::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<FakeRegister::Call> FakeRegister::Calls(Op op) const {
  std::lock_guard lk(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

size_t FakeRegister::Count(Op op) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

bool FakeRegister::WaitForCalls(Op op, size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is checked before any waiting, so calls recorded earlier count too. The mutex is
  // released during the wait, which lets Record add calls, and on timeout the predicate's last
  // value is returned.
  return cv_.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.op == op ? 1 : 0;
    return count >= n;
  });
}

std::vector<std::string> FakeRegister::Registered() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // The map is ordered by key, so names come out sorted and not in order of registration.
  for (const auto& [name, svc] : services_) out.push_back(name);
  return out;
}

namespace {
FakeRegister::Call NewCall(FakeRegister::Op op, const orvex::Context& ctx, std::string name = {},
                           const Service* svc = nullptr) {
  FakeRegister::Call c;
  c.op = op;
  c.ctx = ctx;
  c.name = std::move(name);
  // The Service is copied, but its Endpoints and Nodes are shared pointers, so the copy still
  // points at the caller's endpoint and node objects.
  if (svc != nullptr) c.service = std::make_shared<Service>(*svc);
  return c;
}
}  // namespace

orvex::Error FakeRegister::Record(Call call) {
  std::function<void(const Call&)> on_call;
  {
    std::lock_guard lk(mu_);
    if (auto it = failures_.find(call.op); it != failures_.end()) {
      call.result = it->second.err;
      // The error was copied out first because erasing destroys the plan. With a count of 2, the
      // first call leaves 1, the second reaches 0 and removes the plan, and the third finds none.
      if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
    }
    // A call that is set to fail leaves the stored services as they were.
    if (!call.result) {
      if (call.op == Op::kRegister) {
        // Services are keyed by name alone, so registering a name again replaces the earlier
        // record even if the version differs.
        services_[call.name] = call.service;
      } else if (call.op == Op::kDeregister) {
        services_.erase(call.name);
      }
    }
    calls_.push_back(call);
    // Copied under the lock and run after it is released, so the function may block or call back
    // into this object without deadlocking on mu_.
    on_call = on_call_;
  }
  // Waiters are woken before the function runs, so WaitForCalls can return while that function
  // still holds the caller.
  cv_.notify_all();
  if (on_call) on_call(call);
  return call.result;
}

orvex::Error FakeRegister::Connect(const orvex::Context& ctx) {
  return Record(NewCall(Op::kConnect, ctx));
}

orvex::Error FakeRegister::Disconnect(const orvex::Context& ctx) {
  return Record(NewCall(Op::kDisconnect, ctx));
}

orvex::Error FakeRegister::Init(const std::vector<Option>& opts) {
  orvex::Error err = Record(NewCall(Op::kInit, orvex::Context()));
  if (err) return err;
  // Record has released the mutex by now, so it can be taken again. The options run under it and
  // must not call back into this registry.
  std::lock_guard lk(mu_);
  for (const auto& opt : opts) {
    if (opt) opt(opts_);
  }
  return {};
}

orvex::Error FakeRegister::RegisterService(const orvex::Context& ctx, const Service& svc,
                                           const std::vector<RegisterOption>& opts) {
  Call c = NewCall(Op::kRegister, ctx, svc.Name, &svc);
  c.register_opts = NewRegisterOptions(opts);
  return Record(std::move(c));
}

orvex::Error FakeRegister::Deregister(const orvex::Context& ctx, const Service& svc,
                                      const std::vector<DeregisterOption>& opts) {
  Call c = NewCall(Op::kDeregister, ctx, svc.Name, &svc);
  c.deregister_opts = NewDeregisterOptions(opts);
  return Record(std::move(c));
}

orvex::Result<Services> FakeRegister::ListServices(const orvex::Context& ctx,
                                                   const std::vector<ListOption>&) {
  if (orvex::Error err = Record(NewCall(Op::kListServices, ctx))) return err;
  std::lock_guard lk(mu_);
  Services out;
  // The stored pointers are handed out, so a change made through a result also changes the stored
  // service.
  for (const auto& [name, svc] : services_) out.push_back(svc);
  return out;
}

orvex::Result<Services> FakeRegister::LookupService(const orvex::Context& ctx,
                                                    const std::string& name,
                                                    const std::vector<LookupOption>&) {
  if (orvex::Error err = Record(NewCall(Op::kLookupService, ctx, name))) {
    return err;
  }
  std::lock_guard lk(mu_);
  Services out;
  // An unknown name gives an empty list and no error.
  if (auto it = services_.find(name); it != services_.end()) out.push_back(it->second);
  return out;
}

std::string FakeRegister::Name() const {
  std::lock_guard lk(mu_);
  return opts_.Name;
}

registry::Options FakeRegister::Options() const {
  std::lock_guard lk(mu_);
  return opts_;
}

orvex::Result<std::shared_ptr<Watcher>> FakeRegister::Watch(const orvex::Context& ctx,
                                                            const std::vector<WatchOption>& opts) {
  if (orvex::Error err = Record(NewCall(Op::kWatch, ctx))) return err;
  // The watch options go only to the watcher; the recorded Call does not hold them.
  return std::shared_ptr<Watcher>(std::make_shared<NoopWatcher>(NewWatchOptions(opts)));
}

}  // namespace orvex::registry
