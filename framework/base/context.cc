/*
 * Implements contexts as a chain of nodes, each pointing to its parent. A cancellable node embeds
 * a CancelState, and value nodes below it point to that nearest state. Ending a state records the
 * cause under its mutex, then runs the callbacks with the mutex free; a cancellable child is ended
 * by such a callback on its parent's state. Callbacks and timers hold children weakly, while
 * children keep their ancestors alive.
 */
#include "framework/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/base/deadline.h"
#include "framework/base/internal/timer.h"

namespace orvex {

const Error& Canceled() {
  // Built once on first use, even when several threads call at the same time.
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace detail {

// The shared cancellation state of one WithCancel/WithDeadline context and its value children.
class CancelState {
 public:
  // Shared by the maps, Cancel's work list and a waiting Remove. `runner` lets Remove recognise a
  // call from the cancelling thread, and `finished` is what other threads wait for.
  struct Callback {
    std::function<void()> fn;
    std::thread::id runner;
    bool finished = false;
  };

  explicit CancelState(std::optional<Context::Clock::time_point> deadline) : deadline_(deadline) {}

  ~CancelState() {
    // Reached with a timer still set when the context is dropped before it ends; Cancel zeroes the
    // id otherwise.
    if (timer_id_) TimerQueue::Cancel(timer_id_);
  }

  // Needs no lock, since the deadline is set only in the constructor.
  std::optional<Context::Clock::time_point> deadline() const { return deadline_; }

  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  Error err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
  }

  bool WaitUntil(Context::Clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [this] { return done_; });
  }

  // Returns an id, or 0 when already done (the caller then runs fn itself).
  uint64_t Add(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion, so a callback is either in the map when Cancel
    // collects it or refused with 0. Ids start at 1, which keeps 0 free for that answer.
    if (done_) return 0;
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::make_shared<Callback>(Callback{std::move(fn), {}, false}));
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock lk(mu_);
    // Erased before Cancel collected it, so it will not run. Otherwise it is in `running_`, which
    // also holds collected callbacks that have not started yet, or it has finished.
    if (callbacks_.erase(id) > 0) return;
    auto it = running_.find(id);
    if (it == running_.end()) return;
    // The copy keeps the record alive while waiting, because Cancel erases it from `running_`.
    auto cb = it->second;
    // A callback that drops its own registration would otherwise wait for itself for ever.
    if (cb->runner == std::this_thread::get_id()) return;
    cv_.wait(lk, [&] { return cb->finished; });
  }

  void Cancel(const Error& why) {
    std::vector<std::pair<uint64_t, std::shared_ptr<Callback>>> todo;
    {
      std::lock_guard lk(mu_);
      // The first caller wins: a cancel that comes after the deadline leaves DeadlineExceeded in
      // place, and the callbacks run once.
      if (done_) return;
      done_ = true;
      err_ = why;
      // Moved to `running_` in the same locked step that sets `done_`, so Remove cannot miss a
      // callback between the two maps. The map is ordered by id, so they run in order of
      // registration.
      for (auto& [id, cb] : callbacks_) {
        cb->runner = std::this_thread::get_id();
        running_.emplace(id, cb);
        todo.emplace_back(id, cb);
      }
      callbacks_.clear();
    }
    // Wakes Wait and WaitUntil before the callbacks run, so waiters are not held up by them.
    cv_.notify_all();
    for (auto& [id, cb] : todo) {
      // Runs without the lock: a child's callback calls err() on this state, which takes the same
      // mutex.
      cb->fn();
      std::lock_guard lk(mu_);
      cb->finished = true;
      running_.erase(id);
    }
    if (!todo.empty()) cv_.notify_all();
    // The parent need not call us any more, nor the timer.
    DoneRegistration reg;
    uint64_t timer = 0;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock but released after it. Release may wait for a parent callback on
      // another thread, and that callback may be waiting for this mutex in its own Cancel.
      reg = std::move(parent_reg_);
      timer = std::exchange(timer_id_, 0);
    }
    reg.Release();
    if (timer) TimerQueue::Cancel(timer);
  }

  // Both may race with Cancel; a link made after the end is dropped at once.
  void LinkParent(DoneRegistration reg) {
    std::unique_lock lk(mu_);
    if (done_) {
      lk.unlock();
      reg.Release();
      return;
    }
    parent_reg_ = std::move(reg);
  }
  void SetTimer(uint64_t id) {
    std::unique_lock lk(mu_);
    // The timer can fire before its id is stored here; Cancel then saw 0, so the id is dropped
    // now.
    if (done_) {
      lk.unlock();
      TimerQueue::Cancel(id);
      return;
    }
    timer_id_ = id;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::optional<Context::Clock::time_point> deadline_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks_;
  std::map<uint64_t, std::shared_ptr<Callback>> running_;
  // Its destructor unregisters from the parent, so a child dropped early leaves no callback behind
  // in a long-lived parent.
  DoneRegistration parent_reg_;
  uint64_t timer_id_ = 0;
};

// A cancellable context's link: its cancellation state lives in the node itself (one
// allocation). Holders of the state (registrations, cancel handles) share the node's ownership.
struct CancelNode final : ContextNode {
  explicit CancelNode(std::optional<Context::Clock::time_point> deadline) : state(deadline) {}
  CancelState state;
};

}  // namespace detail

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    // The old callback must be unregistered first; overwriting the id would lose the only means to
    // remove it.
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::Release() {
  if (state_ && id_) state_->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const Context bg(std::make_shared<const detail::ContextNode>());
  return bg;
}

