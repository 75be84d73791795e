// Start-up settings derived from the machine and its control group.
//
// ProcessorCount() is the smaller of the CPU quota of the process's own cgroup (rounded up) and
// the number of CPUs the process may run on (its affinity set, as taskset or a container's cpuset
// leaves it); components size their parallel work by it (the gRPC route's draining threads).
// MemoryLimit() is the soft memory limit the process holds itself to: 0.9 of its cgroup's memory
// limit, else of the total memory. Nothing enforces it; components may read it to size buffers.
// Both are computed once and safe to call anywhere.
//
// The cgroup is the process's own, as /proc/self/cgroup names it, under cgroup v2 (cpu.max,
// memory.max) or v1 (cpu.cfs_quota_us and cpu.cfs_period_us, memory.limit_in_bytes); the
// tightest limit on the way from that cgroup up to the mount's root counts, since a parent's
// limit binds its children. A path that the mount does not show (a container that sees only its
// own cgroup, mounted as the root) is read at the root.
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
// cgroup v1: the CPU quota from cpu.cfs_quota_us and cpu.cfs_period_us (nullopt for -1, i.e.
// none, or bad input), and memory.limit_in_bytes (nullopt for the "no limit" value, which v1
// writes as a number near 2^63, or bad input).
std::optional<double> ParseCfsQuota(const std::string& quota_us, const std::string& period_us);
std::optional<uint64_t> ParseMemoryLimitInBytes(const std::string& text);

// Where the cgroup files are read from.
struct CgroupPaths {
  std::string root = "/sys/fs/cgroup";
  std::string self = "/proc/self/cgroup";
};
struct CgroupLimits {
  std::optional<double> cpu_quota;  // in CPUs
  std::optional<uint64_t> memory;   // in bytes
  std::optional<uint64_t> pids;     // tasks (threads of every process in the cgroup), pids.max
};
// The limits of the process's own cgroup (see the top of this file); each is nullopt when no
// limit is found or the files cannot be read.
CgroupLimits ReadCgroupLimits(const CgroupPaths& paths = {});

// The CPUs in the calling thread's affinity set (sched_getaffinity), nullopt when it cannot be
// read. A thread started later inherits the set, so at start-up this is the process's.
std::optional<size_t> AffinityCount();
// The processor count from its inputs: the cgroup's CPU quota rounded up and the affinity
// count, the smaller of those known, else `cores`; never below 1.
size_t ProcessorCountFrom(std::optional<double> cpu_quota, std::optional<size_t> affinity,
                          size_t cores);

// How many tasks (threads) the process may have at most: the smallest of its RLIMIT_NPROC (which
// counts every thread of the user, in all its processes), its cgroup's pids.max (every thread
// in the cgroup) and the kernel's threads-max; nullopt when none is known. Read once.
std::optional<uint64_t> TaskLimit();
// The default bound on the framework executor's threads under `task_limit`: half of it, which
// leaves the rest to the library's and the process's other threads and to whatever else the
// limit counts; at least 1, and 100,000 without a limit or above it.
size_t ExecutorBoundFrom(std::optional<uint64_t> task_limit);

// The line the start-up writes about the processor count, for example
// "maxprocs: Leaving processors=15: CPU quota undefined".
std::string ProcessorReport();

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, as servers do
// at start (a listener under the common soft limit of 1024 runs out long before the system
// does). Returns what it did, for the start-up line: "nofile: raised 1024 -> 524288",
// "nofile: 524288 (the hard limit)" or "nofile: 1024, not raised: TEXT". Safe to call more than
// once; call it before threads that open descriptors start.
std::string RaiseOpenFileLimit();

}  // namespace orvex::runtime
