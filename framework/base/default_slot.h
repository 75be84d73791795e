// DefaultSlot<T>: one process-wide default component, built on first use and replaceable.
//
//   std::shared_ptr<Broker> DefaultBroker() { return Slot().Get(); }
//   void SetDefaultBroker(std::shared_ptr<Broker> b) { Slot().Set(std::move(b)); }
//
// Get and Set may be called from any thread. Setting none restores a fresh default on the next
// Get. `make` runs under the slot's lock, so it must not read this same slot.
#pragma once

#include <memory>
#include <mutex>

namespace orvex {

template <typename T>
class DefaultSlot {
 public:
  using Make = std::shared_ptr<T> (*)();
  explicit DefaultSlot(Make make) : make_(make) {}

  std::shared_ptr<T> Get() {
    std::lock_guard lk(mu_);
    if (!value_) value_ = make_();
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<T> value_;
  const Make make_;
};

}  // namespace orvex
