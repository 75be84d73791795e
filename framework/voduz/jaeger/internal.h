// The tracer's parts: span contexts, spans, the sampler and the reporter. Not installed.
#pragma once

#include <opentracing/tracer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/jaeger/propagation.h"
#include "jaeger_types.h"

namespace orvex::voduz::jaeger {

// Counters shared by the reporter and the sampler; each is updated with relaxed atomics.
struct Counters {
  std::atomic<uint64_t> queued{0}, sent{0}, batches{0}, full{0}, too_large{0}, failed{0},
      closed{0}, fetched{0}, fetch_failed{0};
  jaeger::Stats Snapshot() const;
};

// Logs through the framework's default logger at error level (nothing with the default).
void LogError(const std::string& msg);

// A random non-zero 64-bit id. Thread-safe.
uint64_t RandomId();

// Tag conversion: every OpenTracing value becomes an owned tag (lists and dictionaries as
// their JSON-like text), so that no caller-owned text is kept past the call.
jthrift::Tag MakeTag(std::string key, const opentracing::Value& v);

class SpanContext final : public opentracing::SpanContext {
 public:
  using Baggage = std::map<std::string, std::string>;
  SpanContext(TraceIds ids, Baggage baggage) : ids_(ids), baggage_(std::move(baggage)) {}

  const TraceIds& ids() const { return ids_; }
  Baggage baggage() const;
  std::string BaggageItem(const std::string& key) const;
  void SetBaggageItem(std::string key, std::string value);

  void ForeachBaggageItem(
      std::function<bool(const std::string& key, const std::string& value)> f) const override;
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override;
  std::string ToTraceID() const noexcept override { return TraceIdText(ids_); }
  std::string ToSpanID() const noexcept override { return SpanIdText(ids_.span_id); }

 private:
  const TraceIds ids_;
  mutable std::mutex mu_;
  Baggage baggage_;
};

// The strategy in force and the decision for a new trace. Thread-safe.
class Sampler {
 public:
  struct Decision {
    bool sampled = false;
    std::string type;
    double param = 0;
  };
  // A valid strategy read from a sampling endpoint's JSON, or nothing.
  struct Strategy {
    enum class Kind { kProbabilistic, kRateLimiting } kind = Kind::kProbabilistic;
    double param = 1.0;
    friend bool operator==(const Strategy&, const Strategy&) = default;
  };
  static std::optional<Strategy> ParseStrategy(std::string_view json);

  explicit Sampler(double initial_rate);
  Decision Sample(uint64_t trace_low);
  // Takes `s`; the rate limiter's balance is kept when the strategy does not change.
  void Update(const Strategy& s);
  std::pair<std::string, double> Current() const;

 private:
  mutable std::mutex mu_;
  Strategy strategy_;
  double balance_ = 0;
  std::chrono::steady_clock::time_point last_tick_;
};

// Fetches the strategy on a background thread: once at start, then every refresh interval.
class SamplerFetcher {
 public:
  SamplerFetcher(std::shared_ptr<Sampler> sampler, std::string url_with_query,
                 const Options& opts, Counters* counters);
  ~SamplerFetcher();
  // Stops the thread; a fetch in flight is abandoned. Idempotent.
  void Close();

 private:
  void Run();
  void FetchOnce();

  const std::shared_ptr<Sampler> sampler_;
  const std::string url_;
  const Options opts_;
  Counters* const counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Queues finished spans and sends them in batches from a background thread: to the agent at
// host:port over UDP, or, with a collector URL, to the collector over HTTP.
class Reporter {
 public:
  Reporter(jthrift::Process process, std::string host, std::string port, std::string collector,
           const Options& opts, Counters* counters);
  ~Reporter();
  // Never waits for the network. Thread-safe.
  void Report(jthrift::Span span);
  // Sends what is queued, then stops the thread. Idempotent.
  void Close();

 private:
  void Run();
  void Send(std::vector<jthrift::Span> spans);
  bool Connect();
  void Emit(std::vector<jthrift::Span>& spans, size_t first, size_t last);
  void Post(std::vector<jthrift::Span> spans);
  jthrift::Batch MakeBatch(std::vector<jthrift::Span> spans);
  size_t HalfQueue() const { return std::max<size_t>(1, opts_.QueueSize / 2); }

