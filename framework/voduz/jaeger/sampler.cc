// The remote sampler: probabilistic or rate-limiting decisions for new traces, with the strategy
// fetched from the agent's sampling endpoint on a background thread.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/codec/json.h"
#include "framework/voduz/jaeger/internal.h"

namespace orvex::voduz::jaeger {
namespace {

// A trace is sampled at rate r when its low 63 bits fall under r * 2^63 (the boundary Jaeger
// clients use, so a trace is sampled alike wherever it starts).
constexpr uint64_t kMaxRandom = std::numeric_limits<int64_t>::max();

// The top bit of trace_low is masked off before comparing. At rate 0.5 the boundary is 2^62, so
// 0x8000000000000001 counts as 1 and is sampled. The early returns also keep the conversion to an
// integer in range.
bool ProbabilisticSample(double rate, uint64_t trace_low) {
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  auto boundary = static_cast<uint64_t>(static_cast<double>(kMaxRandom) * rate);
  return (trace_low & kMaxRandom) < boundary;
}

// A finite non-negative number.
std::optional<double> Number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// The largest answer read from a sampling endpoint; strategies are a few hundred bytes.
constexpr size_t kMaxStrategyBody = 1 << 20;

}  // namespace

// Gives nullopt when the kind or its number cannot be determined; FetchOnce then leaves the
// current strategy in force.
std::optional<Sampler::Strategy> Sampler::ParseStrategy(std::string_view text) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so fails
  // the next check.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  // Agents answer the type by name, older ones by number (0 probabilistic, 1 rate limiting).
  std::optional<Strategy::Kind> kind;
  // A type that is present but unknown rejects the answer; only a missing type is inferred from
  // the sections below.
  if (auto it = j.find("strategyType"); it != j.end()) {
    if (*it == "PROBABILISTIC" || *it == 0) kind = Strategy::Kind::kProbabilistic;
    if (*it == "RATE_LIMITING" || *it == 1) kind = Strategy::Kind::kRateLimiting;
    if (!kind) return std::nullopt;
  }
  // Points into j, so the result is valid only while j lives. A section that is not an object
  // counts as absent.
  auto sub = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
  };
  const nlohmann::json* prob = sub("probabilisticSampling");
  const nlohmann::json* rate = sub("rateLimitingSampling");
  const nlohmann::json* ops = sub("operationSampling");
  if (!kind) {
    // A rate section decides only without a probabilistic one; if both are there, the
    // probabilistic one wins.
    if (rate && !prob) kind = Strategy::Kind::kRateLimiting;
    else if (prob || ops) kind = Strategy::Kind::kProbabilistic;
    else return std::nullopt;
  }
  Strategy s;
  s.kind = *kind;
  std::optional<double> param;
  if (s.kind == Strategy::Kind::kRateLimiting) {
    if (rate) param = Number(*rate, "maxTracesPerSecond");
  } else if (prob) {
    param = Number(*prob, "samplingRate");
  } else if (ops) {
    // Per-operation strategies are taken as their default probability.
    param = Number(*ops, "defaultSamplingProbability");
  }
  if (!param) return std::nullopt;
  // A probability above 1 is refused, not clamped, while a rate limit such as 2.5 traces per
  // second is valid.
  if (s.kind == Strategy::Kind::kProbabilistic && *param > 1.0) return std::nullopt;
  s.param = *param;
  return s;
}

Sampler::Sampler(double initial_rate) : last_tick_(std::chrono::steady_clock::now()) {
  strategy_.kind = Strategy::Kind::kProbabilistic;
  // The finite check must come first, because clamp passes NaN through. NaN and infinity become
  // 1.0, -0.2 becomes 0 and 3 becomes 1.
  strategy_.param = std::clamp(std::isfinite(initial_rate) ? initial_rate : 1.0, 0.0, 1.0);
}

