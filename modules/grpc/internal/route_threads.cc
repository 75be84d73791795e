#include "modules/grpc/internal/route_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "framework/base/runtime.h"

namespace orvex::grpcserver {

thread_local RouteThreads::Slot* RouteThreads::current_ = nullptr;

RouteThreads::RouteThreads(::grpc::CompletionQueue* cq, Fire fire, std::mutex* requests, Load load)
    : cq_(cq), fire_(fire), requests_(requests), load_(load) {}

RouteThreads::~RouteThreads() { Stop(); }

void RouteThreads::Start() {
  if (started_ || stopped_) return;
  started_ = true;
  {
    std::lock_guard lk(shared_->mu);
    // At the route's start, as a failure to start the watchdog below would.
    if (!SpawnLocked()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "orvex: no thread can drain the gRPC route");
    }
  }
  watchdog_ = std::thread([this] { Watch(); });
}

bool RouteThreads::SpawnLocked() {
  auto slot = std::make_shared<Slot>();
  slot->owner = shared_.get();
  try {
    slot->thread = std::thread(&RouteThreads::Drain, cq_, fire_, requests_, slot);
  } catch (const std::system_error&) {
    return false;  // the system's task limit: the watchdog tries again while the queue needs one
  }
  clockid_t clock{};
  if (pthread_getcpuclockid(slot->thread.native_handle(), &clock) == 0) slot->clock = clock;
  shared_->slots.push_back(std::move(slot));
  return true;
}

void RouteThreads::Drain(::grpc::CompletionQueue* cq, Fire fire, std::mutex* requests, std::shared_ptr<Slot> slot) {
  pthread_setname_np(pthread_self(), "orvex-route");
  slot->tid.store(gettid(), std::memory_order_relaxed);
  current_ = slot.get();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    CheckerOrder(requests);
    fire(tag, ok);
    // Let go inside that run: another thread drains now, and the queue and this route may be
    // gone.
    if (slot->state.load(std::memory_order_acquire) == kLetGo) break;
    if (slot->leave.load(std::memory_order_relaxed)) break;
  }
  current_ = nullptr;
  slot->ended.store(true, std::memory_order_release);
}

size_t RouteThreads::MaxDrainers() {
  static const size_t n = std::max<size_t>(2, runtime::ProcessorCount() / 3);
  return n;
}

bool RouteThreads::LetGoLocked(Slot& slot) {
  int busy = kBusy;
  if (!slot.state.compare_exchange_strong(busy, kLetGo, std::memory_order_seq_cst)) return false;
  slot.thread.detach();  // it holds its slot, and ends without touching anything else of ours
  return true;
}

void RouteThreads::WakeWatchdog() {
  std::lock_guard lk(shared_->mu);
  shared_->cv.notify_one();
}

void RouteThreads::Watch() {
  pthread_setname_np(pthread_self(), "orvex-watchdog");
  Shared& s = *shared_;
  std::unique_lock lk(s.mu);
  auto any_busy = [&] {
    for (const auto& slot : s.slots) {
      if (slot->state.load(std::memory_order_seq_cst) == kBusy) return true;
    }
    return false;
  };
  std::vector<int64_t> seen;
  // A window spans the watchdog's sleeps too: threads that were idle then had room.
  int64_t window_began = std::chrono::steady_clock::now().time_since_epoch().count();
  int roomy = 0;  // windows in a row in which one thread fewer would have had room
  while (!s.stopping) {
    // Asleep while no run goes on; RunInline wakes it (see there for the pairing).
    s.watchdog_idle.store(true, std::memory_order_seq_cst);
    s.cv.wait(lk, [&] { return s.stopping.load() || any_busy(); });
    s.watchdog_idle.store(false, std::memory_order_seq_cst);
    // Ticks while runs begin or go on.
    for (bool active = true; active && !s.stopping;) {
      if (s.cv.wait_for(lk, kStall / 2, [&] { return s.stopping.load(); })) break;
      active = false;
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (std::chrono::nanoseconds(now - window_began) >= kBalanceWindow) {
        BalanceLocked(now - window_began, &roomy);
        window_began = now;
      }
      seen.resize(s.slots.size());
      for (size_t i = 0; i < s.slots.size(); ++i) {
        Slot& slot = *s.slots[i];
        const bool busy = slot.state.load(std::memory_order_seq_cst) == kBusy;
        const int64_t since = slot.since.load(std::memory_order_relaxed);
        if (busy || since != seen[i]) active = true;
        seen[i] = since;
        const auto age = std::chrono::nanoseconds(now - since);
        if (!busy || age < kStall || (age < kBusyStall && Runnable(slot))) continue;
        InlineLane* lane = slot.lane.load(std::memory_order_relaxed);
        if (!LetGoLocked(slot)) continue;  // the run has just returned
        // Its lane belongs to an endpoint of the library server, alive while the route runs.
        if (lane) lane->MarkSlow();
        s.slots[i] = nullptr;
      }
      std::erase(s.slots, nullptr);
      // Without a drainer nothing of the route moves: keep ticking until one starts.
      if (s.slots.empty() && !SpawnLocked()) active = true;
      seen.resize(s.slots.size());
    }
  }
}

