// What the module's long-lived stream reactors (health Watch, reflection) share: a stream that
// its owning service can end, kept alive until the library's OnDone, and a stream refused at once.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <utility>

namespace orvex::grpcserver {

// A stream refused with `st` at once; the library's reactor pattern: it frees itself when done.
template <typename Reactor>
class RefusedStream final : public Reactor {
 public:
  explicit RefusedStream(::grpc::Status st) { this->Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

// The base of a stream reactor `Derived` (a ServerWriteReactor or ServerBidiReactor) that belongs
// to a service `Owner`. Derived decides in its Step what to do next, under mu_, and makes the
// library calls after releasing it (the library may run a reaction inline in the calling thread);
// every reaction here records what happened and calls Step. The library needs the reactor until
// OnDone; self_ keeps it until then, and the owner's snapshots (shared_from_this) while they call
// it. OnDone tells the owner (Owner::Remove). mu_ is taken before the owner's lock when both are
// held.
template <typename Derived, typename Reactor, typename Owner>
class OwnedStream : public Reactor, public std::enable_shared_from_this<Derived> {
 public:
  OwnedStream(Owner* owner, bool end) : owner_(owner), end_(end) {}

  void Start(std::shared_ptr<Derived> self) {
    self_ = std::move(self);
    Step();
  }
  // Finish once what is in flight has gone out.
  void End() {
    {
      std::lock_guard lk(mu_);
      end_ = true;
    }
    Step();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (!ok) broken_ = true;  // no later write can succeed
    }
    Step();
  }
  void OnCancel() override {
    {
      std::lock_guard lk(mu_);
      broken_ = true;
    }
    Step();
  }
  void OnDone() override {
    owner_->Remove(static_cast<Derived*>(this));
    std::shared_ptr<Derived> self = std::move(self_);  // may free this when it goes
  }

 protected:
  void Step() { static_cast<Derived*>(this)->Next(); }

  Owner* const owner_;
  std::mutex mu_;
  bool end_;
  bool broken_ = false;
  bool writing_ = false;
  bool finished_ = false;

 private:
  std::shared_ptr<Derived> self_;
};

}  // namespace orvex::grpcserver