// Null for an absent context and also when no link in the chain is cancellable; callers treat both
// as never done.
detail::CancelState* Context::state() const { return node_ ? node_->cancel : nullptr; }

bool Context::IsDone() const {
  auto* s = state();
  return s && s->done();
}

Error Context::Err() const {
  auto* s = state();
  return s ? s->err() : Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto* s = state();
  return s ? s->deadline() : std::nullopt;
}

namespace {
// Waits that never end (Background) still block without spinning.
void WaitForever() {
  static std::mutex mu;
  static std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait(lk, [] { return false; });
}
bool SleepUntilNeverDone(Context::Clock::time_point t) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, t, [] { return false; });
  return false;
}
}  // namespace

void Context::Wait() const {
  auto* s = state();
  if (!s) return WaitForever();
  s->Wait();
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(DeadlineAfter(d)); }

bool Context::WaitUntil(Clock::time_point t) const {
  auto* s = state();
  if (!s) return SleepUntilNeverDone(t);
  return s->WaitUntil(t);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  // Passes a copy, because `fn` is still needed below when Add returns 0.
  uint64_t id = node_->cancel->Add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  // The state lives in this node or an ancestor, which the node keeps alive.
  return DoneRegistration(std::shared_ptr<detail::CancelState>(node_, node_->cancel), id);
}

Context Context::Link(const Context& parent, std::shared_ptr<detail::ContextNode> n,
                      const std::type_info& key, const std::type_info& type) {
  const Context& p = parent.IsAbsent() ? Background() : parent;
  // The parent link keeps the raw `cancel` pointer copied on the next line valid.
  n->parent = p.node_;
  n->cancel = p.node_->cancel;
  n->key = &key;
  n->type = &type;
  return Context(std::move(n));
}

const detail::ContextNode* Context::FindValue(const std::type_info& key) const {
  // Walks from the newest link outwards, so an inner value hides an outer one with the same key.
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key != nullptr && *n->key == key) return n;
  }
  return nullptr;
}

const detail::ContextNode* Context::FindEither(const std::type_info& a, const std::type_info& b) const {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key != nullptr && (*n->key == a || *n->key == b)) return n;
  }
  return nullptr;
}

const std::shared_ptr<const detail::ContextNode>* Context::FindOwner(const std::type_info& key) const {
  // Follows the owning pointers themselves, so the result points into this context or a child link
  // and is valid only while that holder lives.
  for (const std::shared_ptr<const detail::ContextNode>* owner = &node_; *owner; owner = &(*owner)->parent) {
    const detail::ContextNode* n = owner->get();
    if (n->key != nullptr && *n->key == key) return owner;
  }
  return nullptr;
}

void CancelHandle::operator()() const {
  if (auto s = state_.lock()) s->Cancel(Canceled());
}

std::pair<Context, CancelHandle> Context::MakeChild(
    const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  Context p = parent.IsAbsent() ? Background() : parent;
  std::optional<Context::Clock::time_point> d = deadline;
  // The reported deadline is the earlier of the two: with the parent at 5 s and a request for 10
  // s, the child reports 5 s. Its timer is still set for 10 s and is cancelled when the parent's
  // end arrives.
  if (auto pd = p.Deadline(); pd && (!d || *pd < *d)) d = pd;
  auto n = std::make_shared<detail::CancelNode>(d);
  n->parent = p.node_;
  n->cancel = &n->state;
  detail::CancelState* const state = &n->state;
  // The temporary shared pointer shares the node's ownership but points at its state, so the weak
  // one expires together with the node.
  std::weak_ptr<detail::CancelState> weak = std::shared_ptr<detail::CancelState>(n, state);
  if (p.node_->cancel) {
    // Inherit the parent's end; the registration is dropped when this context ends first.
    detail::CancelState* parent_state = p.node_->cancel;  // alive while its callbacks run
    // If the parent is already done, OnDone runs the callback right here, so the child is done
    // before LinkParent receives an empty registration.
    state->LinkParent(p.OnDone([weak, parent_state] {
      if (auto s = weak.lock()) s->Cancel(parent_state->err());
    }));
  }
  if (deadline && !state->done()) {
    // A deadline already reached, such as a timeout of zero, ends the child before it is returned,
    // without using the timer.
    if (*deadline <= Context::Clock::now()) {
      state->Cancel(DeadlineExceeded());
    } else {
      state->SetTimer(detail::TimerQueue::Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
      }));
    }
  }
  return {Context(std::move(n)), CancelHandle(std::move(weak))};
}

namespace {
std::pair<Context, CancelFunc> AsFunc(std::pair<Context, CancelHandle> c) {
  // The function owns only the weak handle, so keeping it does not keep the context alive.
  return {std::move(c.first), [h = std::move(c.second)] { h(); }};
}
}  // namespace

std::pair<Context, CancelHandle> WithCancelHandle(const Context& parent) {
  return Context::MakeChild(parent, std::nullopt);
}

std::pair<Context, CancelHandle> WithDeadlineHandle(const Context& parent,
                                                    Context::Clock::time_point deadline) {
  return Context::MakeChild(parent, deadline);
}

std::pair<Context, CancelHandle> WithTimeoutHandle(const Context& parent,
                                                   std::chrono::nanoseconds timeout) {
  return WithDeadlineHandle(parent, DeadlineAfter(timeout));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return AsFunc(WithDeadlineHandle(parent, deadline));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return AsFunc(WithCancelHandle(parent));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return AsFunc(WithTimeoutHandle(parent, timeout));
}

}  // namespace orvex
