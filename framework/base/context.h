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
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "framework/base/error.h"

namespace orvex {

// The error of a context cancelled by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace detail {
class CancelState;

// One link of a context chain. A value link is a ValueNode<V>, which keeps its value inline, so
// a WithValue costs one allocation whatever the value's size.
struct ContextNode {
  virtual ~ContextNode() = default;
  std::shared_ptr<const ContextNode> parent;
  // The nearest cancellable context's state: this node's own or an ancestor's, kept alive by
  // the parent chain (null when there is none).
  CancelState* cancel = nullptr;
  const std::type_info* key = nullptr;   // of a value link; null otherwise
  const std::type_info* type = nullptr;  // the type of the value it holds
};

template <typename V>
struct ValueNode final : ContextNode {
  explicit ValueNode(V v) : value(std::move(v)) {}
  template <typename... Args>
  explicit ValueNode(std::in_place_t, Args&&... args) : value(std::forward<Args>(args)...) {}
  V value;
};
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

class CancelHandle;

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

  // The value stored under Key by the nearest WithValue<Key>, if it holds a V (exactly that
  // type); else nullptr. The value lives as long as this context or any context derived from it.
  template <typename Key, typename V>
  const V* Value() const {
    const detail::ContextNode* n = FindValue(typeid(Key));
    if (n == nullptr || *n->type != typeid(V)) return nullptr;
    return &static_cast<const detail::ValueNode<V>*>(n)->value;
  }
  // As Value, as a shared pointer that keeps the value alive (with the context that holds it
  // and that context's ancestors); for values made with WithValueInPlace that callers hold by
  // shared pointer.
  template <typename Key, typename V>
  std::shared_ptr<const V> SharedValue() const {
    const std::shared_ptr<const detail::ContextNode>* owner = FindOwner(typeid(Key));
    if (owner == nullptr || *(*owner)->type != typeid(V)) return nullptr;
    return std::shared_ptr<const V>(*owner, &static_cast<const detail::ValueNode<V>*>(owner->get())->value);
  }
  // Of the values stored under Key1 and Key2, the nearer one (as Value<Key1, V1>() or
  // Value<Key2, V2>() would find it); the other pointer is null. Both are null when the
  // nearer holds a value of another type, or neither key is there.
  template <typename Key1, typename V1, typename Key2, typename V2>
  std::pair<const V1*, const V2*> NearestValue() const {
    const detail::ContextNode* n = FindEither(typeid(Key1), typeid(Key2));
    if (n == nullptr) return {nullptr, nullptr};
    if (*n->key == typeid(Key1)) {
      if (*n->type != typeid(V1)) return {nullptr, nullptr};
      return {&static_cast<const detail::ValueNode<V1>*>(n)->value, nullptr};
    }
    if (*n->type != typeid(V2)) return {nullptr, nullptr};
    return {nullptr, &static_cast<const detail::ValueNode<V2>*>(n)->value};
  }

 private:
  template <typename Key, typename V>
  friend Context WithValue(const Context& parent, V value);
  template <typename Key, typename V, typename... Args>
  friend Context WithValueInPlace(const Context& parent, Args&&... args);
  friend class CancelHandle;
  friend std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent);
  friend std::pair<Context, CancelHandle> WithDeadlineHandle(const Context& parent,
                                                             Clock::time_point deadline);

  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  static std::pair<Context, CancelHandle> MakeChild(const Context& parent,
                                                    std::optional<Clock::time_point> deadline);
  // Links a new value node under `parent` (Background() when absent).
  static Context Link(const Context& parent, std::shared_ptr<detail::ContextNode> n,
                      const std::type_info& key, const std::type_info& type);
  const detail::ContextNode* FindValue(const std::type_info& key) const;
  const detail::ContextNode* FindEither(const std::type_info& a, const std::type_info& b) const;
  // The owning pointer of the node FindValue(key) finds (this context's or a child link's).
  const std::shared_ptr<const detail::ContextNode>* FindOwner(const std::type_info& key) const;
  detail::CancelState* state() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// Cancels the context it was made with; a copyable handle that does not keep that context
// alive. Calling it more than once, from any thread, or after the context is gone, is safe. An
// empty handle (default-constructed) does nothing.
class CancelHandle {
 public:
  CancelHandle() = default;
  void operator()() const;
  explicit operator bool() const { return !state_.expired(); }

 private:
  friend class Context;
  explicit CancelHandle(std::weak_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::CancelState> state_;
};

// A child that ends when its cancel function is called or the parent ends. Calling the
// cancel function more than once, or from several threads, is safe.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or earlier, if the parent's deadline is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);
// The same with a CancelHandle, which costs no allocation of its own (a CancelFunc does).
std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent);
std::pair<Context, CancelHandle> WithDeadlineHandle(const Context& parent,
                                                    Context::Clock::time_point deadline);
std::pair<Context, CancelHandle> WithTimeoutHandle(const Context& parent,
                                                   std::chrono::nanoseconds timeout);

// A child carrying `value` under the key type Key (usually a private empty struct).
template <typename Key, typename V>
Context WithValue(const Context& parent, V value) {
  using T = std::decay_t<V>;
  return Context::Link(parent, std::make_shared<detail::ValueNode<T>>(std::move(value)), typeid(Key),
                       typeid(T));
}

// As WithValue, with the value of type V built in the context's own storage from `args` (for
// values that cannot move, or that callers share through SharedValue).
template <typename Key, typename V, typename... Args>
Context WithValueInPlace(const Context& parent, Args&&... args) {
  static_assert(std::is_same_v<V, std::decay_t<V>>);
  return Context::Link(parent, std::make_shared<detail::ValueNode<V>>(std::in_place, std::forward<Args>(args)...),
                       typeid(Key), typeid(V));
}

inline Context Background() { return Context::Background(); }

}  // namespace orvex
