/*
 * Produces metric families about the running process from procfs, resource limits, glibc's
 * allocator and getrusage. The helpers at the top each read one source and return nothing when it
 * fails, and the collectors turn what was read into families, skipping those whose source is
 * missing. Both collectors parse /proc/self/stat through the same helper, once per collection, so
 * figures taken from it within one collection belong to the same moment. The collectors keep no
 * state between calls: each Collect reads everything anew.
 */
#include "modules/prometheus/collectors.h"

#include <dirent.h>
#include <malloc.h>
#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The sanitizers' runtimes replace malloc, and glibc's mallinfo2 then reads an arena that was
// never set up: the allocator figures are left out of those builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEX_PROMETHEUS_MALLINFO 0
#else
#define ORVEX_PROMETHEUS_MALLINFO 1
#endif

namespace orvex::prometheusmeter::internal {
namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;

// Builds a family with a single unlabelled value. Anything but Counter is stored as a gauge, so
// pass only Counter or Gauge.
MetricFamily One(std::string name, std::string help, MetricType type, double v) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric.resize(1);
  if (type == MetricType::Counter) {
    f.metric[0].counter.value = v;
  } else {
    f.metric[0].gauge.value = v;
  }
  return f;
}

// The fields of /proc/self/stat after the command name, so that fields()[0] is field 3 (state).
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(std::move(f));
  // Field 24, the highest one used, sits at index 21, so 22 entries are the least that keeps Field
  // within bounds. A caller that needs a later field must raise this number too.
  if (out.size() < 22) return std::nullopt;
  return out;
}

// Field n (1-based, as proc(5) numbers them) of /proc/self/stat.
double Field(const std::vector<std::string>& f, size_t n) { return std::stod(f[n - 3]); }

// Reads the first word of each line as its key until it meets btime, the boot time in seconds
// since the epoch.
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    // Skips the rest of the line; otherwise the numbers after "cpu" would be taken for keys one by
    // one.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  // Reading the directory takes a descriptor that appears in its own listing. It is left out, so
  // the count does not include the measurement itself.
  const int own = dirfd(d);
  double n = 0;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    ++n;
  }
  closedir(d);
  return n;
}

std::optional<double> SoftLimit(int resource) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0) return std::nullopt;
  return static_cast<double>(r.rlim_cur);  // RLIM_INFINITY reads as 2^64-1
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    // sysconf returns -1 on failure, which is why the figures that depend on ticks or page size
    // test for a value above zero.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const auto stat = StatFields();
    if (stat && ticks > 0) {
      // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second
      // give 3 seconds.
      out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        MetricType::Counter, (Field(*stat, 14) + Field(*stat, 15)) / ticks));
    }
    if (auto n = OpenFds()) {
      out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *n));
    }
    if (auto n = SoftLimit(RLIMIT_NOFILE)) {
      out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, *n));
    }
    if (stat) {
      // Field 23 is already in bytes, unlike the resident size in field 24, which counts pages:
      // 2560 pages of 4096 bytes are 10485760 bytes.
      out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                        Field(*stat, 23)));
    }
    if (auto n = SoftLimit(RLIMIT_AS)) {
      out.push_back(One("process_virtual_memory_max_bytes",
                        "Maximum amount of virtual memory available in bytes.", MetricType::Gauge, *n));
    }
    if (stat && page > 0) {
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                        Field(*stat, 24) * page));
    }
    // Field 22 counts ticks from boot to the start of the process, so the boot time has to be
    // added: 5000 ticks at 100 a second mean 50 seconds after boot. Without either source the
    // figure is left out.
    if (auto boot = BootTime(); boot && stat && ticks > 0) {
      out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::Gauge, *boot + Field(*stat, 22) / ticks));
    }
    return out;
  }
};

// Builds one counter family with a metric for each kind, told apart by the "kind" label. The list
// is taken by value so that its strings can be moved into the labels; kinds must be distinct, or
// two metrics would share the same series.
MetricFamily ByKind(std::string name, std::string help, std::vector<std::pair<std::string, double>> kinds) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = MetricType::Counter;
  for (auto& [kind, v] : kinds) {
    prometheus::ClientMetric m;
    m.label.push_back({"kind", std::move(kind)});
    m.counter.value = v;
    f.metric.push_back(std::move(m));
  }
  return f;
}

class RuntimeCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    if (const auto stat = StatFields()) {
      out.push_back(One("cxx_threads", "Number of threads of the process.", MetricType::Gauge, Field(*stat, 20)));
    }
#if ORVEX_PROMETHEUS_MALLINFO
    // mallinfo2 has size_t fields, where the older mallinfo has int ones that wrap on large heaps.
    const struct mallinfo2 mi = mallinfo2();
    auto bytes = [&](const char* name, const char* help, size_t v) {
      out.push_back(One(name, help, MetricType::Gauge, static_cast<double>(v)));
    };
    bytes("cxx_malloc_arena_bytes", "Bytes the allocator obtained from the system other than by mmap.", mi.arena);
    bytes("cxx_malloc_mmap_bytes", "Bytes in blocks the allocator mapped with mmap.", mi.hblkhd);
    bytes("cxx_malloc_in_use_bytes", "Bytes in allocated chunks.", mi.uordblks);
    bytes("cxx_malloc_free_bytes", "Bytes in free chunks.", mi.fordblks);
    bytes("cxx_malloc_releasable_bytes", "Free bytes at the top of the heap that could be released.",
          mi.keepcost);
#endif
    // RUSAGE_SELF sums over all threads of the process, and its counts only grow, which suits
    // counters.
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
      out.push_back(ByKind("cxx_context_switches_total", "Context switches of the process by kind.",
                           {{"voluntary", static_cast<double>(ru.ru_nvcsw)},
                            {"involuntary", static_cast<double>(ru.ru_nivcsw)}}));
      out.push_back(ByKind("cxx_page_faults_total", "Page faults of the process by kind.",
                           {{"minor", static_cast<double>(ru.ru_minflt)},
                            {"major", static_cast<double>(ru.ru_majflt)}}));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace orvex::prometheusmeter::internal
