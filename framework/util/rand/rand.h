// Uniform random numbers drawn from the operating system's cryptographic random source.
//
// Read() fills a buffer from the kernel (getrandom); reads of up to 64 bytes come from a
// per-thread pool of kernel bytes, refilled 512 at a time and dropped in a forked child. Rand draws every value afresh from that
// source: it has no seed, and a default-constructed Rand is ready for use. Read() may be called
// from any thread; one Rand must not be used by two threads at once without a lock (its buffer
// is reused by every draw), so callers make one per use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "framework/base/error.h"

namespace orvex::rand {

// Fills `out` completely from the kernel's cryptographic source; blocks only while the kernel's
// pool is not yet initialised at boot. Returns the system error when the source fails.
Error Read(std::span<uint8_t> out);

// Where a Rand takes its bytes from; the default is Read(). A source must fill the whole span
// or return an error.
using Source = std::function<Error(std::span<uint8_t>)>;

class Rand {
 public:
  Rand() = default;
  // A Rand over another byte source, for tests that need known bytes.
  explicit Rand(Source source) : source_(std::move(source)) {}

  // A uniform integer in [0, n). n must be positive: a non-positive n is a programming error
  // and ends the process with a message.
  int64_t Intn(int64_t n);
  int32_t Int31n(int32_t n);
  int64_t Int63n(int64_t n);

  // Non-negative values of 31 and 63 bits; Int is the 63-bit form (a 64-bit int).
  int32_t Int31();
  int64_t Int63();
  int64_t Int();
  uint32_t Uint32();
  uint64_t Uint64();
  // Uniform in [0, 1).
  float Float32();
  double Float64();
  // Fisher-Yates over indices [0, n): calls swap(i, j) for i from n-1 down to 1. n < 0 is a
  // programming error.
  void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap);

 private:
  // Refills the first n bytes of the buffer; on a source failure the buffer stays as it was.
  void Fill(size_t n);
  uint32_t Read32();
  uint64_t Read64();

  Source source_;
  std::array<uint8_t, 8> buf_{};
};

}  // namespace orvex::rand
