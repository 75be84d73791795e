// Start-up settings derived from the machine and its control group.
//
// ProcessorCount() is the CPU quota of the cgroup (cpu.max, rounded up), else the number of
// cores; it sizes DefaultExecutor(). MemoryLimit() is the soft memory limit the process holds
// itself to: 0.9 of the cgroup's memory.max, else of the total memory. Nothing enforces it;
// components may read it to size buffers. Both are computed once and safe to call anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::runtime {

size_t ProcessorCount();
uint64_t MemoryLimit();

// Parsers for the cgroup v2 files, exposed for tests. Return nullopt for "max" or bad input.
std::optional<double> ParseCpuMax(const std::string& text);
std::optional<uint64_t> ParseMemoryMax(const std::string& text);

// The line the start-up writes about the processor count, for example
// "maxprocs: Leaving executor threads=15: CPU quota undefined".
std::string ProcessorReport();

}  // namespace orvex::runtime
