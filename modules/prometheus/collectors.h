// The collectors a Prometheus meter's Init registers: the process's own statistics, read from
// /proc/self and the resource limits, and those of the C++ runtime (threads, allocator, scheduling).
// Internal to the module. Collect may be called from any thread; a figure that cannot be read is
// left out of that collection.
#pragma once

#include <prometheus/collectable.h>

#include <memory>

namespace orvex::prometheusmeter::internal {

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
std::shared_ptr<prometheus::Collectable> NewProcessCollector();

// cxx_threads; cxx_malloc_arena_bytes, cxx_malloc_mmap_bytes, cxx_malloc_in_use_bytes,
// cxx_malloc_free_bytes, cxx_malloc_releasable_bytes (glibc's mallinfo2; left out of sanitizer builds);
// cxx_context_switches_total{kind="voluntary"|"involuntary"} and
// cxx_page_faults_total{kind="minor"|"major"} (getrusage).
std::shared_ptr<prometheus::Collectable> NewRuntimeCollector();

}  // namespace orvex::prometheusmeter::internal