// The rate-limiting branch changes the balance, so the lock covers the whole decision and two
// threads cannot spend the same credit.
Sampler::Decision Sampler::Sample(uint64_t trace_low) {
  std::lock_guard lk(mu_);
  if (strategy_.kind == Strategy::Kind::kProbabilistic) {
    return {ProbabilisticSample(strategy_.param, trace_low), "probabilistic", strategy_.param};
  }
  // A token bucket refilled at param per second, holding at most max(param, 1) credits.
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  // Below 1 the cap has to stay at 1: with param 0.1 and a cap of 0.1 the balance could never
  // reach a full credit, while now one trace passes about every ten seconds.
  double max_balance = std::max(strategy_.param, 1.0);
  // With param 2, a balance of 0.5 and half a second gone, the balance becomes 1.5; the trace is
  // sampled and 0.5 remains.
  balance_ = std::min(max_balance, balance_ + elapsed * strategy_.param);
  bool sampled = balance_ >= 1.0;
  if (sampled) balance_ -= 1.0;
  return {sampled, "ratelimiting", strategy_.param};
}

void Sampler::Update(const Strategy& s) {
  std::lock_guard lk(mu_);
  // Each refresh usually brings the same strategy again. Returning here keeps the balance, which
  // would otherwise be refilled at each fetch and let extra traces through.
  if (s == strategy_) return;
  strategy_ = s;
  if (s.kind == Strategy::Kind::kRateLimiting) {
    // Starts with a full bucket, so param 5 allows five traces at once. The clock restarts too, so
    // time spent under the previous strategy earns no credit.
    balance_ = std::max(s.param, 1.0);
    last_tick_ = std::chrono::steady_clock::now();
  }
}

std::pair<std::string, double> Sampler::Current() const {
  std::lock_guard lk(mu_);
  return {strategy_.kind == Strategy::Kind::kProbabilistic ? "probabilistic" : "ratelimiting", strategy_.param};
}

// --- SamplerFetcher ---

SamplerFetcher::SamplerFetcher(std::shared_ptr<Sampler> sampler, std::string url_with_query, const Options& opts,
                               Counters* counters)
    : sampler_(std::move(sampler)), url_(std::move(url_with_query)), opts_(opts), counters_(counters) {
  thread_ = std::thread([this] { Run(); });
}

SamplerFetcher::~SamplerFetcher() { Close(); }

// Stops the thread and waits for it, including a fetch in flight, which OnProgress aborts. A later
// call, such as the destructor's, finds no thread to join.
void SamplerFetcher::Close() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so Run cannot miss the notification between testing the flag and going to
    // sleep. It is atomic as well because OnProgress reads it without the lock.
    stop_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Fetches once at start and then after each interval, so the initial rate applies only until the
// first usable answer. The lock is released while fetching; otherwise Close could not set stop_
// until the fetch was over.
void SamplerFetcher::Run() {
  std::unique_lock lk(mu_);
  while (!stop_.load()) {
    lk.unlock();
    try {
      FetchOnce();
    } catch (...) {
      counters_->fetch_failed.fetch_add(1, std::memory_order_relaxed);
    }
    lk.lock();
    cv_.wait_for(lk, opts_.SamplingRefreshInterval, [this] { return stop_.load(); });
  }
}

namespace {

struct Body {
  std::string text;
  bool too_large = false;
};

// May be called many times for one answer, so the limit applies to the total gathered so far.
// Returning less than was offered makes curl_easy_perform fail, and FetchOnce counts that as a
// failed fetch.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->text.size() + len > kMaxStrategyBody) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, len);
  return len;
}

// Lets Close abandon a fetch in flight (libcurl calls this at least about once a second).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

void SamplerFetcher::FetchOnce() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    counters_->fetch_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Body body;
  // Kept at 1 or more because 0 would switch the transfer's time limit off.
  long timeout_ms = static_cast<long>(std::max<int64_t>(1, opts_.SamplingTimeout.count()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status fails the check for 200 below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // libcurl calls the progress function only when this option is off, so Close depends on it to
  // interrupt a fetch.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop_);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) {
    counters_->fetch_failed.fetch_add(1, std::memory_order_relaxed);
    // An abort caused by Close is expected and not worth a log line, though it still adds to the
    // failure count.
    if (!stop_.load()) {
      LogError(fmt::format("jaeger: sampling strategy fetch from {} failed: {}", url_,
                           rc != CURLE_OK ? curl_easy_strerror(rc) : fmt::format("status {}", status)));
    }
    return;
  }
  auto s = Sampler::ParseStrategy(body.text);
  if (!s) {
    counters_->fetch_failed.fetch_add(1, std::memory_order_relaxed);
    LogError(fmt::format("jaeger: unusable sampling strategy from {}", url_));
    return;
  }
  sampler_->Update(*s);
  counters_->fetched.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orvex::voduz::jaeger
