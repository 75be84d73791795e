#include "framework/sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>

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
  // Waits on the platform group itself, woken by the context's end too: no helper thread, so a
  // stop still waits when the system allows no new thread.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Runs at once when the context has already ended; never for Background().
  DoneRegistration reg = ctx.OnDone([ended, wg = wg_] {
    ended->store(true);
    wg->Notify();
  });
  const bool completed = wg_->WaitUnless([&] { return ended->load(); });
  reg.Release();

  if (!completed) {
    // Take this wrapper's work out of the platform counter so that every other waiter is
    // released (once work that other code counted directly is done too), then put it back: the
    // work is still outstanding.
    std::lock_guard lk(mu_);
    wg_->Add(-c_);
    wg_->Wait();
    wg_->Add(c_);
  }
}

std::shared_ptr<WaitGroup> WrapWaitGroup(std::shared_ptr<PlatformWaitGroup> wg) {
  return std::make_shared<WaitGroup>(std::move(wg));
}

}  // namespace orvex::sync
