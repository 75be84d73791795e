// ReadLocker: the read half of a std::shared_mutex as a Lockable.
//
// Records that embed a reader-writer lock offer RLocker(), so that std::lock_guard,
// std::unique_lock and the like can take their read lock. A ReadLocker refers to the mutex,
// which must outlive it; like the mutex, it may be used from any thread.
#pragma once

#include <shared_mutex>

namespace orvex {

class ReadLocker {
 public:
  explicit ReadLocker(std::shared_mutex* mu) : mu_(mu) {}
  void lock() { mu_->lock_shared(); }
  bool try_lock() { return mu_->try_lock_shared(); }
  void unlock() { mu_->unlock_shared(); }

 private:
  std::shared_mutex* mu_;
};

}  // namespace orvex
