// The framework's executor: a fixed pool of threads running submitted tasks in FIFO order.
//
// Submit may be called from any thread, also from a task. The destructor finishes the queued
// tasks and joins the threads. DefaultExecutor() is sized by ProcessorCount() and lives for
// the whole process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {

class Executor {
 public:
  explicit Executor(size_t threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; false once the executor is shutting down.
  bool Submit(std::function<void()> task);
  size_t threads() const { return threads_.size(); }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's executor for framework work (handlers, per-message tasks).
Executor& DefaultExecutor();

}  // namespace orvex