  const jthrift::Process process_;
  const std::string host_, port_, collector_;
  const Options opts_;
  Counters* const counters_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<jthrift::Span> queue_;
  bool stop_ = false;
  bool closed_ = false;
  std::mutex join_mu_;  // concurrent Close calls join once
  // The reporter thread's own.
  int fd_ = -1;
  // The collector's libcurl handle, kept between batches so that its connection is reused.
  struct CurlCleanup {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, CurlCleanup> curl_;
  std::chrono::steady_clock::time_point next_resolve_{};
  int64_t seq_no_ = 0;
  std::thread thread_;
};

class TracerImpl;

class Span final : public opentracing::Span {
 public:
  Span(std::shared_ptr<const TracerImpl> tracer, std::unique_ptr<SpanContext> ctx,
       std::string operation, opentracing::SystemTime start_system,
       opentracing::SteadyTime start_steady, std::vector<jthrift::SpanRef> refs,
       std::vector<jthrift::Tag> tags);
  ~Span() override;

  void FinishWithOptions(const opentracing::FinishSpanOptions& opts) noexcept override;
  void SetOperationName(opentracing::string_view name) noexcept override;
  void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override;
  void SetBaggageItem(opentracing::string_view key, opentracing::string_view value) noexcept override;
  std::string BaggageItem(opentracing::string_view key) const noexcept override;
  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept override;
  void Log(opentracing::SystemTime ts,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept override;
  void Log(opentracing::SystemTime ts,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields) noexcept override;
  const opentracing::SpanContext& context() const noexcept override { return *ctx_; }
  const opentracing::Tracer& tracer() const noexcept override;

 private:
  template <typename Fields>
  void LogFields(opentracing::SystemTime ts, const Fields& fields) noexcept;

  const std::shared_ptr<const TracerImpl> tracer_;
  const std::unique_ptr<SpanContext> ctx_;
  const opentracing::SystemTime start_system_;
  const opentracing::SteadyTime start_steady_;
  mutable std::mutex mu_;
  std::string operation_;
  std::vector<jthrift::SpanRef> refs_;
  std::vector<jthrift::Tag> tags_;
  std::vector<jthrift::Log> logs_;
  bool finished_ = false;
};

class TracerImpl final : public jaeger::Tracer, public std::enable_shared_from_this<TracerImpl> {
 public:
  struct Setup {
    std::string service;
    std::string agent_host, agent_port;  // empty host: no agent
    std::string collector;
    std::string sampling_url;
    std::vector<jthrift::Tag> process_tags;
  };
  TracerImpl(Setup setup, const Options& opts);
  ~TracerImpl() override;

  // Starts the reporter and sampler threads (after construction, so they see a whole tracer).
  void StartThreads();

  std::unique_ptr<opentracing::Span> StartSpanWithOptions(
      opentracing::string_view operation_name,
      const opentracing::StartSpanOptions& options) const noexcept override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc, std::ostream& writer) const override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& writer) const override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& writer) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(std::istream& reader) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& reader) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override;
  void Close() noexcept override;

  jaeger::Stats Stats() const override { return counters_.Snapshot(); }
  std::string ServiceName() const override { return setup_.service; }
  std::string AgentAddress() const override;
  std::string CollectorEndpoint() const override { return setup_.collector; }
  std::string SamplingURL() const override { return setup_.sampling_url; }
  std::pair<std::string, double> Sampler() const override { return sampler_->Current(); }

  // From a finishing span.
  void Report(jthrift::Span span) const;

 private:
  opentracing::expected<void> InjectText(const opentracing::SpanContext& sc,
                                         const opentracing::TextMapWriter& writer, bool escape) const;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> ExtractText(
      const opentracing::TextMapReader& reader, bool unescape) const;

  const Setup setup_;
  const Options opts_;
  mutable Counters counters_;
  const std::shared_ptr<jaeger::Sampler> sampler_;
  std::unique_ptr<Reporter> reporter_;
  std::unique_ptr<SamplerFetcher> fetcher_;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvex::voduz::jaeger
