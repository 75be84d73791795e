// The Kafka broker module's retry back-off: how long a client waits before its next attempt
// after a number of failures. No Kafka broker is built here.
#pragma once

#include <chrono>
#include <functional>

namespace orvex::kafka {

// A back-off: the wait before the next attempt after `failures` failed ones.
using RetryBackoffFn = std::function<std::chrono::nanoseconds(int failures)>;

// The module's back-off, built once on first use and the same for the whole process; callable
// from any thread. A count of 0 or less gives 100ms, above 10 gives 1s; otherwise
// 100ms * 2^(count-1) scaled by a factor drawn uniformly from [0.8, 1.2), truncated to whole
// nanoseconds and at most 1s (count 3: from 320ms up to, not including, 480ms). The draws come
// from one generator seeded from the clock at first use, serialised by a mutex.
const RetryBackoffFn& DefaultRetryBackoffFn();

// The rule above for a given draw `r` in [0, 1) (values outside are clamped into it).
std::chrono::nanoseconds RetryBackoff(int failures, double r);

}  // namespace orvex::kafka
