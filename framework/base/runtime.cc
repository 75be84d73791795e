/*
 * Works out how many processors, how much memory and how many tasks the process may use, and
 * raises its open-file limit. ReadCgroupLimits finds the process's cgroup, walks from it up to the
 * mount and keeps the smallest limit met for each resource. ProcessorCount, MemoryLimit and
 * TaskLimit combine that with what the kernel reports elsewhere, and each keeps its first answer
 * for the life of the process, so a limit changed later goes unnoticed. The parsers return nullopt
 * both for "no limit" and for text they cannot read, so a malformed file counts as no limit.
 */
#include "framework/base/runtime.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvex::runtime {
namespace {

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CoreCount() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  return n == 0 ? 1 : n;
}

const CgroupLimits& ProcessLimits() {
  static const CgroupLimits limits = ReadCgroupLimits();
  return limits;
}

std::optional<double> CpuQuota() { return ProcessLimits().cpu_quota; }

bool IsDirectory(const std::string& path) {
  // With the error_code overload, a path that is missing or cannot be examined gives false instead
  // of an exception.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// One line of /proc/self/cgroup: "ID:CONTROLLERS:PATH" (v2: "0::PATH").
struct CgroupLine {
  // Empty for the v2 line, which is how ReadCgroupLimits recognises it.
  std::vector<std::string> controllers;
  std::string path;
};

std::vector<CgroupLine> ParseSelf(const std::string& text) {
  std::vector<CgroupLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    // When the first colon is missing, b becomes npos too, so the one test below covers both
    // colons.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    CgroupLine l;
    std::istringstream cs(line.substr(a + 1, b - a - 1));
    for (std::string c; std::getline(cs, c, ',');) {
      if (!c.empty()) l.controllers.push_back(c);
    }
    // Only the first two colons separate fields: "4:cpu,cpuacct:/a:b" gives the controllers cpu
    // and cpuacct and the path "/a:b".
    l.path = line.substr(b + 1);
    if (l.path.empty() || l.path.front() != '/') continue;
    lines.push_back(std::move(l));
  }
  return lines;
}

// The directories from the process's cgroup up to the hierarchy's root (`mount`), innermost
// first. A path the mount does not show is read at the mount itself.
std::vector<std::string> Levels(const std::string& mount, const std::string& path) {
  std::vector<std::string> dirs;
  std::filesystem::path rel = std::filesystem::path(path).lexically_normal().relative_path();
  // ".." cannot climb out of the mount.
  if (!rel.empty() && *rel.begin() == "..") rel.clear();
  std::filesystem::path dir = std::filesystem::path(mount) / rel;
  // The second test covers a path taken from /proc that is not visible under this mount, as can
  // happen in a container.
  if (rel.empty() || !IsDirectory(dir.string())) return {mount};
  // For mount "/m" and path "/a/b" this yields "/m/a/b", "/m/a" and "/m/". The parent of a single
  // component is empty, so the mount itself is added before the loop ends.
  for (;;) {
    dirs.push_back(dir.string());
    if (rel.empty()) break;
    rel = rel.parent_path();
    dir = std::filesystem::path(mount) / rel;
  }
  return dirs;
}

// A limit set on any ancestor binds the cgroups below it, so the smallest across the levels is the
// one in force. A level without a limit changes nothing.
template <typename T>
void Tighten(std::optional<T>& limit, std::optional<T> level) {
  if (level && (!limit || *level < *limit)) limit = level;
}

// The v1 hierarchy that holds `controller`: mounted under its own name, or under the joined
// list of controllers it shares a hierarchy with ("cpu,cpuacct").
std::optional<std::pair<std::string, std::string>> V1Hierarchy(const CgroupPaths& paths,
                                                               const std::vector<CgroupLine>& lines,
                                                               const std::string& controller) {
  for (const CgroupLine& l : lines) {
    if (std::find(l.controllers.begin(), l.controllers.end(), controller) == l.controllers.end()) {
      continue;
    }
    std::string joined;
    for (const auto& c : l.controllers) joined += (joined.empty() ? "" : ",") + c;
    // For "cpu" on the line "4:cpu,cpuacct:/x", root/cpu is tried first, then root/cpu,cpuacct. If
    // neither is a directory, the search goes on with the next line.
    for (const std::string& name : {controller, joined}) {
      const std::string mount = paths.root + "/" + name;
      if (IsDirectory(mount)) return std::make_pair(mount, l.path);
    }
  }
  return std::nullopt;
}

}  // namespace

