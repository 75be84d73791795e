// A small Instana tracing sensor: span contexts in the Instana headers (X-INSTANA-T/S/L), spans
// that report themselves when finished, and a reporter that posts finished spans to the local
// agent's trace web service (http://HOST:PORT/com.instana.plugin.generic.trace, the Trace SDK's
// REST endpoint) in its documented span format: spanId, parentId, traceId, timestamp, duration,
// name, type, error, data.
//
//   auto sensor = Sensor::New(DefaultSensorOptions());
//   auto parent = Extract(incoming_md);              // nullopt: start a new trace
//   auto span = sensor->StartSpan("GET /", kEntry, parent ? &*parent : nullptr);
//   Inject(span->Context(), outgoing_md);
//   span->Finish();                                  // queued; never blocks on the agent
//
// Concurrency: a Sensor is shared by all threads; StartSpan, Finish, Flush, Stats and Close may
// be called from any thread at once. A SensorSpan is guarded, so any thread may use it, though it
// normally belongs to the thread that started it. Reporting runs on one background thread of the
// sensor; a full queue drops spans (counted) rather than wait, and Flush and Close are bounded in
// time whatever the agent does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/logger/value.h"
#include "framework/metadata/metadata.h"

namespace orvex::instanatracer {

// The propagation headers, in the canonical form the metadata map keys them by.
inline constexpr std::string_view HeaderTraceID = "X-Instana-T";
inline constexpr std::string_view HeaderSpanID = "X-Instana-S";
inline constexpr std::string_view HeaderLevel = "X-Instana-L";

inline constexpr uint16_t kDefaultAgentPort = 42699;
inline constexpr std::string_view kDefaultAgentHost = "localhost";
inline constexpr std::string_view kSpanPath = "/com.instana.plugin.generic.trace";

// Where a span sits in a call: the agent's span kinds.
enum class SpanType { kEntry = 1, kExit = 2, kIntermediate = 3 };
// "entry", "exit", "intermediate".
std::string_view SpanTypeText(SpanType t);

// The identity of a span as it travels between processes. A 128-bit trace id keeps its upper
// half in trace_id_hi (0 for a 64-bit one). A suppressed context (X-INSTANA-L: 0) has no ids:
// the caller asked that nothing be traced, and spans under it are neither reported nor given ids
// downstream.
struct SpanContext {
  uint64_t trace_id_hi = 0;
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  bool suppressed = false;
  // From "X-INSTANA-L: 1,correlationType=...;correlationId=...": the end-user monitoring
  // correlation that the first entry span of a new trace records.
  std::string correlation_type;
  std::string correlation_id;

  // The trace id as sent: 16 lower-case hex digits, or 32 when the upper half is set.
  std::string TraceIDText() const;
  // 16 lower-case hex digits.
  std::string SpanIDText() const;
};

// 16 lower-case hex digits of `id`.
std::string FormatID(uint64_t id);
// Exactly 16 hex digits (either case), not all zero; nullopt otherwise.
std::optional<uint64_t> ParseID(std::string_view text);

// The caller's span context from the Instana headers in `md` (keys matched in any letter case,
// values trimmed of blanks). nullopt, meaning "start a new trace", when the headers are absent or
// malformed: a trace id that is not 16 or 32 hex digits, a span id that is not 16, a zero id, a
// level other than "0" or "1" (optionally followed by ",correlation parts"). Level "0" gives a
// suppressed context whatever the ids; level "1" with correlation parts gives a context with no
// ids but the correlation, so that a new trace starts and records it. Never throws.
std::optional<SpanContext> Extract(const metadata::Metadata& md);

// Writes `sc` into `md` (a present map) under the canonical header keys: trace id, span id and
// level "1", or, for a suppressed context, level "0" alone with any trace and span ids removed.
void Inject(const SpanContext& sc, metadata::Metadata& md);

// The sensor's settings. DefaultSensorOptions() fills them from the environment.
struct SensorOptions {
  // Reported as data.service with every span; empty: the process's name.
  std::string Service;
  // The agent: INSTANA_AGENT_HOST (default "localhost") and INSTANA_AGENT_PORT (default 42699).
  std::string AgentHost = std::string(kDefaultAgentHost);
  uint16_t AgentPort = kDefaultAgentPort;
  // Finished spans waiting to be sent (queued or in the reporter's hands); a span finished
  // while this many wait is dropped.
  size_t QueueSize = 1000;
  // Most spans in one POST.
  size_t BatchSize = 200;
  // A partial batch is sent after waiting this long.
  std::chrono::milliseconds FlushInterval{1000};
  // Bounds of one POST: connecting, and the whole request.
  std::chrono::milliseconds ConnectTimeout{500};
  std::chrono::milliseconds RequestTimeout{2000};
  // How long Close (and so the sensor's destruction) keeps sending what is queued.
  std::chrono::milliseconds CloseTimeout{1000};
  // How long Tracer::Flush waits at most when its context has no earlier deadline.
  std::chrono::milliseconds FlushTimeout{2000};
};

// The defaults with the agent's address from INSTANA_AGENT_HOST and INSTANA_AGENT_PORT (a port
// that is not a number from 1 to 65535, or an empty host, keeps the default).
SensorOptions DefaultSensorOptions();

// Counters of the reporter, for tests and diagnostics. Every finished, recorded span ends in
// exactly one of Sent or a Dropped* counter once it has left the queue.
struct SensorStats {
  uint64_t Finished = 0;           // recorded spans finished (accepted or dropped)
  uint64_t Sent = 0;               // spans in POSTs the agent answered with 2xx
  uint64_t DroppedQueueFull = 0;   // finished while the queue was full
  uint64_t DroppedSendFailed = 0;  // in POSTs that failed: unreachable, timed out, non-2xx
  uint64_t DroppedClosed = 0;      // finished after Close, or still queued when Close gave up
  uint64_t Posts = 0;              // POSTs attempted
  uint64_t Dropped() const { return DroppedQueueFull + DroppedSendFailed + DroppedClosed; }
};

class Sensor;

// One span of the sensor. Finish reports it once; later calls do nothing.
class SensorSpan {
 public:
  SensorSpan(std::shared_ptr<Sensor> sensor, std::string name, SpanType type, SpanContext ctx,
             uint64_t parent_id);
  SensorSpan(const SensorSpan&) = delete;
  SensorSpan& operator=(const SensorSpan&) = delete;

