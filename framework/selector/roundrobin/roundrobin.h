// The round-robin selector: picks addresses in turn, passing over those that failed recently.
//
//   auto s = orvex::selector::roundrobin::NewSelector();
//   auto next = s->Select({"10.0.0.1:80", "10.0.0.2:80"}).value();
//   std::string addr = next();          // 10.0.0.1:80, then 10.0.0.2:80, ...
//   s->Record(addr, err);               // a failure keeps addr out of turn for the penalty
//
// The turn is the selector's, shared by every Next it returns, so successive calls spread over
// the addresses. Record with an error marks the address failed for the penalty (default 5 s);
// Record without one, or Reset, clears marks. When every address of a list is marked, Next
// returns the one whose mark is oldest, so it always returns an address.
//
// Thread-safe: Select, Record, Reset and every returned Next may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/selector/selector.h"

namespace orvex::selector::roundrobin {

inline constexpr std::chrono::seconds kDefaultPenalty{5};

class RoundRobin final : public Selector, public std::enable_shared_from_this<RoundRobin> {
 public:
  explicit RoundRobin(std::chrono::nanoseconds penalty = kDefaultPenalty) : penalty_(penalty) {}

  // With an error: `addr` is out of turn until the penalty has passed; without: back in turn.
  Error Record(const std::string& addr, const Error& err) override;
  // Clears every mark.
  Error Reset() override;
  // ErrNoneAvailable for an empty list; otherwise a Next over a copy of the list.
  Result<Next> Select(const std::vector<std::string>& addrs, const std::vector<SelectOption>& opts = {}) override;
  std::string String() const override { return "roundrobin"; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string Pick(const std::vector<std::string>& addrs);

  const std::chrono::nanoseconds penalty_;
  std::atomic<uint64_t> turn_{0};
  std::atomic<size_t> marked_{0};  // marks_.size(), read without the lock on the common path
  std::mutex mu_;
  std::map<std::string, Clock::time_point> marks_;  // address -> when it failed
};

// A round-robin selector with `penalty` as the time a failed address stays out of turn.
std::shared_ptr<Selector> NewSelector(std::chrono::nanoseconds penalty = kDefaultPenalty);

}  // namespace orvex::selector::roundrobin
