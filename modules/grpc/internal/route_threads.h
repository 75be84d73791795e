// The threads that drain the generic route's completion queue, and which work they may run
// inline.
//
// A completion's work runs on the thread that took it from the queue. For a registered unary
// call that includes its handler, as long as the handler proves quick (its InlineLane): a
// hand-off to another thread and back costs more than a short handler itself. A handler that
// blocks must not hold the queue, so a watchdog ticks while inline runs go on; a run older than
// kStall whose thread waits (is not runnable), or older than kBusyStall whatever it does, has
// its lane marked slow (its later calls go to the executor) and its thread let go: a new thread
// takes over the queue, and the old one ends when its run returns. A runnable thread is only
// preempted or computing, so it gets the longer bound. Runs that keep returning late mark their
// lane slow too (InlineLane); a slow lane runs inline again after a probation of quick runs
// elsewhere, so that a misjudged lane costs little.
//
// One thread cannot serve more calls than one core allows, so while the draining threads are
// saturated (on a CPU, on average, more than Load::saturated of kBalanceWindow) another thread
// joins them on the same queue, up to MaxDrainers(); one leaves again once the others would have
// had room (Load::room) without it for kRoomyWindows windows in a row. A single thread is the
// cheapest while it keeps up; more threads on one queue cost some CPU per call (about a quarter
// more with two: the library's poller hands its turn from thread to thread, and a call's work
// moves between cores), and give the server a capacity that grows with its cores. The threads
// share one queue: a queue per thread would need a thread on each from the start, and every
// thread waiting in the library's poller costs each call at low load (a second one about a
// third more at one client).
//
// Several threads may drain the queue at once, so a completion's work must allow that (the
// module's calls and streams order their own reactions).
//
// Thread-safety: Start and Stop are called from one thread (the route's start and stop);
// RunInline from any thread (it runs work inline only on this route's threads); InlineLane's
// members from any thread.
#pragma once

#include <grpcpp/completion_queue.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvex::grpcserver {

// Whether one kind of work (one endpoint's handler) may run inline, from how long it ran. A
// preempted thread (or, on a virtual machine, a stolen processor) makes a quick run look slow
// now and then, even for several milliseconds; a handler that waits is slow every time, so a
// lane turns slow after kStrikes slow runs in a row, or when the watchdog finds one of its runs
// waiting for kStall (MarkSlow). A slow lane runs inline again after a probation of quick runs
// elsewhere, which doubles each time the lane turns slow again (up to kMaxProbation), so that a
// misjudged lane costs little and a waiting handler is seldom tried.
class InlineLane {
 public:
  // A run longer than this is not quick.
  static constexpr std::chrono::microseconds kBudget{1000};
  static constexpr uint32_t kStrikes = 3;
  static constexpr std::chrono::milliseconds kStall{5};
  static constexpr uint32_t kFirstProbation = 64;
  static constexpr uint32_t kMaxProbation = 1u << 16;

