/*
 * Builds meter options from defaults and a list of functions, puts label pairs in key order, and
 * supplies a meter that discards what it is given. Options flow one way: NewOptions fills an
 * Options value, NewMeter hands it to a NoopMeter, and Clone or Set copies it out, changes the
 * copy and wraps it in a new meter. Init instead changes the stored options, under the mutex that
 * the readers also take. The process-wide meter lives in a slot that is given MakeDefault as its
 * factory, so DefaultMeter needs no earlier set-up call.
 */
#include "framework/meter/meter.h"
#include "framework/base/default_slot.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace orvex::meter {

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Address = DefaultAddress;
  o.Path = DefaultPath;
  o.MetricPrefix = DefaultMetricPrefix;
  o.LabelPrefix = DefaultLabelPrefix;
  // The defaults must be in place before this loop, since an option simply overwrites its field
  // and the last writer wins. Empty std::function entries are skipped because calling one would
  // throw std::bad_function_call.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
Option Name(std::string name) {
  // The captured string is copied into the options, not moved, so one Option can be applied to
  // several Options values with the same result.
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Address(std::string addr) {
  return [addr = std::move(addr)](Options& o) { o.Address = addr; };
}
Option Path(std::string path) {
  return [path = std::move(path)](Options& o) { o.Path = path; };
}
Option MetricPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Options& o) { o.MetricPrefix = prefix; };
}
Option LabelPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Options& o) { o.LabelPrefix = prefix; };
}
Option Labels(std::vector<std::string> labels) {
  return [labels = std::move(labels)](Options& o) {
    o.Labels.insert(o.Labels.end(), labels.begin(), labels.end());
  };
}
Option WriteProcessMetrics(bool b) {
  return [b](Options& o) { o.WriteProcessMetrics = b; };
}
Option WriteFDMetrics(bool b) {
  return [b](Options& o) { o.WriteFDMetrics = b; };
}

void SortLabelsByKey(std::vector<std::string>& labels) {
  // Integer division leaves an odd last string out: 5 strings give 2 pairs, so indexes 0 to 3 are
  // rewritten and index 4 is not touched.
  const size_t pairs = labels.size() / 2;
  std::vector<std::pair<std::string, std::string>> kv;
  kv.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    kv.emplace_back(std::move(labels[2 * i]), std::move(labels[2 * i + 1]));
  }
  // Comparing keys alone needs a stable sort to keep equal keys in input order; comparing whole
  // pairs would reorder them by value.
  std::stable_sort(kv.begin(), kv.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < pairs; ++i) {
    labels[2 * i] = std::move(kv[i].first);
    labels[2 * i + 1] = std::move(kv[i].second);
  }
}

std::vector<std::string>& BuildLabels(std::vector<std::string>& labels) {
  // An empty vector has remainder 0, so pop_back is not reached without an element to remove.
  if (labels.size() % 2 == 1) labels.pop_back();
  SortLabelsByKey(labels);
  return labels;
}

namespace {

// The labels are set in the constructor and not touched again, and the other methods hold no
// state, so this class needs no lock.
class NoopCounter final : public meter::Counter {
 public:
  explicit NoopCounter(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  void Add(int64_t) override {}
  void Dec() override {}
  uint64_t Get() const override { return 0; }
  void Inc() override {}
  void Set(uint64_t) override {}

 private:
  std::vector<std::string> labels_;
};

class NoopFloatCounter final : public meter::FloatCounter {
 public:
  explicit NoopFloatCounter(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  void Add(double) override {}
  double Get() const override { return 0; }
  void Set(double) override {}
  void Sub(double) override {}

 private:
  std::vector<std::string> labels_;
};

class NoopGauge final : public meter::Gauge {
 public:
  explicit NoopGauge(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  double Get() const override { return 0; }

 private:
  std::vector<std::string> labels_;
};

class NoopHistogram final : public meter::Histogram {
 public:
  explicit NoopHistogram(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  void Reset() override {}
  void Update(double) override {}
  void UpdateDuration(std::chrono::steady_clock::time_point) override {}

 private:
  std::vector<std::string> labels_;
};

class NoopSummary final : public meter::Summary {
 public:
  explicit NoopSummary(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  void Update(double) override {}
  void UpdateDuration(std::chrono::steady_clock::time_point) override {}

 private:
  std::vector<std::string> labels_;
};

// Options are guarded because the process-wide default may be Init-ed by one component while
// another copies its options.
class NoopMeter final : public Meter {
 public:
  explicit NoopMeter(meter::Options opts) : opts_(std::move(opts)) {}

