// CPU lists as the benchmarks take them on the command line ("0-5", "6,8-11"), shared by the
// benchmarks that pin their servers and load clients.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The CPUs a list names, sorted and without repeats; nullopt for a malformed list or a CPU
// outside what a cpu_set_t holds.
inline std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    int lo = 0;
    int hi = 0;
    char tail = 0;
    if (std::sscanf(item.c_str(), "%d-%d%c", &lo, &hi, &tail) == 2) {
    } else if (std::sscanf(item.c_str(), "%d%c", &lo, &tail) == 1) {
      hi = lo;
    } else {
      return std::nullopt;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (int c = lo; c <= hi; ++c) cpus.push_back(c);
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

}  // namespace bench
