// Watches sockets that were handed to the gRPC library and calls back when each one ends.
//
// The library owns a connection once it has been handed over and tells nobody when it closes
// it. A connection limit still needs to know, so the watcher keeps a duplicate of the
// descriptor and waits for the socket to be shut down or closed by the peer (the library shuts
// a socket down before closing it). Watch may be called from any thread; callbacks run on the
// watcher's own thread and must not block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvex::grpcserver {

class ConnWatcher {
 public:
  ConnWatcher();
  ~ConnWatcher();  // drops every watch without calling back
  ConnWatcher(const ConnWatcher&) = delete;
  ConnWatcher& operator=(const ConnWatcher&) = delete;

  // Calls `ended` once the socket behind `fd` is shut down or hung up. `fd` itself stays the
  // caller's; the watcher works on its own duplicate.
  void Watch(int fd, std::function<void()> ended);

 private:
  void Run();

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;
  std::map<int, std::function<void()>> watched_;  // duplicate fd -> callback
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvex::grpcserver
