#include "framework/base/executor.h"

#include <exception>
#include <memory>
#include <thread>

#include "framework/base/runtime.h"
#include "framework/base/stdlog.h"

namespace orvex {

Executor::Executor(size_t core, size_t max, std::chrono::milliseconds idle)
    : core_(core == 0 ? 1 : core), max_(max < core_ ? core_ : max), idle_timeout_(idle) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < core_; ++i) Spawn();
}

Executor::~Executor() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  ended_.wait(lk, [this] { return live_ == 0; });
}

void Executor::Spawn() {
  ++live_;
  std::thread([this] { Work(); }).detach();
}

bool Executor::Submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // Every thread busy with earlier tasks: one more thread, so this task does not wait.
  if (idle_ < tasks_.size() && live_ < max_) {
    Spawn();
  } else {
    cv_.notify_one();
  }
  return true;
}

size_t Executor::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void Executor::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_timeout_, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woke && live_ > core_) break;  // idle beyond the core size: end this thread
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    // A task that throws must not end the process (an exception leaving a thread terminates it).
    try {
      task();
    } catch (const std::exception& e) {
      stdlog::Printf("orvex executor: a task threw an exception: {}", e.what());
    } catch (...) {
      stdlog::Print("orvex executor: a task threw an exception of a type not derived from std::exception");
    }
    task = nullptr;
    lk.lock();
  }
  if (--live_ == 0) ended_.notify_all();
}

Executor& DefaultExecutor() {
  // Never destroyed: process exit must not wait for a task that is still running.
  static Executor* const e = std::make_unique<Executor>(runtime::ProcessorCount()).release();
  return *e;
}

}  // namespace orvex
