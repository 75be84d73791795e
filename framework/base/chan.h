// Chan<T>: a hand-off queue between threads.
//
// With capacity 0 (the default) it is unbuffered: Send returns only once a receiver has taken
// the value. With capacity n, Send waits only while n values are queued. All operations may be
// called from any number of threads. Close wakes every waiter: Send on a closed channel returns
// false, Recv drains what is queued and then returns nullopt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/base/deadline.h"

namespace orvex {

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (buffered) or taken (unbuffered). False when closed.
  bool Send(T value) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || items_.size() < Room(); });
    if (closed_) return false;
    items_.push_back(std::move(value));
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    if (capacity_ == 0) cv_.wait(lk, [&] { return closed_ || received_ >= mine; });
    return received_ >= mine || capacity_ > 0;
  }

  // Queues the value only when that needs no waiting: room in the buffer, or (unbuffered) a
  // receiver already waiting. False otherwise, or when closed.
  bool TrySend(T value) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= capacity_) {
      return false;
    }
    items_.push_back(std::move(value));
    ++sent_;
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() { return RecvUntil(Clock::time_point::max()); }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return PopLocked();
  }

  // As Recv, but gives up at `deadline` (nullopt).
  std::optional<T> RecvUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_until(lk, deadline, ready);
    }
    --waiting_receivers_;
    return PopLocked();
  }
  // As RecvUntil, `d` from now; a duration past the clock's end waits without a limit.
  std::optional<T> RecvFor(Clock::duration d) { return RecvUntil(DeadlineAfter(d)); }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace orvex
