// The framework's executor: a pool of threads running submitted tasks.
//
// The pool keeps `core` threads (0 keeps none) and grows when every thread is busy, so a task
// that blocks (a slow handler) never delays the tasks submitted after it. A thread beyond `core`
// ends once it has found no work for the idle timeout; work goes to the thread that became idle
// last, so a steady load keeps using the same few threads and the surplus of a burst still ends
// one idle timeout after the burst. Tasks wait in FIFO order only when the pool is at `max`
// threads.
//
// Threads are a resource the system may run out of (a task limit: RLIMIT_NPROC, a cgroup's
// pids.max): the pool never grows past `max` (settable at any time), and a thread that cannot be
// started is weather, not a fault: Submit then queues the task for a running thread, and
// TryRun, for work that may block (a handler), refuses it so the caller can refuse its request.
// Neither throws.
//
// Submit, TryRun and SetMaxThreads may be called from any thread, also from a task. The
// destructor runs the queued tasks and waits for every thread to end; it must not run on one of
// the pool's threads. DefaultExecutor() keeps no core threads, so a burst of blocked handlers
// leaves none behind: every thread ends one idle timeout after its last task. Its bound is
// ORVEX_EXECUTOR_MAX_THREADS when that environment variable holds a positive number at first
// use, else fitted to the process's task limit (runtime::ExecutorBoundFrom). It is never
// destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

  // Runs `task` on an idle thread, a new one, or (at `max` threads, or when no thread can be
  // started) queues it for a running thread; false, dropping the task, once the executor is
  // shutting down or when no thread runs that could take it.
  bool Submit(std::function<void()> task);
  // Runs `task` now on an idle thread or a new one, never queued behind other tasks; false,
  // running nothing (`task` is left as it was), when the executor is shutting down, all of
  // `max` threads are busy, or no thread can be started (counted in refused()).
  [[nodiscard]] bool TryRun(std::function<void()>& task);
  // The bound on threads; at least 1 and at least the core size. Threads beyond a lowered bound
  // end as usual, one idle timeout after their last task.
  void SetMaxThreads(size_t max);
  size_t max_threads() const;
  // Threads alive now.
  size_t threads() const;
  // Threads started since construction (core threads included).
  size_t started() const;
  // TryRun calls refused since construction (shutting down excluded).
  size_t refused() const;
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

  // Starts a thread that runs `*first` (when set) and then takes work; called with `lk` (on mu_)
  // held, which it releases while the thread is created and holds again on return, so the
  // caller must not rely on state read before the call. False when no thread can be started,
  // `*first` left as it was.
  bool Spawn(std::unique_lock<std::mutex>& lk, std::function<void()>* first);
  void Work(std::function<void()>* first);  // owns `first`
  void PushIdle(Waiter* w);  // with mu_ held
  void Unlink(Waiter* w);    // with mu_ held
  // Hands `task` to the thread idle the shortest time (the longer-idle ones keep counting towards
  // their end); false, `task` untouched, when none is idle. With mu_ held.
  bool GiveToIdle(std::function<void()>& task);

  const size_t core_;
  size_t max_;  // under mu_
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> tasks_;  // only while every one of max_ threads is busy
  Waiter* idle_top_ = nullptr;  // the most recently idle thread; `next` goes to older ones
  size_t live_ = 0;
  size_t started_ = 0;
  size_t refused_ = 0;
  bool stopping_ = false;
};

// The process's executor for framework work (handlers, per-message tasks).
Executor& DefaultExecutor();

}  // namespace orvex
