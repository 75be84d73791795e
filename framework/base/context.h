// Context: cancellation, a deadline and typed values, passed to nearly every operation.
//
// A Context is an immutable handle, cheap to copy and safe to use from any thread. A
// default-constructed Context is "absent"; the With* functions treat an absent parent as
// Background(). Cancellation flows from a parent to its children, never the other way.
//
//   auto [ctx, cancel] = orvex::WithTimeout(orvex::Background(), std::chrono::seconds(5));
//   auto reg = ctx.OnDone([&] { call.TryCancel(); });   // runs once when ctx ends
//   ctx.Wait();                                           // blocks until then
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "framework/base/error.h"

namespace orvex {

// The error of a context cancelled by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace detail {
class CancelState;
struct ContextNode;
}  // namespace detail

// Keeps a callback registered with Context::OnDone. Destroying or releasing it unregisters the
// callback; when the callback is running on another thread at that moment, it waits for it.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }

  void Release();

 private:
  friend class Context;
  friend class detail::CancelState;
  DoneRegistration(std::shared_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // The empty root context: never done, no deadline, no values.
  static Context Background();

  bool IsAbsent() const { return node_ == nullptr; }

  // True once the context was cancelled or its deadline passed.
  bool IsDone() const;
  // Canceled() or DeadlineExceeded() once done; no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context is done. Background() never is.
  void Wait() const;
  // Block until done or the time is up; returns IsDone(). A duration that reaches past the
  // clock's end waits as long as Wait() does; a time in the past only looks.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends, on the thread that ends it (the canceller or the
  // deadline timer). If the context is already done, `fn` runs now on the calling thread. The
  // callback must not block for long. Keep the returned registration alive as long as `fn`
  // may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // The value stored under Key by the nearest WithValue<Key>, if it holds a V; else nullptr.
  template <typename Key, typename V>
  const V* Value() const {
    const std::any* a = FindValue(std::type_index(typeid(Key)));
    return a ? std::any_cast<V>(a) : nullptr;
  }
  template <typename Key>
  const std::any* ValueAny() const {
    return FindValue(std::type_index(typeid(Key)));
  }

 private:
  template <typename Key, typename V>
  friend Context WithValue(const Context& parent, V value);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);

  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  static std::pair<Context, std::function<void()>> MakeChild(
      const Context& parent, std::optional<Clock::time_point> deadline);
  static Context WithAny(const Context& parent, std::type_index key, std::any value);
  const std::any* FindValue(std::type_index key) const;
  detail::CancelState* state() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when its cancel function is called or the parent ends. Calling the
// cancel function more than once, or from several threads, is safe.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or earlier, if the parent's deadline is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

// A child carrying `value` under the key type Key (usually a private empty struct).
template <typename Key, typename V>
Context WithValue(const Context& parent, V value) {
  return Context::WithAny(parent, std::type_index(typeid(Key)), std::any(std::move(value)));
}

inline Context Background() { return Context::Background(); }

}  // namespace orvex
