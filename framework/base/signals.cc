#include "framework/base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <map>
#include <system_error>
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

// The write end of the forwarder's pipe; -1 until Notify made it. Written once, before any
// handler is installed, and read by the handlers.
volatile sig_atomic_t g_pipe_write = -1;

// Runs on whichever thread the kernel picked: only async-signal-safe calls. A full pipe drops
// the byte (the forwarder is already behind with the same news).
extern "C" void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_pipe_write >= 0) (void)!::write(g_pipe_write, &byte, 1);
  errno = saved;
}

void Forward(int read_fd) {
  // This thread takes the signals whatever mask its creator had, so that a process-directed
  // signal always finds a thread to run the handler on even when every other thread blocks it.
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    // poll, not a blocking read: a signal taken by this thread interrupts poll whatever the
    // handler's flags (a read is restarted), and ThreadSanitizer runs handlers only inside
    // calls it knows to block, as poll.
    pollfd p{read_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    const int sig = byte;
    std::vector<std::shared_ptr<Chan<int>>> targets;
    {
      std::lock_guard lk(Reg().mu);
      auto [b, e] = Reg().subscribers.equal_range(sig);
      for (auto it = b; it != e; ++it) targets.push_back(it->second);
    }
    for (auto& q : targets) q->TrySend(sig);
  }
}

// Once per process (under the registry's lock): the pipe; its read end, for the forwarder.
int MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;  // no descriptors: signals keep their defaults
  (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = fds[1];
  return fds[0];
}

void InstallHandler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  (void)::sigaction(sig, &sa, nullptr);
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
  int read_fd = -1;
  if (!Reg().started) {
    Reg().started = true;
    read_fd = MakePipe();
  }
  // The handlers before the forwarder unblocks the signals: a signal pending since before
  // (blocked by the caller) then reaches the handler, not its default action.
  for (int s : sigs) {
    if (s <= 0 || s > 255) continue;
    if (Reg().subscribers.count(s) == 0 && g_pipe_write >= 0) InstallHandler(s);
    Reg().subscribers.emplace(s, queue);
  }
  // Lives as long as the process: subscriptions are never withdrawn.
  if (read_fd < 0) return;
  try {
    std::thread(Forward, read_fd).detach();
  } catch (const std::system_error&) {
    // No thread to read the pipe: the signals keep their default actions rather than vanish.
    for (int s : sigs) {
      if (s > 0 && s <= 255) (void)::signal(s, SIG_DFL);
    }
    g_pipe_write = -1;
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