// Takes "QUOTA PERIOD" and returns their ratio in CPUs: "50000 100000" gives 0.5, and "max 100000"
// gives nullopt.
std::optional<double> ParseCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    size_t used = 0;
    long long q = std::stoll(quota, &used);
    // stoll stops at the first character that is not a digit, so without the length check "100k"
    // would pass as 100.
    if (used != quota.size() || q <= 0) return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(period);
  } catch (...) {
    return std::nullopt;
  }
}

// Also reads pids.max and threads-max, which have the same form: one number or "max". Zero is
// returned as a real limit.
std::optional<uint64_t> ParseMemoryMax(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty() || t == "max") return std::nullopt;
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(t, &used);
    if (used != t.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> ParseCfsQuota(const std::string& quota_us, const std::string& period_us) {
  auto whole = [](const std::string& text) -> std::optional<long long> {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    try {
      size_t used = 0;
      long long v = std::stoll(t, &used);
      if (used != t.size()) return std::nullopt;
      return v;
    } catch (...) {
      return std::nullopt;
    }
  };
  auto quota = whole(quota_us);
  auto period = whole(period_us);
  // A quota of -1 is how v1 says "no limit"; it ends here as nullopt. Otherwise 150000 over 100000
  // gives 1.5 CPUs.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<uint64_t> ParseMemoryLimitInBytes(const std::string& text) {
  auto v = ParseMemoryMax(text);
  // "No limit" is the largest page-aligned count below 2^63; nothing real comes near 2^62.
  if (!v || *v >= (uint64_t{1} << 62)) return std::nullopt;
  return v;
}

CgroupLimits ReadCgroupLimits(const CgroupPaths& paths) {
  CgroupLimits limits;
  const auto self = ReadFile(paths.self);
  const std::vector<CgroupLine> lines = self ? ParseSelf(*self) : std::vector<CgroupLine>{};
  // This file at the root marks a v2 mount. Without it, each controller is looked up in its own v1
  // hierarchy below.
  if (std::filesystem::exists(paths.root + "/cgroup.controllers")) {
    // v2, one hierarchy: the process's line is "0::PATH".
    std::string path = "/";
    for (const CgroupLine& l : lines) {
      if (l.controllers.empty()) path = l.path;
    }
    for (const std::string& dir : Levels(paths.root, path)) {
      if (auto t = ReadFile(dir + "/cpu.max")) Tighten(limits.cpu_quota, ParseCpuMax(*t));
      if (auto t = ReadFile(dir + "/memory.max")) Tighten(limits.memory, ParseMemoryMax(*t));
      if (auto t = ReadFile(dir + "/pids.max")) Tighten(limits.pids, ParseMemoryMax(*t));
    }
    return limits;
  }
  if (auto pids = V1Hierarchy(paths, lines, "pids")) {
    for (const std::string& dir : Levels(pids->first, pids->second)) {
      if (auto t = ReadFile(dir + "/pids.max")) Tighten(limits.pids, ParseMemoryMax(*t));
    }
  }
  if (auto cpu = V1Hierarchy(paths, lines, "cpu")) {
    for (const std::string& dir : Levels(cpu->first, cpu->second)) {
      auto q = ReadFile(dir + "/cpu.cfs_quota_us");
      auto p = ReadFile(dir + "/cpu.cfs_period_us");
      // The quota means nothing without its period, so both must come from the same level, and
      // levels are compared by ratio.
      if (q && p) Tighten(limits.cpu_quota, ParseCfsQuota(*q, *p));
    }
  }
  if (auto mem = V1Hierarchy(paths, lines, "memory")) {
    for (const std::string& dir : Levels(mem->first, mem->second)) {
      if (auto t = ReadFile(dir + "/memory.limit_in_bytes")) {
        Tighten(limits.memory, ParseMemoryLimitInBytes(*t));
      }
    }
  }
  return limits;
}

std::optional<size_t> AffinityCount() {
  // A fixed cpu_set_t holds 1024 CPUs; larger machines need a bigger set, so grow until the
  // kernel's mask fits (EINVAL means the set is too small).
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // Saved at once, because CPU_FREE may change errno before it is tested.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<size_t>(count) : std::nullopt;
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// The smaller of the rounded-up quota and the affinity count wins; `cores` matters only when
// neither is known. A quota of 2.5 becomes 3, and an affinity of 2 then lowers it to 2.
size_t ProcessorCountFrom(std::optional<double> cpu_quota, std::optional<size_t> affinity,
                          size_t cores) {
  std::optional<size_t> n;
  // A quota of 0.5 CPU still needs one thread; the double is finite and positive from the parsers,
  // but clamp anyway so that no input overflows the conversion.
  if (cpu_quota && *cpu_quota > 0) {
    n = *cpu_quota >= 1e9 ? size_t{1000000000} : static_cast<size_t>(std::ceil(*cpu_quota));
  }
  if (affinity && *affinity > 0 && (!n || *affinity < *n)) n = affinity;
  const size_t count = n ? *n : cores;
  return count < 1 ? 1 : count;
}

size_t ProcessorCount() {
  static const size_t n = ProcessorCountFrom(CpuQuota(), AffinityCount(), CoreCount());
  return n;
}

uint64_t MemoryLimit() {
  static const uint64_t limit = [] {
    std::optional<uint64_t> avail = ProcessLimits().memory;
    // Physical memory is consulted only when no cgroup level sets a limit. If sysconf fails as
    // well, the result is 0, meaning unknown.
    if (!avail) {
      long pages = sysconf(_SC_PHYS_PAGES);
      long page = sysconf(_SC_PAGE_SIZE);
      avail = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                    : 0;
    }
    // Keeps a tenth back: a limit of 1000 bytes is reported as 900.
    return static_cast<uint64_t>(static_cast<double>(*avail) * 0.9);
  }();
  return limit;
}

std::optional<uint64_t> TaskLimit() {
  static const std::optional<uint64_t> limit = [] {
    std::optional<uint64_t> n = ProcessLimits().pids;
    rlimit rl{};
    if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      // Tighten deduces one T from both arguments, so the rlim_t has to be wrapped as the same
      // optional type.
      Tighten(n, std::optional<uint64_t>(rl.rlim_cur));
    }
    if (auto t = ReadFile("/proc/sys/kernel/threads-max")) Tighten(n, ParseMemoryMax(*t));
    return n;
  }();
  return limit;
}

size_t ExecutorBoundFrom(std::optional<uint64_t> task_limit) {
  constexpr uint64_t kMost = 100000;
  if (!task_limit) return kMost;
  // Half is left for tasks outside the pool, which count against the same limits. A limit of 300
  // gives 150, 1 gives 1 rather than 0, and 500000 is capped at 100000.
  return static_cast<size_t>(std::clamp<uint64_t>(*task_limit / 2, 1, kMost));
}

std::string ProcessorReport() {
  // The quota only selects the wording; the number printed is ProcessorCount(), which affinity may
  // have lowered further.
  auto quota = CpuQuota();
  if (!quota) {
    return fmt::format("maxprocs: Leaving processors={}: CPU quota undefined",
                       ProcessorCount());
  }
  return fmt::format("maxprocs: Updating processors={}: determined from CPU quota",
                     ProcessorCount());
}

// Raises the soft limit to the hard one, which needs no privilege. Every outcome, failure
// included, comes back as text for the caller to report.
std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return fmt::format("nofile: unknown: {}", std::strerror(errno));
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  if (lim.rlim_cur == lim.rlim_max) return fmt::format("nofile: {} (the hard limit)", text(lim.rlim_cur));
  // Kept for the messages, since the next line overwrites the old soft limit.
  const rlim_t from = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fmt::format("nofile: {}, not raised: {}", text(from), std::strerror(errno));
  }
  return fmt::format("nofile: raised {} -> {}", text(from), text(lim.rlim_max));
}

}  // namespace orvex::runtime
