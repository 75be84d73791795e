/*
 * Turns kernel random bytes into bounded integers, fractions and shuffles. Each draw passes
 * through Fill, which takes its bytes from the caller's source or from Read; bounded draws then
 * discard values that would favour small remainders. Read serves short requests from a
 * thread-local pool, so it needs no lock, and the fork counter is the one piece of state its
 * threads share.
 */
#include "framework/util/rand/rand.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace orvex::rand {

namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "orvex::rand: %s\n", what);
  std::abort();
}

void RequirePositive(int64_t n) {
  if (n <= 0) Misuse("invalid argument: n must be positive");
}

}  // namespace

namespace {

Error ReadKernel(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Reads above 256 bytes may come back short when a signal arrives; keep going.
    ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    // A signal that lands before any byte was copied gives EINTR and is retried; other errors end
    // the read, with `out` possibly part filled.
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

// Small reads come from a per-thread pool of kernel bytes, so that ids and request ids do not
// cost a system call each. A fork makes the child drop its copy of the pool, so parent and
// child never hand out the same bytes.
std::atomic<uint64_t> fork_generation{0};
constexpr size_t kPoolSize = 512;
constexpr size_t kPooledRead = 64;

struct Pool {
  std::array<uint8_t, kPoolSize> bytes{};
  // Starting at the full size means "nothing left", so the first small read refills the pool.
  size_t used = kPoolSize;
  uint64_t generation = 0;
};

void OnFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Error Read(std::span<uint8_t> out) {
  if (out.size() > kPooledRead) return ReadKernel(out);
  // A function-local static registers the handler once per process, before the first pooled byte
  // is handed out.
  static const int registered = pthread_atfork(nullptr, nullptr, OnFork);
  (void)registered;
  thread_local Pool pool;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != gen) {
    pool.used = kPoolSize;
    pool.generation = gen;
  }
  // When the rest is too short it is dropped, not joined to new bytes: with used = 500, a 16-byte
  // read refills all 512.
  if (kPoolSize - pool.used < out.size()) {
    if (Error err = ReadKernel(pool.bytes)) return err;
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  // Bytes handed out are wiped from the pool.
  std::memset(pool.bytes.data() + pool.used, 0, out.size());
  pool.used += out.size();
  return {};
}

void Rand::Fill(size_t n) {
  // The source writes to a scratch array, so a failure halfway cannot leave buf_ half changed. n
  // must not exceed 8.
  std::array<uint8_t, 8> fresh{};
  std::span<uint8_t> span(fresh.data(), n);
  Error err = source_ ? source_(span) : Read(span);
  if (!err) std::memcpy(buf_.data(), fresh.data(), n);
}

uint32_t Rand::Read32() {
  Fill(4);
  return (uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) |
         uint32_t{buf_[3]};
}

uint64_t Rand::Read64() {
  Fill(8);
  uint64_t v = 0;
  for (uint8_t b : buf_) v = (v << 8) | b;
  return v;
}

int32_t Rand::Int31() { return static_cast<int32_t>(Read32() & 0x7fffffffU); }
int64_t Rand::Int63() { return static_cast<int64_t>(Read64() & 0x7fffffffffffffffULL); }
int64_t Rand::Int() { return Int63(); }
uint32_t Rand::Uint32() { return Read32(); }
uint64_t Rand::Uint64() { return Read64(); }

int32_t Rand::Int31n(int32_t n) {
  RequirePositive(n);
  const uint32_t un = static_cast<uint32_t>(n);
  if ((un & (un - 1)) == 0) return Int31() & static_cast<int32_t>(un - 1);
  const uint64_t q = (uint64_t{1} << 31) / un;
  // Largest accepted value: for n = 3, q is 715827882 and max 2147483645, so 2147483646 and
  // 2147483647 are redrawn and each remainder keeps q chances.
  const uint64_t max = uint64_t{un} * q - 1;
  uint32_t v;
  do {
    v = static_cast<uint32_t>(Int31());
  } while (v > max);
  return static_cast<int32_t>(v % un);
}

int64_t Rand::Int63n(int64_t n) {
  RequirePositive(n);
  const uint64_t un = static_cast<uint64_t>(n);
  if ((un & (un - 1)) == 0) return Int63() & static_cast<int64_t>(un - 1);
  const uint64_t q = (uint64_t{1} << 63) / un;
  const uint64_t max = un * q - 1;
  uint64_t v;
  do {
    v = static_cast<uint64_t>(Int63());
  } while (v > max);
  return static_cast<int64_t>(v % un);
}

int64_t Rand::Intn(int64_t n) {
  RequirePositive(n);
  if (n > std::numeric_limits<int32_t>::max()) return Int63n(n);
  return Int31n(static_cast<int32_t>(n));
}

float Rand::Float32() {
  // A float holds 24-bit integers exactly, so the largest result is 1 - 2^-24 and rounding never
  // reaches 1.
  return static_cast<float>(Int31n(1 << 24)) / static_cast<float>(1 << 24);
}

double Rand::Float64() {
  return static_cast<double>(Int63n(int64_t{1} << 53)) / static_cast<double>(int64_t{1} << 53);
}

void Rand::Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) Misuse("invalid argument to Shuffle: n must not be negative");
  // j may equal i; leaving that case out would make some orders impossible.
  for (int64_t i = n - 1; i > 0; --i) swap(i, Intn(i + 1));
}

}  // namespace orvex::rand
