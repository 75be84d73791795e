#include "framework/base/runtime.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace orvex::runtime {
namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CoreCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::optional<double> CpuQuota() {
  auto text = ReadFile("/sys/fs/cgroup/cpu.max");
  return text ? ParseCpuMax(*text) : std::nullopt;
}

}  // namespace

std::optional<double> ParseCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    size_t used = 0;
    long long q = std::stoll(quota, &used);
    if (used != quota.size() || q <= 0) return std::nullopt;
    return static_cast<double>(q) / static_cast<double>(period);
  } catch (...) {
    return std::nullopt;
  }
}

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

size_t ProcessorCount() {
  static const size_t n = [] {
    auto quota = CpuQuota();
    if (!quota) return CoreCount();
    size_t q = static_cast<size_t>(std::ceil(*quota));
    return q < 1 ? size_t{1} : q;
  }();
  return n;
}

uint64_t MemoryLimit() {
  static const uint64_t limit = [] {
    std::optional<uint64_t> avail;
    if (auto text = ReadFile("/sys/fs/cgroup/memory.max")) avail = ParseMemoryMax(*text);
    if (!avail) {
      long pages = sysconf(_SC_PHYS_PAGES);
      long page = sysconf(_SC_PAGE_SIZE);
      avail = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                    : 0;
    }
    return static_cast<uint64_t>(static_cast<double>(*avail) * 0.9);
  }();
  return limit;
}

std::string ProcessorReport() {
  auto quota = CpuQuota();
  if (!quota) {
    return fmt::format("maxprocs: Leaving executor threads={}: CPU quota undefined",
                       ProcessorCount());
  }
  return fmt::format("maxprocs: Updating executor threads={}: determined from CPU quota",
                     ProcessorCount());
}

}  // namespace orvex::runtime
