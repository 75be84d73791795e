/*
 * Runs a callback once when a watched connection ends, from one thread blocked in epoll. Watch
 * files the callback under a duplicate descriptor, then registers that with epoll; Run removes the
 * entry, closes the duplicate and calls back. A mutex guards the map and stop flag.
 */
#include "modules/grpc/internal/conn_watch.h"

#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvex::grpcserver {

ConnWatcher::ConnWatcher() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Run(); });
}

ConnWatcher::~ConnWatcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  // Wakes epoll_wait, which has no timeout; stop_ is already set, so Run returns and join can
  // finish.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  thread_.join();
  // Callbacks still waiting here are dropped without being called.
  for (auto& [fd, cb] : watched_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

void ConnWatcher::Watch(int fd, std::function<void()> ended) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    ended();  // cannot watch: free the place rather than hold it for ever
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Stored before the epoll registration, so an immediate event finds its entry.
    watched_.emplace(dup, std::move(ended));
  }
  epoll_event ev{};
  // EPOLLRDHUP: the peer closed; EPOLLHUP/EPOLLERR (always reported): shut down both ways.
  ev.events = EPOLLRDHUP;
  ev.data.fd = dup;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, dup, &ev);
}

void ConnWatcher::Run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_) {
        std::lock_guard lk(mu_);
        if (stop_) return;
        continue;
      }
      std::function<void()> cb;
      {
        std::lock_guard lk(mu_);
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        // Moved out to run after mu_ is released; a callback calling Watch would otherwise
        // deadlock.
        cb = std::move(it->second);
        watched_.erase(it);
      }
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      cb();
    }
  }
}

}  // namespace orvex::grpcserver
