// Counting in-flight work: a plain wait group and the framework's WaitGroup around it.
//
// Servers call Add(1) before and Done() after each unit of work and wait for the count to
// reach zero when they stop. All operations of both types may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/base/context.h"

namespace orvex::sync {

// A counter that threads can block on until it reaches zero; share it with std::shared_ptr.
// Driving the counter below zero is a programming error: the process aborts with a message.
class PlatformWaitGroup {
 public:
  PlatformWaitGroup() = default;
  PlatformWaitGroup(const PlatformWaitGroup&) = delete;
  PlatformWaitGroup& operator=(const PlatformWaitGroup&) = delete;

  void Add(int64_t n);
  void Done() { Add(-1); }
  // Blocks until the counter is zero. Every thread blocked here when the counter reaches zero
  // is released, even when the counter rises again before it wakes.
  void Wait();
  // As Wait, but also returns (false) once `stop()` holds, which is checked under the group's
  // lock whenever Notify is called; true when the counter reached zero.
  template <typename Stop>
  bool WaitUnless(Stop&& stop) {
    std::unique_lock lk(mu_);
    if (count_ == 0) return true;
    const uint64_t epoch = zero_epoch_;
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return zero_epoch_ != epoch || stop(); });
    --waiting_;
    return zero_epoch_ != epoch;
  }
  // Wakes WaitUnless to look at its condition again.
  void Notify() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  // The current counter and the number of threads blocked in Wait, for diagnostics and tests.
  int64_t Count() const;
  size_t Waiting() const;
  // Block until the counter equals n, or until at least n threads are blocked in Wait.
  void AwaitCount(int64_t n) const;
  void AwaitWaiting(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
  uint64_t zero_epoch_ = 0;  // bumped each time the counter reaches zero
  size_t waiting_ = 0;
};

// The framework's counter of in-flight work: a platform wait group (possibly shared with other
// code) plus this wrapper's own count, so that the count can be reported and a wait can be
// abandoned when a context ends without corrupting the counter.
//
// Invariant while no call of this wrapper is in progress: the platform counter equals Waiters()
// plus whatever other code added to the same platform group directly.
class WaitGroup {
 public:
  // Wraps `wg` with an own count of 0, whatever count `wg` already has. A null `wg` gets a
  // fresh platform group.
  explicit WaitGroup(std::shared_ptr<PlatformWaitGroup> wg);
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n to the own count and to the platform counter, as one step.
  void Add(int64_t n);
  // Add(-1). Every Done must pair with an earlier Add.
  void Done();
  // Blocks until the platform counter is zero (the work of every user of the platform group).
  void Wait() const;
  // Blocks until the platform counter is zero or `ctx` ends, whichever comes first, without
  // saying which. When the context ends first, the outstanding work stays counted: later Done
  // calls bring the counter down as usual and a later Wait still waits for it. The release
  // briefly takes this wrapper's count out of the platform counter, which also wakes other
  // threads blocked in Wait on the same platform group; while that lasts, Add, Done and
  // Waiters of this wrapper block, and if other code counted work on the shared platform group
  // directly, this call still waits for that work.
  void WaitContext(const orvex::Context& ctx);
  // This wrapper's own count: outstanding units of work, not the number of blocked threads.
  int64_t Waiters() const;

  const std::shared_ptr<PlatformWaitGroup>& Platform() const { return wg_; }

 private:
  const std::shared_ptr<PlatformWaitGroup> wg_;
  int64_t c_ = 0;
  mutable std::mutex mu_;
};

// A new WaitGroup around `wg` (a fresh platform group when null).
std::shared_ptr<WaitGroup> WrapWaitGroup(std::shared_ptr<PlatformWaitGroup> wg);

}  // namespace orvex::sync