int64_t RouteThreads::CpuLocked(const Slot& slot) {
  // The library reads and parses the calls' bytes inside Next, so a thread's CPU time, not the
  // time its completions took, tells how busy it is.
  timespec ts{};
  if (!slot.clock || clock_gettime(*slot.clock, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool RouteThreads::Runnable(const Slot& slot) {
  const pid_t tid = slot.tid.load(std::memory_order_relaxed);
  if (tid == 0) return false;
  // "pid (comm) S ...": the state follows the last parenthesis (a name may hold one).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buf, static_cast<size_t>(n));
  const size_t paren = text.rfind(')');
  return paren != std::string_view::npos && paren + 2 < text.size() && text[paren + 2] == 'R';
}

void RouteThreads::BalanceLocked(int64_t window, int* roomy) {
  Shared& s = *shared_;
  double load = 0;
  for (auto& slot : s.slots) {
    const int64_t cpu = CpuLocked(*slot);
    load += static_cast<double>(cpu - slot->cpu_seen) / static_cast<double>(window);
    slot->cpu_seen = cpu;
  }
  const size_t n = s.slots.size();
  // Threads that left and have ended are joined here, so that they do not pile up.
  std::erase_if(s.leaving, [](const std::shared_ptr<Slot>& slot) {
    if (!slot->ended.load(std::memory_order_acquire)) return false;
    slot->thread.join();
    return true;
  });
  if (n == 0) return;
  const bool room = n > 1 && load / static_cast<double>(n - 1) < load_.room;
  *roomy = room ? *roomy + 1 : 0;
  if (load / static_cast<double>(n) > load_.saturated && n < MaxDrainers()) {
    SpawnLocked();
  } else if (*roomy >= kRoomyWindows) {
    *roomy = 0;
    std::shared_ptr<Slot> slot = std::move(s.slots.back());
    s.slots.pop_back();
    slot->leave.store(true, std::memory_order_relaxed);
    s.leaving.push_back(std::move(slot));
  }
}

void RouteThreads::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::shared_ptr<Slot>> draining;
  {
    std::lock_guard lk(shared_->mu);
    shared_->stopping.store(true, std::memory_order_seq_cst);
    for (auto& slot : shared_->slots) {
      if (!LetGoLocked(*slot)) draining.push_back(slot);
    }
    // Those asked to leave may still wait in Next; the queue's end ends them.
    for (auto& slot : shared_->leaving) {
      if (!LetGoLocked(*slot)) draining.push_back(slot);
    }
    shared_->slots.clear();
    shared_->leaving.clear();
    shared_->cv.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  if (draining.empty()) {
    // Nobody left to drain (never started, or every thread inside a run).
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      if (!started_) continue;
      CheckerOrder(requests_);
      fire_(tag, ok);
    }
  }
  for (auto& slot : draining) slot->thread.join();
}

}  // namespace orvex::grpcserver
