// A Jaeger agent for tests: receives Agent.emitBatch (Thrift compact) on a UDP port and serves
// sampling strategies over HTTP, both on 127.0.0.1 with ports chosen by the system. Its HTTP port
// also takes a collector's POSTs of a Thrift binary Batch (CollectorURL).
//
//   auto agent = jaeger::TestAgent::Start();
//   cfg.AgentHost = "127.0.0.1"; cfg.AgentPort = std::to_string(agent->UdpPort());
//   opts.SamplingServerURL = agent->SamplingURL();
//   ...
//   ASSERT_TRUE(agent->WaitForSpans(1, 10s));
//
// All members may be called from any thread; two threads of its own serve the sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::voduz::jaeger {

namespace jthrift {
class Batch;
}  // namespace jthrift

class TestAgent {
 public:
  struct ReceivedSpan {
    std::string service;
    std::map<std::string, std::string> process_tags;  // values as text
    std::string operation;
    uint64_t trace_high = 0, trace_low = 0, span_id = 0, parent_id = 0;
    int32_t flags = 0;
    std::map<std::string, std::string> tags;  // values as text ("true", "5", "0.5")
    std::vector<std::map<std::string, std::string>> logs;  // fields of each log record
    std::vector<std::pair<int, uint64_t>> references;      // ref type, span id
  };
  struct BatchInfo {
    size_t bytes = 0;
    size_t spans = 0;
    int64_t seq_no = 0;
    int64_t dropped_queue_full = 0;
  };
  enum class SamplingMode { kStrategy, kGarbage, kHang };

  // Null when a socket could not be bound.
  static std::unique_ptr<TestAgent> Start();
  // Only Start makes agents (the key is private).
  struct Key {
   private:
    friend class TestAgent;
    Key() = default;
  };
  explicit TestAgent(Key) {}
  ~TestAgent();

  uint16_t UdpPort() const { return udp_port_; }
  uint16_t HttpPort() const { return http_port_; }
  // "http://127.0.0.1:PORT/sampling".
  std::string SamplingURL() const;
  // "http://127.0.0.1:PORT/api/traces".
  std::string CollectorURL() const;

  // The JSON answered in kStrategy mode; initially a probabilistic strategy of rate 1.
  void SetStrategy(std::string json);
  void SetMode(SamplingMode mode);

  std::vector<ReceivedSpan> Spans() const;
  std::vector<BatchInfo> Batches() const;
  // Datagrams that did not decode as emitBatch.
  size_t BadDatagrams() const;
  // Sampling requests answered or held, and the request line of the last one.
  size_t SamplingRequests() const;
  std::string LastSamplingRequest() const;

  // Wait until at least n spans (requests) arrived; false at the timeout.
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForSamplingRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Called on the agent's thread for every span received (the executable prints them).
  void OnSpan(std::function<void(const ReceivedSpan&)> f);

 private:
  void RunUdp();
  void RunHttp();
  void Decode(const std::string& datagram);
  bool DecodePost(const std::string& body);
  void Record(const jthrift::Batch& b, size_t bytes);

  int udp_fd_ = -1, http_fd_ = -1, wake_fd_ = -1;
  uint16_t udp_port_ = 0, http_port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string strategy_ = R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})";
  SamplingMode mode_ = SamplingMode::kStrategy;
  std::vector<ReceivedSpan> spans_;
  std::vector<BatchInfo> batches_;
  size_t bad_ = 0;
  size_t sampling_requests_ = 0;
  std::string last_request_;
  std::function<void(const ReceivedSpan&)> on_span_;
  std::thread udp_thread_, http_thread_;
};

}  // namespace orvex::voduz::jaeger
