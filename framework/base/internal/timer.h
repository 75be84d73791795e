// A process-wide timer thread for short callbacks at a point in time (context deadlines).
// Schedule and Cancel may be called from any thread; callbacks run on the timer thread, one at
// a time, and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvex::detail {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns an id for Cancel; ids are never 0.
  static uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // Removes a pending callback; a callback already running is not waited for.
  static void Cancel(uint64_t id);
  // Starts the timer thread now rather than at the first Schedule, so that deadlines keep
  // working later under a task limit that lets no thread start. Throws std::system_error when
  // the thread cannot start (Schedule then tries again).
  static void Start();
};

}  // namespace orvex::detail
