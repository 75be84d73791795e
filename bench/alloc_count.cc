// Interposes the C allocation functions in the executable: the dynamic linker resolves every
// library's malloc to these, which count and forward to glibc's own implementation (__libc_*),
// so blocks stay glibc's and free() needs no hook.
//
// With ORVEX_BENCH_ALLOC_SITES=PATH set when counting starts, each counted allocation's call
// stack is also recorded (in a fixed table, so recording allocates nothing), and
// DumpAllocSites() writes them to PATH: "sites" lines of a count and raw return addresses, then
// the process's /proc/self/maps, for bench/alloc_sites.py to name.
#include "alloc_count.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_NO_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BENCH_NO_ALLOC_HOOKS 1
#endif
#endif

namespace {
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_trace{false};
std::atomic<uint64_t> g_count{0};
char g_sites_path[512];

constexpr int kFrames = 24;
constexpr size_t kSlots = 1 << 15;
struct Site {
  uint64_t hash = 0;
  uint64_t count = 0;
  int depth = 0;
  void* frames[kFrames];
};
Site g_sites[kSlots];
std::mutex g_sites_mu;
thread_local bool t_in_trace = false;

void Record() {
  if (t_in_trace) return;  // backtrace() itself may allocate on first use
  t_in_trace = true;
  void* frames[kFrames];
  const int depth = backtrace(frames, kFrames);
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ reinterpret_cast<uintptr_t>(frames[i])) * 1099511628211ull;
  if (h == 0) h = 1;
  {
    std::lock_guard lk(g_sites_mu);
    for (size_t i = 0; i < kSlots; ++i) {
      Site& s = g_sites[(h + i) & (kSlots - 1)];
      if (s.hash == h) {
        ++s.count;
        break;
      }
      if (s.hash == 0) {
        s.hash = h;
        s.count = 1;
        s.depth = depth;
        std::memcpy(s.frames, frames, sizeof(void*) * static_cast<size_t>(depth));
        break;
      }
    }
  }
  t_in_trace = false;
}

inline void Note() {
  if (g_enabled.load(std::memory_order_relaxed)) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    if (g_trace.load(std::memory_order_relaxed)) Record();
  }
}
}  // namespace

namespace bench_dispatch {
#ifdef BENCH_NO_ALLOC_HOOKS
bool AllocCountAvailable() { return false; }
#else
bool AllocCountAvailable() { return true; }
#endif
void EnableAllocCount() {
  if (const char* p = std::getenv("ORVEX_BENCH_ALLOC_SITES"); p && *p && std::strlen(p) < sizeof g_sites_path) {
    std::strcpy(g_sites_path, p);
    g_trace.store(true, std::memory_order_relaxed);
  }
  g_enabled.store(true, std::memory_order_relaxed);
}
uint64_t AllocCount() { return g_count.load(std::memory_order_relaxed); }

void DumpAllocSites() {
  if (!g_trace.exchange(false)) return;
  FILE* f = std::fopen(g_sites_path, "w");
  if (f == nullptr) return;
  {
    std::lock_guard lk(g_sites_mu);
    for (const Site& s : g_sites) {
      if (s.hash == 0) continue;
      std::fprintf(f, "site %llu", static_cast<unsigned long long>(s.count));
      for (int i = 0; i < s.depth; ++i) std::fprintf(f, " %p", s.frames[i]);
      std::fputc('\n', f);
    }
  }
  if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, maps) != nullptr) std::fprintf(f, "map %s", line);
    std::fclose(maps);
  }
  std::fclose(f);
}
}  // namespace bench_dispatch

#ifndef BENCH_NO_ALLOC_HOOKS
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
  Note();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  Note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  Note();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Note();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
