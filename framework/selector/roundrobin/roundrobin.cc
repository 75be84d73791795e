/*
 * Hands out addresses by a shared turn counter, passing over those with a fresh failure mark.
 * Record and Reset change the marks under the mutex and publish their count atomically. Pick reads
 * that count first, so it takes the lock only when something is marked.
 */
#include "framework/selector/roundrobin/roundrobin.h"

#include <utility>

namespace orvex::selector::roundrobin {

Error RoundRobin::Record(const std::string& addr, const Error& err) {
  if (!err && marked_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lk(mu_);
  if (err) {
    marks_[addr] = Clock::now();
  } else {
    marks_.erase(addr);
  }
  marked_.store(marks_.size(), std::memory_order_release);
  return {};
}

Error RoundRobin::Reset() {
  std::lock_guard lk(mu_);
  marks_.clear();
  marked_.store(0, std::memory_order_release);
  return {};
}

Result<Next> RoundRobin::Select(const std::vector<std::string>& addrs, const std::vector<SelectOption>&) {
  if (addrs.empty()) return ErrNoneAvailable();
  // The closure keeps the selector alive, which requires the selector to be owned by a shared_ptr.
  return Next([self = shared_from_this(), addrs] { return self->Pick(addrs); });
}

std::string RoundRobin::Pick(const std::vector<std::string>& addrs) {
  const uint64_t start = turn_.fetch_add(1, std::memory_order_relaxed);
  const size_t n = addrs.size();
  if (n == 1 || marked_.load(std::memory_order_acquire) == 0) return addrs[start % n];
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  const std::string* oldest = nullptr;
  Clock::time_point oldest_mark = Clock::time_point::max();
  for (size_t i = 0; i < n; ++i) {
    // With start 4 and three addresses the scan visits indexes 1, 2, 0.
    const std::string& a = addrs[(start + i) % n];
    auto it = marks_.find(a);
    if (it == marks_.end()) return a;
    if (now - it->second >= penalty_) {
      marks_.erase(it);
      marked_.store(marks_.size(), std::memory_order_release);
      return a;
    }
    if (it->second < oldest_mark) {
      oldest_mark = it->second;
      oldest = &a;
    }
  }
  // Not null here: the list is non-empty and each address had a mark earlier than max().
  return *oldest;
}

std::shared_ptr<Selector> NewSelector(std::chrono::nanoseconds penalty) {
  return std::make_shared<RoundRobin>(penalty);
}

}  // namespace orvex::selector::roundrobin