  std::shared_ptr<Meter> Clone(const std::vector<Option>& opts) const override {
    // Options() locks, copies and unlocks before the loop starts, so the options here run without
    // the mutex and change just the local copy.
    meter::Options copy = Options();
    for (const auto& opt : opts) {
      if (opt) opt(copy);
    }
    return std::make_shared<NoopMeter>(std::move(copy));
  }
  std::shared_ptr<Meter> Set(const std::vector<Option>& opts) const override { return Clone(opts); }

  std::shared_ptr<meter::Counter> Counter(std::string_view,
                                          const std::vector<std::string>& labels) override {
    // The metric gets its own copy of the caller's labels. The name is ignored, and the meter's
    // own Labels option is not merged in.
    return std::make_shared<NoopCounter>(labels);
  }
  std::shared_ptr<meter::FloatCounter> FloatCounter(std::string_view,
                                                    const std::vector<std::string>& labels) override {
    return std::make_shared<NoopFloatCounter>(labels);
  }
  std::shared_ptr<meter::Gauge> Gauge(std::string_view, std::function<double()>,
                                      const std::vector<std::string>& labels) override {
    return std::make_shared<NoopGauge>(labels);
  }
  std::shared_ptr<meter::Histogram> Histogram(std::string_view,
                                              const std::vector<std::string>& labels) override {
    return std::make_shared<NoopHistogram>(labels);
  }
  std::shared_ptr<meter::Summary> Summary(std::string_view,
                                          const std::vector<std::string>& labels) override {
    return std::make_shared<NoopSummary>(labels);
  }
  std::shared_ptr<meter::Summary> SummaryExt(std::string_view, std::chrono::nanoseconds,
                                             const std::vector<double>&,
                                             const std::vector<std::string>& labels) override {
    return std::make_shared<NoopSummary>(labels);
  }

  orvex::Error Init(const std::vector<Option>& opts) override {
    // The lock is held while the options run, so readers see either none or all of one Init call's
    // changes. An option passed here must not call Name, Options or Clone on this same meter,
    // because std::mutex is not recursive.
    std::lock_guard lk(mu_);
    for (const auto& opt : opts) {
      if (opt) opt(opts_);
    }
    return {};
  }
  std::string Name() const override {
    std::lock_guard lk(mu_);
    return opts_.Name;
  }
  meter::Options Options() const override {
    std::lock_guard lk(mu_);
    // The returned copy is made before the lock guard is destroyed, so it cannot mix values from
    // before and after an Init.
    return opts_;
  }
  std::string String() const override { return "noop"; }
  orvex::Error Write(std::ostream&, const std::vector<Option>&) override { return {}; }

 private:
  mutable std::mutex mu_;
  meter::Options opts_;
};

// Declared ahead of Slot, which needs its address; the body comes after NewMeter, which it calls.
std::shared_ptr<Meter> MakeDefault();

orvex::DefaultSlot<Meter>& Slot() {
  // A function-local static is built on the first call, and the language makes that thread-safe,
  // so use from another file's static initialisers does not depend on initialisation order.
  static orvex::DefaultSlot<Meter> slot(MakeDefault);
  return slot;
}

}  // namespace

std::shared_ptr<Meter> NewMeter(const std::vector<Option>& opts) {
  return std::make_shared<NoopMeter>(NewOptions(opts));
}

namespace {
// Runs NewOptions with an empty list, so the default meter takes the package variables as they
// stand when it is built, not as they were at program start.
std::shared_ptr<Meter> MakeDefault() { return NewMeter(); }
}  // namespace

std::shared_ptr<Meter> DefaultMeter() {
  return Slot().Get();
}

void SetDefaultMeter(std::shared_ptr<Meter> m) {
  Slot().Set(std::move(m));
}

}  // namespace orvex::meter
