#include "framework/base/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <exception>
#include <memory>
#include <thread>

#include "framework/base/runtime.h"
#include "framework/base/stdlog.h"

namespace orvex {
namespace {

// A task that throws must not end the process (an exception leaving a thread terminates it).
void RunGuarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    stdlog::Printf("orvex executor: a task threw an exception: {}", e.what());
  } catch (...) {
    stdlog::Print("orvex executor: a task threw an exception of a type not derived from std::exception");
  }
  task = nullptr;  // the task's captures end on this thread, outside the lock
}

}  // namespace

Executor::Executor(size_t core, size_t max, std::chrono::milliseconds idle)
    : core_(core), max_(std::max<size_t>({max, core, 1})), idle_timeout_(idle) {
  std::unique_lock lk(mu_);
  // Core threads that cannot start now are started on demand later.
  for (size_t i = 0; i < core_; ++i) {
    if (!Spawn(lk, nullptr)) break;
  }
}

Executor::~Executor() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  for (Waiter* w = idle_top_; w != nullptr; w = w->next) w->cv.notify_one();
  ended_.wait(lk, [this] { return live_ == 0; });
}

bool Executor::Spawn(std::unique_lock<std::mutex>& lk, std::function<void()>* first) {
  auto task = std::make_unique<std::function<void()>>();
  if (first) *task = std::move(*first);
  // The slot is taken before the lock is released, so concurrent callers never start more than
  // max_ threads; thread creation (milliseconds under memory pressure) then holds no caller of
  // the executor up.
  ++live_;
  lk.unlock();
  bool started = true;
  try {
    // A plain pointer: std::thread keeps its arguments in a state that a failed start destroys.
    std::thread(&Executor::Work, this, task.get()).detach();
    task.release();  // the thread owns it now
  } catch (const std::system_error&) {
    started = false;  // EAGAIN: the system's task limit
  }
  lk.lock();
  if (!started) {
    if (first) *first = std::move(*task);
    --live_;
    ended_.notify_all();
    return false;
  }
  ++started_;
  return true;
}

void Executor::PushIdle(Waiter* w) {
  w->prev = nullptr;
  w->next = idle_top_;
  if (idle_top_ != nullptr) idle_top_->prev = w;
  idle_top_ = w;
}

void Executor::Unlink(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    idle_top_ = w->next;
  }
  if (w->next != nullptr) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
}

bool Executor::GiveToIdle(std::function<void()>& task) {
  Waiter* w = idle_top_;
  if (w == nullptr) return false;
  Unlink(w);
  w->task = std::move(task);
  w->cv.notify_one();
  return true;
}

bool Executor::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (GiveToIdle(task) || (live_ < max_ && Spawn(lk, &task))) return true;
  if (live_ == 0) return false;  // no thread runs, and none can start
  tasks_.push_back(std::move(task));  // a running thread takes it when it is done
  return true;
}

bool Executor::TryRun(std::function<void()>& task) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  if (GiveToIdle(task) || (live_ < max_ && Spawn(lk, &task))) return true;
  ++refused_;
  return false;
}

void Executor::SetMaxThreads(size_t max) {
  std::lock_guard lk(mu_);
  max_ = std::max<size_t>({max, core_, 1});
}

size_t Executor::max_threads() const {
  std::lock_guard lk(mu_);
  return max_;
}

size_t Executor::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

size_t Executor::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

size_t Executor::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

bool Executor::WaitForThreadsAtMost(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return ended_.wait_for(lk, bound, [&] { return live_ <= n; });
}

void Executor::Work(std::function<void()>* first) {
  pthread_setname_np(pthread_self(), "orvex-executor");  // 15 characters: the kernel's limit
  std::function<void()> task = std::move(*first);
  std::unique_ptr<std::function<void()>>{first}.reset();
  Waiter self;
  std::unique_lock lk(mu_);
  for (;;) {
    if (!task && !tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (task) {
      lk.unlock();
      RunGuarded(task);
      lk.lock();
      continue;
    }
    if (stopping_) break;
    PushIdle(&self);
    const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
    const bool handed = self.cv.wait_until(lk, deadline, [&] { return self.task || stopping_; });
    if (self.task) {
      task = std::move(self.task);  // Submit has unlinked this thread
      continue;
    }
    Unlink(&self);
    if (!handed && live_ > core_) break;  // no work for the idle timeout, beyond the core size
  }
  --live_;
  ended_.notify_all();
}

Executor& DefaultExecutor() {
  // Never destroyed: process exit must not wait for a task that is still running.
  // No core threads: what a server keeps at rest is decided by its load, not by the processor
  // count, and a steady load still reuses its warm threads (the idle timeout is 10 s).
  static Executor* const e = [] {
    size_t max = runtime::ExecutorBoundFrom(runtime::TaskLimit());
    if (const char* v = std::getenv("ORVEX_EXECUTOR_MAX_THREADS")) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(v, &end, 10);
      if (errno == 0 && end != v && *end == '\0' && n > 0) max = static_cast<size_t>(std::min<unsigned long long>(n, 100000));
    }
    return std::make_unique<Executor>(0, max).release();
  }();
  return *e;
}

}  // namespace orvex
