#include "framework/sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvex::sync {

void PlatformWaitGroup::Add(int64_t n) {
  {
    std::lock_guard lk(mu_);
    const int64_t next = count_ + n;
    if (next < 0) {
      std::fputs("orvex::sync: negative WaitGroup counter (more Done than Add)\n", stderr);
      std::abort();
    }
    count_ = next;
    if (count_ == 0) ++zero_epoch_;
  }
  // AwaitCount watches every change, Wait only the zeros.
  cv_.notify_all();
}

void PlatformWaitGroup::Wait() {
  std::unique_lock lk(mu_);
  if (count_ == 0) return;
  const uint64_t epoch = zero_epoch_;
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return zero_epoch_ != epoch; });
  --waiting_;
}

int64_t PlatformWaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

size_t PlatformWaitGroup::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void PlatformWaitGroup::AwaitCount(int64_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == n; });
}

void PlatformWaitGroup::AwaitWaiting(size_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return waiting_ >= n; });
}

WaitGroup::WaitGroup(std::shared_ptr<PlatformWaitGroup> wg)
    : wg_(wg ? std::move(wg) : std::make_shared<PlatformWaitGroup>()) {}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  c_ += n;
  wg_->Add(n);
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const { wg_->Wait(); }

int64_t WaitGroup::Waiters() const {
  std::lock_guard lk(mu_);
  return c_;
}

void WaitGroup::WaitContext(const orvex::Context& ctx) {
  // One signal for both events: the waiting thread's completion and the end of the context.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool completed = false;
    bool ctx_done = false;
  };
  auto signal = std::make_shared<Signal>();

  std::thread waiter([wg = wg_, signal] {
    wg->Wait();
    {
      std::lock_guard lk(signal->mu);
      signal->completed = true;
    }
    signal->cv.notify_all();
  });

  // Runs at once when the context has already ended; never for Background().
  DoneRegistration reg = ctx.OnDone([signal] {
    {
      std::lock_guard lk(signal->mu);
      signal->ctx_done = true;
    }
    signal->cv.notify_all();
  });

  bool completed;
  {
    std::unique_lock lk(signal->mu);
    signal->cv.wait(lk, [&] { return signal->completed || signal->ctx_done; });
    completed = signal->completed;
  }
  reg.Release();

  if (!completed) {
    // Take this wrapper's work out of the platform counter so the waiting thread (and every
    // other waiter) is released, then put it back: the work is still outstanding.
    std::lock_guard lk(mu_);
    wg_->Add(-c_);
    {
      std::unique_lock slk(signal->mu);
      signal->cv.wait(slk, [&] { return signal->completed; });
    }
    wg_->Add(c_);
  }
  waiter.join();
}

std::shared_ptr<WaitGroup> WrapWaitGroup(std::shared_ptr<PlatformWaitGroup> wg) {
  return std::make_shared<WaitGroup>(std::move(wg));
}

}  // namespace orvex::sync