  const SpanContext& Context() const { return ctx_; }
  uint64_t ParentID() const { return parent_id_; }
  SpanType Type() const { return type_; }
  const std::shared_ptr<Sensor>& sensor() const { return sensor_; }

  std::string Name() const;
  void SetOperationName(std::string_view name);
  // Sets a custom tag (data.sdk.custom.tags); "error" = true also marks the span erroneous.
  void SetTag(std::string key, logger::Value value);
  // The tags set so far, in the order first set.
  std::vector<std::pair<std::string, logger::Value>> Tags() const;
  // Adds one log record (data.sdk.custom.logs) of alternating keys and values, paired in order;
  // a trailing key without a value is kept with a null value; keys that are not texts are
  // recorded by their text form.
  void LogKV(const std::vector<logger::Value>& kv);
  // The log records so far, each as its key/value pairs.
  std::vector<std::vector<std::pair<std::string, logger::Value>>> Logs() const;
  // Ends the span and hands it to the sensor (not for a suppressed one). Idempotent.
  void Finish();
  bool Finished() const;

 private:
  struct LogRecord {
    int64_t ts_ms;
    std::vector<std::pair<std::string, logger::Value>> fields;
  };
  friend class Sensor;

  const std::shared_ptr<Sensor> sensor_;
  const SpanType type_;
  const SpanContext ctx_;
  const uint64_t parent_id_;
  const std::chrono::system_clock::time_point start_wall_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::string name_;
  std::vector<std::pair<std::string, logger::Value>> tags_;
  std::vector<LogRecord> logs_;
  bool finished_ = false;
};

// The sensor: starts spans and reports finished ones from its background thread.
class Sensor : public std::enable_shared_from_this<Sensor> {
  struct Key {};

 public:
  // Starts the reporting thread. Throws only if the thread cannot be started.
  static std::shared_ptr<Sensor> New(SensorOptions opts);
  // For New only (the key is private).
  Sensor(Key, SensorOptions opts);
  ~Sensor();
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  const SensorOptions& Options() const { return opts_; }
  // The service name reported (data.service).
  const std::string& Service() const { return service_; }
  // The span-interface URL the reporter posts to.
  const std::string& URL() const { return url_; }

  // A new span named `name`. With a parent carrying ids it joins the parent's trace as its
  // child; a suppressed parent gives a suppressed span; otherwise a new trace starts (recording
  // the parent's correlation, if it has one).
  std::shared_ptr<SensorSpan> StartSpan(std::string name, SpanType type,
                                        const SpanContext* parent = nullptr);

  // Sends what was queued before the call, waiting until it has been sent or dropped, or until
  // `deadline`; true when everything was handled in time. Never blocks longer than the deadline.
  bool Flush(std::chrono::steady_clock::time_point deadline);
  // Stops reporting: keeps sending what is queued for at most `timeout`, then abandons the
  // request in flight and drops the rest (counted), and joins the thread. Later finishes are
  // dropped. Idempotent; must not be called from the sensor's own thread.
  void Close(std::chrono::milliseconds timeout);
  void Close() { Close(opts_.CloseTimeout); }

  SensorStats Stats() const;

 private:
  // A finished span as reported.
  struct Record {
    SpanContext ctx;
    uint64_t parent_id = 0;
    SpanType type = SpanType::kIntermediate;
    std::string name;
    int64_t ts_ms = 0;
    int64_t d_ms = 0;
    bool error = false;
    std::vector<std::pair<std::string, logger::Value>> tags;
    std::vector<SensorSpan::LogRecord> logs;
  };
  class Http;
  void Report(Record rec);
  void Run();
  std::string Encode(std::span<const Record> batch) const;
  friend class SensorSpan;

  const SensorOptions opts_;
  const std::string service_;
  const std::string url_;
  std::unique_ptr<Http> http_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the reporter waits for spans, a flush or close
  std::condition_variable done_cv_;  // Flush waits for progress
  std::vector<Record> queue_;
  size_t in_hand_ = 0;     // spans the reporter took from the queue and has not yet handled
  uint64_t accepted_ = 0;  // spans ever put in the queue
  uint64_t handled_ = 0;   // of those, sent or dropped
  uint64_t flush_to_ = 0;  // the reporter sends at once while handled_ < flush_to_
  bool closing_ = false;
  std::chrono::steady_clock::time_point close_deadline_{};
  std::once_flag close_once_;
  std::thread thread_;

  std::atomic<uint64_t> finished_{0}, sent_{0}, dropped_full_{0}, dropped_failed_{0},
      dropped_closed_{0}, posts_{0};
};

}  // namespace orvex::instanatracer