  bool Slow() const { return slow_.load(std::memory_order_relaxed); }
  void MarkSlow() {
    if (slow_.exchange(true, std::memory_order_relaxed)) return;
    strikes_.store(0, std::memory_order_relaxed);
    streak_.store(0, std::memory_order_relaxed);
    const uint32_t p = probation_.load(std::memory_order_relaxed);
    probation_.store(p == 0 ? kFirstProbation : std::min(p * 2, kMaxProbation), std::memory_order_relaxed);
  }
  // Records one run of the lane's work that took `took`. Quick runs write nothing shared while
  // the lane is quick: many threads may record at once.
  void Ran(std::chrono::nanoseconds took) {
    if (took > kBudget) {
      if (strikes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kStrikes) MarkSlow();
      return;
    }
    if (strikes_.load(std::memory_order_relaxed) != 0) strikes_.store(0, std::memory_order_relaxed);
    if (!Slow()) return;
    // 0 only for a moment while the lane first turns slow on another thread.
    const uint32_t probation = probation_.load(std::memory_order_relaxed);
    if (probation != 0 && streak_.fetch_add(1, std::memory_order_relaxed) + 1 >= probation) {
      slow_.store(false, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<bool> slow_{false};
  std::atomic<uint32_t> strikes_{0};
  std::atomic<uint32_t> streak_{0};
  std::atomic<uint32_t> probation_{0};  // the current probation; 0 until the lane first turns slow
};

// When a route's draining thread counts as saturated, and when as having room again: shares of
// a core.
struct RouteLoad {
  double saturated = 0.9;
  double room = 0.7;
};

// Shows ThreadSanitizer that a completion's work comes after what was written before its library
// operation was started holding `m` (a request for a call; a call's read). The library keeps
// that order itself (an operation and its completion pass through its own locks), but the checker
// cannot see inside it, so only its builds take and release `m` here.
inline void CheckerOrder(std::mutex* m) {
#if defined(__SANITIZE_THREAD__)
  if (m) {
    std::lock_guard lk(*m);
  }
#else
  (void)m;
#endif
}

class RouteThreads {
 public:
  // How long an inline run may hold its thread before the watchdog lets the thread go: kStall
  // while the thread waits, kBusyStall while it stays runnable (computing or preempted).
  static constexpr std::chrono::milliseconds kStall = InlineLane::kStall;
  static constexpr std::chrono::milliseconds kBusyStall = 4 * kStall;
  // How busy the draining threads are is judged over this window, and a thread leaves only after
  // kRoomyWindows in a row had room without it: over shorter spans a thread's load swings with
  // every preemption, and threads would keep joining and leaving.
  static constexpr std::chrono::milliseconds kBalanceWindow{20};
  static constexpr int kRoomyWindows = 5;

  using Load = RouteLoad;
  // At most this many threads drain the queue: a third of the processors the process may use,
  // at least two.
  static size_t MaxDrainers();

  // `cq` must outlive Stop; `fire` runs one completion's tag and must not throw. Requests for
  // calls on the queue are made holding `requests` (when given; see CheckerOrder), which must
  // outlive the threads. A completion's work orders itself after the operations it waits for
  // (each call's own lock).
  using Fire = void (*)(void* tag, bool ok);
  RouteThreads(::grpc::CompletionQueue* cq, Fire fire, std::mutex* requests = nullptr, Load load = {});
  ~RouteThreads();  // Stop()
  RouteThreads(const RouteThreads&) = delete;
  RouteThreads& operator=(const RouteThreads&) = delete;

  // Starts the first draining thread and the watchdog.
  void Start();

  bool Started() const { return started_; }
  // The threads draining the queue now (not counting those let go inside a run).
  size_t Drainers() const {
    std::lock_guard lk(shared_->mu);
    return shared_->slots.size();
  }

  // Runs `work` now, on the calling thread, when that is one of this route's threads, `lane` is
  // not slow and the route is not stopping; returns whether it ran. `work` must not throw.
  template <typename F>
  bool RunInline(InlineLane& lane, F&& work) {
    Slot* slot = current_;
    if (slot == nullptr || slot->owner != shared_.get() || lane.Slow()) return false;
    const auto began = std::chrono::steady_clock::now();
    slot->lane.store(&lane, std::memory_order_relaxed);
    slot->since.store(began.time_since_epoch().count(), std::memory_order_relaxed);
    slot->state.store(kBusy, std::memory_order_seq_cst);  // only its own thread leaves kIdle
    // Paired with Stop, which sets stopping before it looks for busy threads: either this run
    // sees the stop, or the stop sees the run and lets its thread go.
    if (shared_->stopping.load(std::memory_order_seq_cst)) {
      Leave(slot);
      return false;
    }
    if (shared_->watchdog_idle.load(std::memory_order_seq_cst)) WakeWatchdog();
    work();
    lane.Ran(std::chrono::steady_clock::now() - began);
    Leave(slot);
    return true;
  }

  // After the queue's Shutdown: ends the watchdog, lets go the threads inside a run (they end
  // when it returns, touching neither the queue nor this object), and drains the queue until
  // the library says it is empty, on the remaining threads or, without one, on the caller's.
  void Stop();

 private:
  enum State : int { kIdle, kBusy, kLetGo };
  struct Shared;
  // One draining thread. Its state moves kIdle <-> kBusy by its own thread, kBusy -> kLetGo by
  // the watchdog or Stop, under Shared::mu. A thread asked to leave (leave) ends after the
  // completion it is on, and says so (ended).
  struct Slot {
    const Shared* owner = nullptr;
    std::atomic<int> state{kIdle};
    std::atomic<int64_t> since{0};  // when the current or last run began (steady clock)
    std::atomic<InlineLane*> lane{nullptr};
    std::atomic<bool> leave{false};
    std::atomic<bool> ended{false};
    std::atomic<pid_t> tid{0};       // the kernel's id of the thread, once it runs
    std::thread thread;              // under Shared::mu
    std::optional<clockid_t> clock;  // the thread's CPU clock; under Shared::mu
    int64_t cpu_seen = 0;            // its CPU time when the balance window began; the watchdog's
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stopping{false};
    std::atomic<bool> watchdog_idle{false};
    std::vector<std::shared_ptr<Slot>> slots;    // the draining threads; under mu
    std::vector<std::shared_ptr<Slot>> leaving;  // asked to leave, not yet joined; under mu
  };

  static void Leave(Slot* slot) {
    int busy = kBusy;
    slot->state.compare_exchange_strong(busy, kIdle, std::memory_order_seq_cst);  // kLetGo stays
  }
  void WakeWatchdog();
  // A thread's CPU time, with Shared::mu held.
  static int64_t CpuLocked(const Slot& slot);
  // Whether the thread is running or waits only for a processor (preempted); false when it
  // sleeps, waits for a device or its state cannot be read.
  static bool Runnable(const Slot& slot);
  // Adds or removes a draining thread by how busy they were over the window, with Shared::mu
  // held; `roomy` counts the windows in a row that had room for one thread fewer.
  void BalanceLocked(int64_t window, int* roomy);
  void Watch();
  // Adds a draining thread; false when none can be started now (it throws nothing).
  bool SpawnLocked();
  // Lets go, with Shared::mu held, a thread still inside the run it was found in.
  static bool LetGoLocked(Slot& slot);
  static void Drain(::grpc::CompletionQueue* cq, Fire fire, std::mutex* requests, std::shared_ptr<Slot> slot);

  static thread_local Slot* current_;

  ::grpc::CompletionQueue* const cq_;
  const Fire fire_;
  std::mutex* const requests_;
  const Load load_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread watchdog_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace orvex::grpcserver
