// The meter contract: a Meter creates named metrics with label pairs and writes them out.
//
// Labels are flat lists of strings read as pairs (key, value, key, value...). The process-wide
// default meter does nothing until the service presets install a real one at start-up; components
// copy DefaultMeter() into their options when their options are built.
//
// Concurrency: a Meter and the metrics it returns may be used from any thread. Init and Set are
// meant for start-up, before the meter is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"

namespace orvex::meter {

// Package defaults read by NewOptions. Plain variables: a program may change them during
// start-up, before any options are built and before other threads run (the service presets set
// DefaultAddress to ":8080"); they are only read afterwards.
inline std::string DefaultAddress = ":9090";
inline std::string DefaultPath = "/metrics";
inline std::string DefaultMetricPrefix = "voduz_";
inline std::string DefaultLabelPrefix = "voduz_";

struct Options {
  // Carrier of implementation-specific settings.
  orvex::Context Context = orvex::Background();
  std::string Name;
  // Where the metrics are meant to be served; carried, not served by the framework.
  std::string Address;
  std::string Path;
  // Put in front of every metric name and every label key.
  std::string MetricPrefix;
  std::string LabelPrefix;
  // Label pairs added to every metric of the meter, ahead of the pairs given at creation.
  std::vector<std::string> Labels;
  bool WriteProcessMetrics = false;
  bool WriteFDMetrics = false;
};

using Option = std::function<void(Options&)>;

// The defaults (Address, Path and the prefixes from the package variables above, read now),
// then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

Option Context(const orvex::Context& ctx);
Option Name(std::string name);
Option Address(std::string addr);
Option Path(std::string path);
Option MetricPrefix(std::string prefix);
Option LabelPrefix(std::string prefix);
// Appends to Labels; labels set earlier stay. Labels("type", "grpc") or Labels({"a", "b"}).
Option Labels(std::vector<std::string> labels);
template <typename... S>
  requires(sizeof...(S) > 0 && (std::is_constructible_v<std::string, S> && ...))
Option Labels(S&&... labels) {
  return Labels(std::vector<std::string>{std::string(std::forward<S>(labels))...});
}
Option WriteProcessMetrics(bool b);
Option WriteFDMetrics(bool b);

// Sorts the complete pairs of `labels` by key (byte-wise), moving each value with its key; pairs
// with equal keys keep their order. A trailing odd string stays where it is.
void SortLabelsByKey(std::vector<std::string>& labels);
// Drops a trailing odd string, then sorts the pairs by key, in place; returns `labels`.
std::vector<std::string>& BuildLabels(std::vector<std::string>& labels);

// Metrics. Implementations are safe for concurrent use.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(int64_t n) = 0;
  virtual void Dec() = 0;
  virtual uint64_t Get() const = 0;
  virtual void Inc() = 0;
  virtual void Set(uint64_t n) = 0;
};

class FloatCounter {
 public:
  virtual ~FloatCounter() = default;
  virtual void Add(double x) = 0;
  virtual double Get() const = 0;
  virtual void Set(double x) = 0;
  virtual void Sub(double x) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual double Get() const = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Reset() = 0;
  virtual void Update(double x) = 0;
  // Records the seconds elapsed since `start`.
  virtual void UpdateDuration(std::chrono::steady_clock::time_point start) = 0;
};

class Summary {
 public:
  virtual ~Summary() = default;
  virtual void Update(double x) = 0;
  // Records the seconds elapsed since `start`.
  virtual void UpdateDuration(std::chrono::steady_clock::time_point start) = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;

  // A meter with a copy of these options changed by `opts`; this meter is unchanged. What the
  // copy shares with this meter (a metric store, say) is the implementation's choice.
  virtual std::shared_ptr<Meter> Clone(const std::vector<Option>& opts = {}) const = 0;

  // Metric lookups. `labels` are pairs; the meter's own Labels option comes first. Whether a
  // second call with the same name and labels returns the same metric is up to the meter.
  virtual std::shared_ptr<meter::Counter> Counter(std::string_view name,
                                                  const std::vector<std::string>& labels = {}) = 0;
  virtual std::shared_ptr<meter::FloatCounter> FloatCounter(
      std::string_view name, const std::vector<std::string>& labels = {}) = 0;
  // The gauge's value is `value()` at the time it is read; `value` must be safe to call from
  // any thread for as long as the meter may read it.
  virtual std::shared_ptr<meter::Gauge> Gauge(std::string_view name, std::function<double()> value,
                                              const std::vector<std::string>& labels = {}) = 0;
  virtual std::shared_ptr<meter::Histogram> Histogram(
      std::string_view name, const std::vector<std::string>& labels = {}) = 0;
  virtual std::shared_ptr<meter::Summary> Summary(std::string_view name,
                                                  const std::vector<std::string>& labels = {}) = 0;
  virtual std::shared_ptr<meter::Summary> SummaryExt(std::string_view name,
                                                     std::chrono::nanoseconds window,
                                                     const std::vector<double>& quantiles,
                                                     const std::vector<std::string>& labels = {}) = 0;

  // Applies `opts` to this meter's options in place and prepares the meter.
  virtual orvex::Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual meter::Options Options() const = 0;
  // A new meter with a copy of these options changed by `opts`.
  virtual std::shared_ptr<Meter> Set(const std::vector<Option>& opts = {}) const = 0;
  // The implementation's kind: "noop", "prometheus", ...
  virtual std::string String() const = 0;
  // Writes every metric to `out`. `out` is used only during the call.
  virtual orvex::Error Write(std::ostream& out, const std::vector<Option>& opts = {}) = 0;
};

// A do-nothing meter whose options are NewOptions(opts). Its metrics hold the labels they were
// made with, ignore every update and read 0; each lookup returns a new metric; Write writes
// nothing; Gauge never calls the value function.
std::shared_ptr<Meter> NewMeter(const std::vector<Option>& opts = {});

// The process-wide meter: a do-nothing meter built on first use. Thread-safe.
std::shared_ptr<Meter> DefaultMeter();
// Replaces the process-wide meter (start-up only; safe against concurrent DefaultMeter calls).
// A null meter restores a fresh do-nothing meter. Components built earlier keep their meter.
void SetDefaultMeter(std::shared_ptr<Meter> m);

}  // namespace orvex::meter
