#include "framework/util/id/id.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace orvex::id {
namespace {

TEST(IdNew, DefaultsGiveSixteenCharactersOfTheDefaultAlphabet) {
  Result<std::string> r = New();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 16U);
  EXPECT_EQ(r->find_first_not_of(DefaultAlphabet), std::string::npos) << *r;
}

TEST(IdNew, TwoLetterAlphabet) {
  Result<std::string> r = New({WithAlphabet("ab"), WithSize(4)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 4U);
  EXPECT_EQ(r->find_first_not_of("ab"), std::string::npos) << *r;
}

TEST(IdNew, RejectsBadOptions) {
  const std::string kAlphabetError = "alphabet must not be empty and contain no more than 255 chars";
  const std::string kSizeError = "size must be positive integer";
  struct Case {
    std::string alphabet;
    int size;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"", 16, kAlphabetError},
      {std::string(256, 'x'), 16, kAlphabetError},
      {std::string(255, 'x'), 16, ""},
      {"ab", 0, kSizeError},
      {"ab", -3, kSizeError},
      {"a", 1, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = New({WithAlphabet(c.alphabet), WithSize(c.size)});
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.alphabet.size() << "/" << c.size;
    } else {
      ASSERT_FALSE(r.ok()) << c.alphabet.size() << "/" << c.size;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(IdNew, IdentifiersDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Must());
  EXPECT_EQ(seen.size(), 1000U);
}

// Scripted bytes, recording the size of every read.
struct Script {
  std::deque<std::vector<uint8_t>> blocks;
  std::vector<size_t> reads;
  rand::Source AsSource() {
    return [this](std::span<uint8_t> out) -> Error {
      reads.push_back(out.size());
      if (blocks.empty()) return Error::New("exhausted");
      std::vector<uint8_t> b = blocks.front();
      blocks.pop_front();
      std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
      return {};
    };
  }
};

TEST(IdGenerate, MasksSkipsOutOfRangeIndicesAndRefills) {
  // Alphabet of 3: mask 3; batch ceil(1.6 * 3 * 2 / 3) = 4 bytes.
  Script s;
  s.blocks.push_back({0x03, 0xff, 0x07, 0x00});  // three indices of 3 skipped, then 'a'
  s.blocks.push_back({0xfe, 0x01, 0x01, 0x01});  // 0xfe & 3 = 2: 'c'; done
  Result<std::string> r = Generate(NewOptions({WithAlphabet("abc"), WithSize(2)}), s.AsSource());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "ac");
  EXPECT_EQ(s.reads, (std::vector<size_t>{4, 4}));
}

TEST(IdGenerate, DefaultBatchLength) {
  // Mask 63 for 36 characters: ceil(1.6 * 63 * 16 / 36) = 45 bytes per read.
  Script s;
  s.blocks.push_back(std::vector<uint8_t>(45, 0x01));
  Result<std::string> r = Generate(NewOptions(), s.AsSource());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string(16, DefaultAlphabet[1]));
  EXPECT_EQ(s.reads, std::vector<size_t>{45});
}

TEST(IdGenerate, PassesOnTheSourceError) {
  Script s;
  Result<std::string> r = Generate(NewOptions(), s.AsSource());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exhausted");
}

TEST(IdMust, ReportsAndReturnsEmptyOnError) {
  std::vector<std::string> reported;
  SetMustReporter([&](const Error& e) { reported.push_back(e.Text()); });
  EXPECT_EQ(Must({WithSize(0)}), "");
  EXPECT_EQ(Must({WithSize(3)}).size(), 3U);
  SetMustReporter(nullptr);
  EXPECT_EQ(Must({WithAlphabet("")}), "");
  EXPECT_EQ(reported, std::vector<std::string>{"size must be positive integer"});
}

TEST(IdNewUUID, CanonicalVersionFourForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> r = NewUUID();
    ASSERT_TRUE(r.ok());
    const std::string& u = *r;
    ASSERT_EQ(u.size(), 36U) << u;
    for (size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(u[j], '-') << u;
      } else {
        ASSERT_NE(std::string_view("0123456789abcdef").find(u[j]), std::string_view::npos) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace orvex::id
