/*
 * Checks the generator in two ways: scripted sources pin the exact bytes used and values returned,
 * while the kernel source is tested for range, spread and permutation. A scripted test queues byte
 * blocks in Script, builds a Rand over AsSource, then compares the draws and the recorded read
 * sizes.
 */
#include "framework/util/rand/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <vector>

namespace orvex::rand {
namespace {

// Hands out scripted byte blocks and records the size of every read.
struct Script {
  std::deque<std::vector<uint8_t>> blocks;
  std::vector<size_t> reads;
  Error fail_when_empty = Error::New("source exhausted");

  // The returned source holds a pointer to this Script, so the Script must outlive the Rand and
  // stay in place. A read is recorded before the empty check, so failed reads count too.
  Source AsSource() {
    return [this](std::span<uint8_t> out) -> Error {
      reads.push_back(out.size());
      if (blocks.empty()) return fail_when_empty;
      std::vector<uint8_t> b = blocks.front();
      blocks.pop_front();
      EXPECT_EQ(b.size(), out.size());
      std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
      return {};
    };
  }
};

TEST(RandRead, FillsLargeBuffers) {
  std::vector<uint8_t> buf(1 << 20, 0);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the read worked. At 1
  // MiB the request bypasses the pool.
  ASSERT_FALSE(Read(buf));
  // A megabyte of zeros from a working source is not a realistic outcome.
  EXPECT_NE(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
}

TEST(Rand, PowerOfTwoDrawsFourBytesOnce) {
  Script s;
  s.blocks.push_back({0xff, 0xff, 0xff, 0xfd});
  Rand r(s.AsSource());
  EXPECT_EQ(r.Intn(8), 5);  // 0x7ffffffd & 7
  EXPECT_EQ(s.reads, std::vector<size_t>{4});
}

TEST(Rand, Int31nRejectsTheBiasedTail) {
  // For n = 20000 the largest accepted 31-bit value is 20000 * (2^31 / 20000) - 1 = 2147479999.
  Script s;
  s.blocks.push_back({0x7f, 0xff, 0xff, 0xff});  // 2147483647: rejected
  s.blocks.push_back({0x80, 0x00, 0x30, 0x39});  // top bit cleared: 12345, accepted
  Rand r(s.AsSource());
  EXPECT_EQ(r.Intn(20000), 12345);
  EXPECT_EQ(s.reads, (std::vector<size_t>{4, 4}));
}

TEST(Rand, LargeBoundsUseSixtyThreeBits) {
  // Here q is 2^23 - 1, so the largest accepted value is 2^63 - 2^40 + 2^23 - 2; the first block,
  // 2^63 - 1, lies above it.
  const int64_t n = (int64_t{1} << 40) + 1;
  Script s;
  s.blocks.push_back({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});  // rejected tail
  s.blocks.push_back({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07});
  Rand r(s.AsSource());
  EXPECT_EQ(r.Intn(n), 7);
  EXPECT_EQ(s.reads, (std::vector<size_t>{8, 8}));
}

TEST(Rand, FailedSourceLeavesTheBufferAsItWas) {
  Script s;
  s.blocks.push_back({0x12, 0x34, 0x56, 0x78});
  Rand r(s.AsSource());
  EXPECT_EQ(r.Uint32(), 0x12345678U);
  EXPECT_EQ(r.Uint32(), 0x12345678U);  // the source now fails
  // 16 is a power of two, so the result is the low four bits of the kept 0x12345678.
  EXPECT_EQ(r.Int31n(16), 0x8);
}

TEST(Rand, ResultsStayInRange) {
  Rand r;
  struct Case {
    int64_t n;
  } cases[] = {{1}, {2}, {3}, {8}, {20000}, {int64_t{1} << 31}, {(int64_t{1} << 62) + 3}};
  for (const Case& c : cases) {
    for (int i = 0; i < 2000; ++i) {
      int64_t v = r.Intn(c.n);
      ASSERT_GE(v, 0) << c.n;
      ASSERT_LT(v, c.n) << c.n;
    }
  }
  for (int i = 0; i < 2000; ++i) {
    double d = r.Float64();
    float f = r.Float32();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ASSERT_GE(f, 0.0F);
    ASSERT_LT(f, 1.0F);
    ASSERT_GE(r.Int31(), 0);
    ASSERT_GE(r.Int63(), 0);
  }
}

TEST(Rand, EveryValueOfASmallRangeTurnsUp) {
  Rand r;
  std::vector<int> counts(3, 0);
  for (int i = 0; i < 3000; ++i) ++counts[static_cast<size_t>(r.Intn(3))];
  // Each bucket expects 1000 with a standard deviation near 26.
  for (int c : counts) EXPECT_GT(c, 800);
}

TEST(Rand, ShuffleIsAPermutation) {
  Rand r;
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  r.Shuffle(static_cast<int64_t>(v.size()), [&](int64_t i, int64_t j) {
    std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]);
  });
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(sorted, want);
  // With n = 0 the loop would start at -1, so swap must not run.
  r.Shuffle(0, [](int64_t, int64_t) { ADD_FAILURE() << "no swap expected"; });
}

TEST(RandDeathTest, NonPositiveBoundIsAProgrammingError) {
  // This style runs the test binary afresh for the dying child, which avoids forking a process
  // that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rand r;
  EXPECT_DEATH(r.Intn(0), "n must be positive");
  EXPECT_DEATH(r.Int63n(-5), "n must be positive");
}

}  // namespace
}  // namespace orvex::rand
