// The framework's executor: a pool of threads running submitted tasks.
//
// The pool keeps `core` threads (0 keeps none) and grows when every thread is busy, so a task
// that blocks (a slow handler) never delays the tasks submitted after it. A thread beyond `core`
// ends once it has found no work for the idle timeout; work goes to the thread that became idle
// last, so a steady load keeps using the same few threads and the surplus of a burst still ends
// one idle timeout after the burst. Tasks wait in FIFO order only when the pool is at `max`
// threads.
//
// Submit may be called from any thread, also from a task. The destructor runs the queued tasks
// and waits for every thread to end; it must not run on one of the pool's threads.
// DefaultExecutor() keeps no core threads, so a burst of blocked handlers leaves none behind: every
// thread ends one idle timeout after its last task. It is never destroyed.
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
  // How long a thread beyond the core size waits for work before it ends.
  static constexpr std::chrono::milliseconds kDefaultIdle = std::chrono::seconds(10);

  explicit Executor(size_t core, size_t max = 100000, std::chrono::milliseconds idle = kDefaultIdle);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `task` on an idle thread, a new one, or (at `max` threads) queues it; false once the
  // executor is shutting down.
  bool Submit(std::function<void()> task);
  // Threads alive now.
  size_t threads() const;
  // Threads started since construction (core threads included).
  size_t started() const;
  // Waits until at most `n` threads are alive or `bound` has passed; true in the first case.
  bool WaitForThreadsAtMost(size_t n, std::chrono::milliseconds bound) const;

 private:
  // An idle thread, on its own stack, linked into idle_ while it waits for a task.
  struct Waiter {
    std::condition_variable cv;
    std::function<void()> task;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  void Spawn(std::function<void()> first);  // with mu_ held
  void Work(std::function<void()> task);
  void PushIdle(Waiter* w);  // with mu_ held
  void Unlink(Waiter* w);    // with mu_ held

  const size_t core_;
  const size_t max_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> tasks_;  // only while every one of max_ threads is busy
  Waiter* idle_top_ = nullptr;  // the most recently idle thread; `next` goes to older ones
  size_t live_ = 0;
  size_t started_ = 0;
  bool stopping_ = false;
};

// The process's executor for framework work (handlers, per-message tasks).
Executor& DefaultExecutor();

}  // namespace orvex
