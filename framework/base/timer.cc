/*
 * Runs callbacks at their set times, one after another, on a background thread started on first
 * use. Schedule and Cancel edit two maps under one mutex: Run takes entries from the front of the
 * time-ordered one, and Cancel finds an entry's time by id in the other. Both maps must change
 * together.
 */
#include "framework/base/internal/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace orvex::detail {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Run(); }) {}
  ~TimerThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Schedule(TimerQueue::Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Ids start at 1 and break ties in the key: equal times run in scheduling order.
    uint64_t id = ++next_id_;
    auto it = by_time_.emplace(std::make_pair(when, id), std::move(fn)).first;
    by_id_.emplace(id, it->first.first);
    if (it == by_time_.begin()) cv_.notify_all();
    return id;
  }

  void Cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(id);
    // Already taken to run, or cancelled before; a callback in progress is not waited for.
    if (it == by_id_.end()) return;
    by_time_.erase(std::make_pair(it->second, id));
    by_id_.erase(it);
  }

 private:
  using Key = std::pair<TimerQueue::Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (by_time_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = by_time_.begin();
      // A copy: Cancel may erase the entry while this thread waits.
      const TimerQueue::Clock::time_point when = first->first.first;
      if (when > TimerQueue::Clock::now()) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      by_id_.erase(first->first.second);
      by_time_.erase(first);
      // Unlocked so that the callback can itself call Schedule or Cancel.
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> by_time_;
  std::map<uint64_t, TimerQueue::Clock::time_point> by_id_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  // Declared last: Run uses the other members as soon as the thread starts.
  std::thread thread_;
};

TimerThread& Instance() {
  static TimerThread t;
  return t;
}

}  // namespace

uint64_t TimerQueue::Schedule(Clock::time_point when, std::function<void()> fn) {
  return Instance().Schedule(when, std::move(fn));
}

void TimerQueue::Cancel(uint64_t id) { Instance().Cancel(id); }

void TimerQueue::Start() { (void)Instance(); }

}  // namespace orvex::detail
