// Counts the process's heap allocations (malloc, calloc, realloc and the aligned forms, which
// operator new and the libraries' allocators end in) once enabled; a no-op in sanitizer builds,
// whose runtimes own malloc. Any thread may call these.
#pragma once

#include <cstdint>

namespace bench_dispatch {

// Whether this build can count (false under AddressSanitizer or ThreadSanitizer).
bool AllocCountAvailable();
// Starts counting; until then the hooks cost one relaxed load.
void EnableAllocCount();
uint64_t AllocCount();
// With ORVEX_BENCH_ALLOC_SITES set when counting started: writes the recorded allocation sites
// there (see alloc_count.cc) and stops recording. Call once, when the measured work is over.
void DumpAllocSites();

}  // namespace bench_dispatch
