// A stand-in for the Instana agent's trace web service, for tests: an HTTP/1.1 server on
// 127.0.0.1 (port 0) that accepts POSTs of JSON span arrays on /com.instana.plugin.generic.trace
// in the documented format only (FormatFault) and records each span; a body in any other shape
// is answered 400 and kept in Rejected(). Other modes never answer (a hanging agent) or answer
// 500.
//
//   TestAgent agent;                                  // listening once constructed
//   opts.AgentHost = "127.0.0.1"; opts.AgentPort = agent.port();
//   ASSERT_TRUE(agent.WaitForSpans(1));
//
// Thread-safe: the accessors and SetMode may be called from any thread while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/codec/json.h"

namespace orvex::instanatracer::testing {

// Why `spans` is not a body the trace web service takes; empty when it is.
std::string FormatFault(const nlohmann::json& spans);

class TestAgent {
 public:
  enum class Mode {
    kRecord,  // records the spans, answers 204
    kHang,    // reads the request and never answers (until stopped)
    kFail,    // answers 500, records nothing
  };
  using SpanFunc = std::function<void(const nlohmann::json&)>;

  // Listens on 127.0.0.1 with a port of the system's choosing. `on_span`, if given, runs for
  // every recorded span on the connection's thread. Throws std::system_error when it cannot
  // listen.
  explicit TestAgent(Mode mode = Mode::kRecord, SpanFunc on_span = nullptr);
  // Stops: closes the listener and every connection (ending hung requests) and joins.
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  uint16_t port() const { return port_; }
  void SetMode(Mode mode);

  // The spans recorded so far, in arrival order.
  std::vector<nlohmann::json> Spans() const;
  // POSTs received on the span path, in every mode (counted once the body is read).
  size_t Requests() const;
  // Why each refused body was refused, in arrival order.
  std::vector<std::string> Rejected() const;
  // Wait until at least `n` spans (requests) arrived; false if `limit` passes first.
  bool WaitForSpans(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void Accept();
  void Serve(int fd);
  // Handles one request of a connection; false when the connection is to be closed.
  bool ServeOne(int fd, std::string& buf);
  void Stop();

  const SpanFunc on_span_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_;
  bool stopping_ = false;
  std::vector<nlohmann::json> spans_;
  std::vector<std::string> rejected_;
  size_t requests_ = 0;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

}  // namespace orvex::instanatracer::testing
