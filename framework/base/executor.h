// The framework's executor: a pool of threads running submitted tasks in FIFO order.
//
// The pool keeps `core` threads and grows when every thread is busy, so a task that blocks (a
// slow handler) never delays the tasks queued behind it; threads beyond `core` end after being
// idle for a while. Submit may be called from any thread, also from a task. The destructor runs
// the queued tasks and waits for every thread to end. DefaultExecutor() has ProcessorCount()
// core threads and is never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvex {

class Executor {
 public:
  explicit Executor(size_t core, size_t max = 100000,
                    std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; false once the executor is shutting down.
  bool Submit(std::function<void()> task);
  // Threads alive now.
  size_t threads() const;

 private:
  void Spawn();  // with mu_ held
  void Work();

  const size_t core_;
  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's executor for framework work (handlers, per-message tasks).
Executor& DefaultExecutor();

}  // namespace orvex
