// The Prometheus meter: a meter::Meter whose metrics live in a store of its own, keyed by full
// metric name and by the label pairs, and written out in the Prometheus text format 0.0.4.
//
// Names and labels as written: the full name is MetricPrefix + name; every label key is
// LabelPrefix + key; values are unchanged. The meter's Labels option comes ahead of the labels
// given to a lookup; a trailing odd string of that joined list is dropped; pairs are sorted by key
// and, where a key repeats, the first pair wins. A metric is identified by its full name, its kind
// and that label set, pair by pair: asking again returns the same object, whatever the order of
// the pairs, and pairs whose strings merely join to the same text (ab,c and a,bc) stay apart.
// Counters, float counters and gauges are written as Prometheus gauges (a counter may fall).
//
// Concurrency: a meter, its clones and every metric they return may be used from any thread.
// The stores are unordered maps (full name -> family; label hash -> series) guarded by one
// reader-writer lock that a meter shares with its clones. Readers spread over shards of that lock
// (16 std::shared_mutex, one cache line each, given out to threads in turn), so lookups run
// in parallel without contending on one lock word; only the first lookup of a name and label set
// takes every shard, to create it. A repeated lookup allocates nothing: the label pairs are
// sorted and hashed as views on the stack and compared with the stored pairs. Metric updates take
// no lock (atomics), except SummaryExt's windowed summaries, which lock their own mutex. Write
// holds the shared side only while it copies the list of series, never while it reads values or
// formats, so it does not hold up request threads or creators for long. Init is meant for
// start-up; it takes the exclusive side while it changes the options.
//
// Exposition hygiene: a series whose full name or label keys are not valid Prometheus names, or
// whose label values are not valid UTF-8, is kept and updated but never written; a family name
// already written (by a collector or another kind) is not written twice.
#pragma once

#include <memory>
#include <vector>

#include "framework/meter/meter.h"

namespace orvex::prometheusmeter {

// A new Prometheus meter with meter::NewOptions(opts), an empty collector registry and empty
// metric stores.
//
// Clone shares the registry, the stores and the lock. Set makes an independent meter: a copy of
// the options changed by its options, a new empty registry and new empty stores. Init applies its
// options in place; with WriteProcessMetrics or WriteFDMetrics set it registers the process and
// runtime collectors (once: a second Init adds nothing) and never fails. Write renders the
// collectors' families first, then the stored families kind by kind (counters, gauges, float
// counters, histograms, summaries), each family and series in creation order; it returns no
// error unless a collector fails, and does not report errors of `out`.
//
// Summary has no quantiles (a count and a sum). SummaryExt reports the quantiles 0.5, 0.9 and
// 0.99 (allowed errors 0.05, 0.01, 0.001) over the window: a window of zero or less means 10
// minutes, a shorter one than a second means a second. Both share one store: the first lookup of
// a name and label set decides which one it is. Histograms have the buckets 0.005, 0.01, 0.025,
// 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10 (and +Inf); their Reset does nothing.
std::shared_ptr<meter::Meter> NewMeter(const std::vector<meter::Option>& opts = {});

// The content type of Write's output.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orvex::prometheusmeter
