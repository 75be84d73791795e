// Interposes the C allocation functions in the executable: the dynamic linker resolves every
// library's malloc to these, which count and forward to glibc's own implementation (__libc_*),
// so blocks stay glibc's and free() needs no hook.
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_NO_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BENCH_NO_ALLOC_HOOKS 1
#endif
#endif

namespace {
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_count{0};

inline void Note() {
  if (g_enabled.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace bench_dispatch {
#ifdef BENCH_NO_ALLOC_HOOKS
bool AllocCountAvailable() { return false; }
#else
bool AllocCountAvailable() { return true; }
#endif
void EnableAllocCount() { g_enabled.store(true, std::memory_order_relaxed); }
uint64_t AllocCount() { return g_count.load(std::memory_order_relaxed); }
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
