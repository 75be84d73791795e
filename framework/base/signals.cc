/*
 * Turns blocked termination signals into numbers on queues. Notify records a queue per signal in
 * one mutex-guarded registry and starts Forward on first use; that thread takes one signal at a
 * time with sigwait and offers it to the matching queues. BlockTermination must come first, since
 * sigwait needs the signals blocked.
 */
#include "framework/base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::signals {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Registry {
  std::mutex mu;
  std::multimap<int, std::shared_ptr<Chan<int>>> subscribers;
  bool started = false;
};

Registry& Reg() {
  static Registry r;
  return r;
}

void Forward() {
  sigset_t set = TerminationSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Copied out under the lock so that the offers happen without it; the shared pointers keep the
    // queues alive meanwhile.
    std::vector<std::shared_ptr<Chan<int>>> targets;
    {
      std::lock_guard lk(Reg().mu);
      auto [b, e] = Reg().subscribers.equal_range(sig);
      for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
    for (auto& q : targets) q->TrySend(sig);
  }
}

}  // namespace

void BlockTermination() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTermination() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Notify(std::shared_ptr<Chan<int>> queue, std::initializer_list<int> sigs) {
  std::lock_guard lk(Reg().mu);
  for (int s : sigs) Reg().subscribers.emplace(s, queue);
  // Checked under the same lock, so racing first calls start just one forwarder.
  if (!Reg().started) {
    Reg().started = true;
    // Lives as long as the process: subscriptions are never withdrawn.
    std::thread(Forward).detach();
  }
}

std::string Description(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

}  // namespace orvex::signals
