#include "modules/prometheus/prometheus.h"

#include <prometheus/check_names.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "modules/prometheus/collectors.h"

namespace orvex::prometheusmeter {
namespace {

using Clock = std::chrono::steady_clock;

// The label hash only indexes a family's series (a hit is confirmed by comparing the pairs), so
// it is built for speed: eight bytes per step, where a byte-wise hash such as FNV-1a spent a
// quarter of a lookup on the labels of one request.
inline uint64_t Mix(uint64_t h, uint64_t w) {
  h ^= w;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

inline uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whole-word loads only (a tail is read as the string's last word, overlapping the one before):
// a byte-wise tail stalls on the store it was assembled in.
inline uint64_t HashPiece(uint64_t h, std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  h = Mix(h, n);
  if (n >= 8) {
    const char* end = p + n;
    for (; end - p > 8; p += 8) h = Mix(h, Load64(p));
    return Mix(h, Load64(end - 8));
  }
  if (n >= 4) return Mix(h, (Load32(p) << 32) | Load32(p + n - 4));
  if (n > 0) {
    const auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return Mix(h, (b(0) << 16) | (b(n / 2) << 8) | b(n - 1));
  }
  return h;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// ---- label sets, built on the stack ----

// Trivial (no member initialisers), so the inline array of a LabelSet costs nothing to set up.
struct LabelView {
  std::string_view key() const { return {k, kn}; }  // without the label prefix
  std::string_view value() const { return {v, vn}; }
  const char* k;
  size_t kn;
  const char* v;
  size_t vn;
};

LabelView View(std::string_view key, std::string_view value) {
  return LabelView{key.data(), key.size(), value.data(), value.size()};
}

// The label set of one lookup: the meter's labels then the call's, read as pairs (a trailing odd
// string dropped), sorted by key (stable), the first pair of a key kept. Views into the two lists,
// which must outlive it. No allocation for up to kInline pairs.
class LabelSet {
 public:
  static constexpr size_t kInline = 16;

  LabelSet(std::string_view prefix, const std::vector<std::string>& own,
           const std::vector<std::string>& call)
      : prefix_(prefix) {
    const size_t total = own.size() + call.size();
    const size_t pairs = total / 2;
    if (pairs > kInline) {
      heap_.resize(pairs);
      data_ = heap_.data();
    } else {
      data_ = inline_;
    }
    auto at = [&](size_t i) -> std::string_view { return i < own.size() ? own[i] : call[i - own.size()]; };
    // Insertion sort: stable, allocation-free, and fastest for the few pairs a lookup has.
    for (size_t p = 0; p < pairs; ++p) {
      const LabelView v = View(at(2 * p), at(2 * p + 1));
      size_t j = size_;
      while (j > 0 && v.key() < data_[j - 1].key()) {
        data_[j] = data_[j - 1];
        --j;
      }
      if (j > 0 && data_[j - 1].key() == v.key()) {
        // A later pair of a key already present: the first one wins. Undo the shift.
        for (size_t k = j; k < size_; ++k) data_[k] = data_[k + 1];
        continue;
      }
      data_[j] = v;
      ++size_;
    }
    // The label prefix is left out: every key of one lookup has it, and Matches compares it.
    hash_ = 0;
    for (size_t i = 0; i < size_; ++i) hash_ = HashPiece(HashPiece(hash_, data_[i].key()), data_[i].value());
  }
  LabelSet(const LabelSet&) = delete;
  LabelSet& operator=(const LabelSet&) = delete;

  uint64_t hash() const { return hash_; }

  // Whether `stored` (prefixed keys and values, flat) is this set.
  bool Matches(const std::vector<std::string>& stored) const {
    if (stored.size() != 2 * size_) return false;
    for (size_t i = 0; i < size_; ++i) {
      const std::string& k = stored[2 * i];
      if (k.size() != prefix_.size() + data_[i].kn || !k.starts_with(prefix_) ||
          std::string_view(k).substr(prefix_.size()) != data_[i].key() || stored[2 * i + 1] != data_[i].value()) {
        return false;
      }
    }
    return true;
  }

  std::vector<std::string> Materialize() const {
    std::vector<std::string> out;
    out.reserve(2 * size_);
    for (size_t i = 0; i < size_; ++i) {
      std::string k;
      k.reserve(prefix_.size() + data_[i].kn);
      k.append(prefix_).append(data_[i].key());
      out.push_back(std::move(k));
      out.emplace_back(data_[i].value());
    }
    return out;
  }

 private:
  std::string_view prefix_;
  LabelView inline_[kInline];
  std::vector<LabelView> heap_;
  LabelView* data_ = nullptr;
  size_t size_ = 0;
  uint64_t hash_ = 0;
};

// ---- metric records ----

// Every lookup changes a record's owner count and every update its values, while lookups on all
// threads read its labels: the count lives in a block of its own (not beside the record, as
// make_shared would put it) and the values on a cache line of their own, so reading the labels
// contends with neither.
constexpr size_t kLine = 64;

template <typename Rec, typename... Args>
std::shared_ptr<Rec> Own(Args&&... args) {
  return std::shared_ptr<Rec>(std::make_unique<Rec>(std::forward<Args>(args)...));
}

// What every record carries: its prefixed labels, sorted, one pair per key.
struct SeriesInfo {
  std::vector<std::string> labels;
  uint64_t hash = 0;
  bool exposable = true;  // label keys valid names, values valid UTF-8
};

bool ExposableLabels(const std::vector<std::string>& labels, std::initializer_list<std::string_view> reserved) {
  for (size_t i = 0; i + 1 < labels.size(); i += 2) {
    if (!prometheus::CheckLabelName(labels[i]) || !ValidUtf8(labels[i + 1])) return false;
    for (std::string_view r : reserved) {
      if (labels[i] == r) return false;
    }
  }
  return true;
}

void FillLabels(prometheus::ClientMetric& m, const std::vector<std::string>& labels) {
  m.label.reserve(labels.size() / 2);
  for (size_t i = 0; i + 1 < labels.size(); i += 2) m.label.push_back({labels[i], labels[i + 1]});
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class CounterRec final : public meter::Counter {
 public:
  static constexpr prometheus::MetricType kType = prometheus::MetricType::Gauge;
  explicit CounterRec(SeriesInfo info) : info(std::move(info)) {}
  void Add(int64_t n) override { c_.Increment(static_cast<double>(n)); }
  void Dec() override { c_.Decrement(); }
  uint64_t Get() const override {
    const double v = c_.Value();
    if (!(v > 0)) return 0;  // negative, zero or NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
  }
  void Inc() override { c_.Increment(); }
  void Set(uint64_t n) override { c_.Set(static_cast<double>(n)); }
  bool Collect(prometheus::ClientMetric& m) const {
    m.gauge.value = c_.Value();
    return true;
  }
  SeriesInfo info;

 private:
  alignas(kLine) prometheus::Gauge c_;
};

class FloatCounterRec final : public meter::FloatCounter {
 public:
  static constexpr prometheus::MetricType kType = prometheus::MetricType::Gauge;
  explicit FloatCounterRec(SeriesInfo info) : info(std::move(info)) {}
  void Add(double x) override { c_.Increment(x); }
  double Get() const override { return c_.Value(); }
  void Set(double x) override { c_.Set(x); }
  void Sub(double x) override { c_.Increment(-x); }
  bool Collect(prometheus::ClientMetric& m) const {
    m.gauge.value = c_.Value();
    return true;
  }
  SeriesInfo info;

 private:
  alignas(kLine) prometheus::Gauge c_;
};

class GaugeRec final : public meter::Gauge {
 public:
  static constexpr prometheus::MetricType kType = prometheus::MetricType::Gauge;
  GaugeRec(SeriesInfo info, std::function<double()> fn) : info(std::move(info)), fn_(std::move(fn)) {}
  double Get() const override {
    double v = 0;
    Read(v);
    return v;
  }
  // A value function that throws (or is empty) has no value: Get reads 0, Write leaves it out.
  bool Collect(prometheus::ClientMetric& m) const { return Read(m.gauge.value); }
  SeriesInfo info;

 private:
  bool Read(double& v) const {
    if (!fn_) return false;
    try {
      v = fn_();
      return true;
    } catch (...) {
      return false;
    }
  }
  const std::function<double()> fn_;
};

constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Bucket counts, sum and count in atomics: an update takes no lock. A snapshot taken during
// updates may count an observation in one field and not yet in another.
class HistogramRec final : public meter::Histogram {
 public:
  static constexpr prometheus::MetricType kType = prometheus::MetricType::Histogram;
  explicit HistogramRec(SeriesInfo info) : info(std::move(info)) {}
  void Reset() override {}
  void Update(double x) override {
    size_t i = 0;
    while (i < kBuckets.size() && !(x <= kBuckets[i])) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(x, std::memory_order_relaxed);
  }
  void UpdateDuration(Clock::time_point start) override { Update(Seconds(start)); }
  bool Collect(prometheus::ClientMetric& m) const {
    uint64_t cumulative = 0;
    m.histogram.bucket.resize(kBuckets.size() + 1);
    for (size_t i = 0; i <= kBuckets.size(); ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      m.histogram.bucket[i].cumulative_count = cumulative;
      m.histogram.bucket[i].upper_bound =
          i < kBuckets.size() ? kBuckets[i] : std::numeric_limits<double>::infinity();
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
    return true;
  }
  SeriesInfo info;

 private:
  alignas(kLine) std::array<std::atomic<uint64_t>, kBuckets.size() + 1> counts_{};
  std::atomic<double> sum_{0};
};

// A summary: count and sum in atomics, or, made by SummaryExt, the library's windowed summary
// with the fixed quantiles (which locks its own mutex per observation).
class SummaryRec final : public meter::Summary {
 public:
  static constexpr prometheus::MetricType kType = prometheus::MetricType::Summary;
  explicit SummaryRec(SeriesInfo info) : info(std::move(info)) {}
  SummaryRec(SeriesInfo info, std::chrono::milliseconds window)
      : info(std::move(info)),
        windowed_(std::make_unique<prometheus::Summary>(
            prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}, window)) {}
  void Update(double x) override {
    if (windowed_) {
      windowed_->Observe(x);
      return;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(x, std::memory_order_relaxed);
  }
  void UpdateDuration(Clock::time_point start) override { Update(Seconds(start)); }
  bool Collect(prometheus::ClientMetric& m) const {
    if (windowed_) {
      m.summary = windowed_->Collect().summary;
      return true;
    }
    m.summary.sample_count = count_.load(std::memory_order_relaxed);
    m.summary.sample_sum = sum_.load(std::memory_order_relaxed);
    return true;
  }
  SeriesInfo info;

 private:
  std::unique_ptr<prometheus::Summary> windowed_;
  alignas(kLine) std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// ---- stores ----

// Heterogeneous keys for the family maps, so a lookup finds MetricPrefix + name unjoined.
struct NameKey {
  std::string_view prefix;
  std::string_view name;
};

// The library's word-at-a-time string hash of the joined name; the two parts are joined on the
// stack (a name too long for it, on the heap).
struct NameHash {
  using is_transparent = void;
  size_t operator()(const NameKey& k) const {
    const size_t n = k.prefix.size() + k.name.size();
    char buf[256];
    if (n > sizeof buf) return (*this)(std::string(k.prefix).append(k.name));
    std::copy(k.prefix.begin(), k.prefix.end(), buf);
    std::copy(k.name.begin(), k.name.end(), buf + k.prefix.size());
    return std::hash<std::string_view>()(std::string_view(buf, n));
  }
  size_t operator()(const std::string& s) const { return std::hash<std::string_view>()(s); }
};

struct NameEq {
  using is_transparent = void;
  static bool Same(const std::string& s, const NameKey& k) {
    return s.size() == k.prefix.size() + k.name.size() && s.starts_with(k.prefix) &&
           std::string_view(s).substr(k.prefix.size()) == k.name;
  }
  bool operator()(const std::string& a, const std::string& b) const { return a == b; }
  bool operator()(const std::string& a, const NameKey& b) const { return Same(a, b); }
  bool operator()(const NameKey& a, const std::string& b) const { return Same(b, a); }
};

template <typename Rec>
struct Family {
  std::string name;
  bool exposable = true;
  std::unordered_multimap<uint64_t, size_t> index;  // label hash -> position in series
  // Append-only: records live as long as the store, so Write may hold raw pointers to them.
  std::vector<std::shared_ptr<Rec>> series;
};

template <typename Rec>
struct Store {
  std::unordered_map<std::string, std::unique_ptr<Family<Rec>>, NameHash, NameEq> by_name;
  std::vector<Family<Rec>*> order;

  const std::shared_ptr<Rec>* Find(const NameKey& key, const LabelSet& set) const {
    auto it = by_name.find(key);
    if (it == by_name.end()) return nullptr;
    const Family<Rec>& f = *it->second;
    auto [b, e] = f.index.equal_range(set.hash());
    for (; b != e; ++b) {
      const std::shared_ptr<Rec>& r = f.series[b->second];
      if (set.Matches(r->info.labels)) return &r;
    }
    return nullptr;
  }
};

// The collectors registered by Init, by name; each name once.
class Registry {
 public:
  void Register(std::string name, std::shared_ptr<prometheus::Collectable> c) {
    std::lock_guard lk(mu_);
    for (const auto& [n, _] : entries_) {
      if (n == name) return;  // a second registration is ignored
    }
    entries_.emplace_back(std::move(name), std::move(c));
  }
  // The collectors' families in registration order; throws what a collector throws.
  std::vector<prometheus::MetricFamily> Gather() const {
    std::vector<std::shared_ptr<prometheus::Collectable>> cs;
    {
      std::lock_guard lk(mu_);
      for (const auto& e : entries_) cs.push_back(e.second);
    }
    std::vector<prometheus::MetricFamily> out;
    for (const auto& c : cs) {
      auto fs = c->Collect();
      std::move(fs.begin(), fs.end(), std::back_inserter(out));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<prometheus::Collectable>>> entries_;
};

// A reader-writer lock whose readers spread over shards, one cache line each, so that request
// threads looking metrics up in parallel do not contend on one lock word; a writer (a lookup that
// creates, Init) takes every shard. A thread keeps the shard it was given first.
class ShardedSharedMutex {
 public:
  static constexpr size_t kShards = 16;

  size_t lock_shared() {
    const size_t i = ThreadShard();
    shards_[i].mu.lock_shared();
    return i;
  }
  void unlock_shared(size_t i) { shards_[i].mu.unlock_shared(); }
  void lock() {
    for (auto& s : shards_) s.mu.lock();
  }
  void unlock() {
    for (auto& s : shards_) s.mu.unlock();
  }

 private:
  struct alignas(64) Shard {
    std::shared_mutex mu;
  };
  static size_t ThreadShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }
  std::array<Shard, kShards> shards_;
};

class ReadLock {
 public:
  explicit ReadLock(ShardedSharedMutex& mu) : mu_(mu), shard_(mu.lock_shared()) {}
  ~ReadLock() { mu_.unlock_shared(shard_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  ShardedSharedMutex& mu_;
  const size_t shard_;
};

// What a meter shares with its clones: the lock, the registry and the five stores. The lock also
// guards the options of every meter that shares it.
struct Shared {
  mutable ShardedSharedMutex mu;
  Registry registry;
  Store<CounterRec> counters;
  Store<FloatCounterRec> float_counters;
  Store<GaugeRec> gauges;
  Store<HistogramRec> histograms;
  Store<SummaryRec> summaries;
};

std::chrono::milliseconds SummaryWindow(std::chrono::nanoseconds window) {
  using namespace std::chrono_literals;
  // The library rotates its window in steps of a fifth of it; a zero step would never advance.
  if (window <= 0ns) return 10min;
  if (window < 1s) return 1s;
  return std::chrono::duration_cast<std::chrono::milliseconds>(window);
}

class PrometheusMeter final : public meter::Meter {
 public:
  PrometheusMeter(meter::Options opts, std::shared_ptr<Shared> shared)
      : opts_(std::move(opts)), shared_(std::move(shared)) {}

  std::shared_ptr<meter::Meter> Clone(const std::vector<meter::Option>& opts) const override {
    return std::make_shared<PrometheusMeter>(Changed(opts), shared_);
  }
  std::shared_ptr<meter::Meter> Set(const std::vector<meter::Option>& opts) const override {
    return std::make_shared<PrometheusMeter>(Changed(opts), std::make_shared<Shared>());
  }

  std::shared_ptr<meter::Counter> Counter(std::string_view name,
                                          const std::vector<std::string>& labels) override {
    return Lookup(shared_->counters, name, labels, {}, [](SeriesInfo i) { return Own<CounterRec>(std::move(i)); });
  }
  std::shared_ptr<meter::FloatCounter> FloatCounter(std::string_view name,
                                                    const std::vector<std::string>& labels) override {
    return Lookup(shared_->float_counters, name, labels, {},
                  [](SeriesInfo i) { return Own<FloatCounterRec>(std::move(i)); });
  }
  std::shared_ptr<meter::Gauge> Gauge(std::string_view name, std::function<double()> value,
                                      const std::vector<std::string>& labels) override {
    return Lookup(shared_->gauges, name, labels, {}, [&value](SeriesInfo i) {
      return Own<GaugeRec>(std::move(i), std::move(value));
    });
  }
  std::shared_ptr<meter::Histogram> Histogram(std::string_view name,
                                              const std::vector<std::string>& labels) override {
    return Lookup(shared_->histograms, name, labels, {"le"},
                  [](SeriesInfo i) { return Own<HistogramRec>(std::move(i)); });
  }
  std::shared_ptr<meter::Summary> Summary(std::string_view name,
                                          const std::vector<std::string>& labels) override {
    return Lookup(shared_->summaries, name, labels, {"quantile"},
                  [](SeriesInfo i) { return Own<SummaryRec>(std::move(i)); });
  }
  std::shared_ptr<meter::Summary> SummaryExt(std::string_view name, std::chrono::nanoseconds window,
                                             const std::vector<double>&,
                                             const std::vector<std::string>& labels) override {
    return Lookup(shared_->summaries, name, labels, {"quantile"}, [window](SeriesInfo i) {
      return Own<SummaryRec>(std::move(i), SummaryWindow(window));
    });
  }

  orvex::Error Init(const std::vector<meter::Option>& opts) override {
    bool collectors = false;
    {
      std::unique_lock lk(shared_->mu);
      for (const auto& opt : opts) {
        if (opt) opt(opts_);
      }
      collectors = opts_.WriteProcessMetrics || opts_.WriteFDMetrics;
    }
    if (collectors) {
      shared_->registry.Register("process", internal::NewProcessCollector());
      shared_->registry.Register("runtime", internal::NewRuntimeCollector());
    }
    return {};
  }
  std::string Name() const override {
    ReadLock lk(shared_->mu);
    return opts_.Name;
  }
  meter::Options Options() const override {
    ReadLock lk(shared_->mu);
    return opts_;
  }
  std::string String() const override { return "prometheus"; }

  orvex::Error Write(std::ostream& out, const std::vector<meter::Option>& opts) override {
    // Options given to Write change nothing in the output; they are applied to a copy only.
    (void)Changed(opts);
    std::vector<prometheus::MetricFamily> families;
    try {
      families = shared_->registry.Gather();
    } catch (const std::exception& e) {
      return orvex::Errorf("prometheus: gathering collectors: {}", e.what());
    } catch (...) {
      return orvex::Error::New("prometheus: gathering collectors failed");
    }
    std::unordered_set<std::string> written;
    for (const auto& f : families) written.insert(f.name);
    Snapshot snap;
    {
      ReadLock lk(shared_->mu);
      Take(shared_->counters, snap.counters);
      Take(shared_->gauges, snap.gauges);
      Take(shared_->float_counters, snap.float_counters);
      Take(shared_->histograms, snap.histograms);
      Take(shared_->summaries, snap.summaries);
    }
    Render(snap.counters, written, families);
    Render(snap.gauges, written, families);
    Render(snap.float_counters, written, families);
    Render(snap.histograms, written, families);
    Render(snap.summaries, written, families);
    try {
      prometheus::TextSerializer().Serialize(out, families);
    } catch (...) {
      // Errors of the writer are not reported.
    }
    return {};
  }

 private:
  template <typename Rec>
  struct Taken {
    const Family<Rec>* family;
    std::vector<const Rec*> series;
  };
  struct Snapshot {
    std::vector<Taken<CounterRec>> counters;
    std::vector<Taken<GaugeRec>> gauges;
    std::vector<Taken<FloatCounterRec>> float_counters;
    std::vector<Taken<HistogramRec>> histograms;
    std::vector<Taken<SummaryRec>> summaries;
  };

  meter::Options Changed(const std::vector<meter::Option>& opts) const {
    meter::Options copy = Options();
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    return copy;
  }

  // Lookup-and-create: the shared side of the lock finds an existing record without allocating;
  // a miss takes the exclusive side, looks again and creates.
  template <typename Rec, typename Make>
  std::shared_ptr<Rec> Lookup(Store<Rec>& store, std::string_view name,
                              const std::vector<std::string>& labels,
                              std::initializer_list<std::string_view> reserved, Make&& make) {
    {
      ReadLock lk(shared_->mu);
      const LabelSet set(opts_.LabelPrefix, opts_.Labels, labels);
      if (const auto* r = store.Find(NameKey{opts_.MetricPrefix, name}, set)) return *r;
    }
    std::unique_lock lk(shared_->mu);
    const LabelSet set(opts_.LabelPrefix, opts_.Labels, labels);
    const NameKey key{opts_.MetricPrefix, name};
    if (const auto* r = store.Find(key, set)) return *r;
    auto it = store.by_name.find(key);
    if (it == store.by_name.end()) {
      auto f = std::make_unique<Family<Rec>>();
      f->name.reserve(key.prefix.size() + key.name.size());
      f->name.append(key.prefix).append(key.name);
      f->exposable = prometheus::CheckMetricName(f->name);
      store.order.push_back(f.get());
      std::string fname = f->name;
      it = store.by_name.emplace(std::move(fname), std::move(f)).first;
    }
    Family<Rec>& fam = *it->second;
    SeriesInfo info;
    info.labels = set.Materialize();
    info.hash = set.hash();
    info.exposable = ExposableLabels(info.labels, reserved);
    std::shared_ptr<Rec> rec = make(std::move(info));
    fam.index.emplace(rec->info.hash, fam.series.size());
    fam.series.push_back(rec);
    return rec;
  }

  template <typename Rec>
  static void Take(const Store<Rec>& store, std::vector<Taken<Rec>>& out) {
    out.reserve(store.order.size());
    for (const Family<Rec>* f : store.order) {
      Taken<Rec> t{f, {}};
      t.series.reserve(f->series.size());
      for (const auto& s : f->series) t.series.push_back(s.get());
      out.push_back(std::move(t));
    }
  }

  template <typename Rec>
  static void Render(const std::vector<Taken<Rec>>& taken, std::unordered_set<std::string>& written,
                     std::vector<prometheus::MetricFamily>& families) {
    for (const auto& t : taken) {
      if (!t.family->exposable || !written.insert(t.family->name).second) continue;
      prometheus::MetricFamily fam;
      fam.name = t.family->name;
      fam.type = Rec::kType;
      fam.metric.reserve(t.series.size());
      for (const Rec* r : t.series) {
        if (!r->info.exposable) continue;
        prometheus::ClientMetric m;
        if (!r->Collect(m)) continue;
        FillLabels(m, r->info.labels);
        fam.metric.push_back(std::move(m));
      }
      families.push_back(std::move(fam));
    }
  }

  meter::Options opts_;  // guarded by shared_->mu
  const std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<meter::Meter> NewMeter(const std::vector<meter::Option>& opts) {
  return std::make_shared<PrometheusMeter>(meter::NewOptions(opts), std::make_shared<Shared>());
}

}  // namespace orvex::prometheusmeter
