/*
 * Checks the identifier functions in two ways. New, Must, NewDefaultInto and NewUUID run against
 * the real random source, so those tests can only check properties: length, membership in the
 * alphabet, distinctness and error texts. Generate runs against Script, which hands out fixed
 * bytes and logs read sizes, so those tests pin the exact output and batch length. The reporter
 * that Must calls is shared by the whole process, so the test that installs one also takes it away
 * again.
 */
#include "framework/util/id/id.h"

#include <gtest/gtest.h>

#include <array>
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
  // Each failing row breaks one rule only, so the expected text does not depend on the order of
  // the checks. Repeated characters are allowed and count separately: 255 copies of 'x' pass, 256
  // fail.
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

// The characters of a UTF-8 text, for checking what New drew.
std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0x61 is 1 byte, 0xc3 is 2, 0xe2 is 3 and 0xf0 is 4.
    // Continuation bytes are not checked, but a broken sequence yields a piece that is missing
    // from the expected set, so the caller still notices.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Multi-byte alphabets are drawn from character by character, and Size and the 255 limit count
// characters: "äö" once gave the broken bytes c3 a4 c3 c3.
TEST(IdNew, DrawsWholeCharactersOfMultiByteAlphabets) {
  struct Case {
    std::string alphabet;
    int size;
    std::set<std::string> chars;
  } cases[] = {
      {"\xc3\xa4\xc3\xb6", 4, {"\xc3\xa4", "\xc3\xb6"}},                     // äö
      {"a\xe2\x82\xac\xf0\x9f\x98\x80", 9, {"a", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},  // a€😀
      {"\xc3\xa9", 3, {"\xc3\xa9"}},                                           // é
  };
  for (const Case& c : cases) {
    // The draws are random, so one round could miss a character that is cut wrongly; repeating
    // makes that unlikely.
    for (int round = 0; round < 50; ++round) {
      Result<std::string> r = New({WithAlphabet(c.alphabet), WithSize(c.size)});
      ASSERT_TRUE(r.ok()) << r.error().Text();
      const std::vector<std::string> got = Characters(*r);
      // Size counts characters, not bytes: 9 characters of the second alphabet take between 9 and
      // 36 bytes.
      ASSERT_EQ(got.size(), static_cast<size_t>(c.size)) << *r;
      for (const auto& ch : got) ASSERT_EQ(c.chars.count(ch), 1u) << *r;
    }
  }
  // 255 two-byte characters (510 bytes) are allowed, 256 are not.
  std::string e255, e256;
  for (int i = 0; i < 255; ++i) e255 += "\xc3\xa9";
  e256 = e255 + "\xc3\xa9";
  EXPECT_TRUE(New({WithAlphabet(e255)}).ok());
  EXPECT_EQ(New({WithAlphabet(e256)}).error().Text(),
            "alphabet must not be empty and contain no more than 255 chars");
}

TEST(IdNew, RejectsAlphabetsThatAreNotUtf8) {
  // All of these are non-empty, short and paired with a valid size, so only the UTF-8 check can
  // reject them. The entries that start with valid letters show that a good prefix does not hide a
  // bad end.
  for (const char* bad : {"\xc3",              // truncated
                          "ab\xff",            // never valid
                          "\x80",              // a lone continuation byte
                          "\xc0\xaf",         // overlong '/'
                          "\xe0\x80\xaf",     // overlong, three bytes
                          "\xed\xa0\x80",     // a surrogate
                          "\xf4\x90\x80\x80",  // above U+10FFFF
                          "a\xe2\x82"}) {      // truncated at the end
    Result<std::string> r = New({WithAlphabet(bad), WithSize(4)});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "alphabet must be valid UTF-8");
  }
  // The largest code point and the last one before the surrogates are valid.
  EXPECT_TRUE(New({WithAlphabet("\xf4\x8f\xbf\xbf\xed\x9f\xbf")}).ok());
}

TEST(IdNewDefaultInto, FillsTheBufferAsNewDoes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::array<char, DefaultSize> buf{};
    // An Error tests true when it holds a failure, so false means the buffer was filled.
    ASSERT_FALSE(NewDefaultInto(buf));
    // The 16 characters fill the buffer with no terminating zero, so the length has to be passed.
    const std::string s(buf.data(), buf.size());
    EXPECT_EQ(s.find_first_not_of(DefaultAlphabet), std::string::npos) << s;
    seen.insert(s);
  }
  // With 36 characters in 16 places there are about 8e24 identifiers, so a repeat among 200 points
  // to a broken source rather than chance.
  EXPECT_EQ(seen.size(), 200U);
}

TEST(IdNew, IdentifiersDiffer) {
  std::set<std::string> seen;
  // Must gives empty text on failure, so two or more failures would also merge in the set and
  // lower the count.
  for (int i = 0; i < 1000; ++i) seen.insert(Must());
  EXPECT_EQ(seen.size(), 1000U);
}

// Scripted bytes, recording the size of every read.
struct Script {
  std::deque<std::vector<uint8_t>> blocks;
  std::vector<size_t> reads;
  // The returned source keeps a pointer to this Script, which must therefore outlive it and stay
  // where it is.
  rand::Source AsSource() {
    return [this](std::span<uint8_t> out) -> Error {
      // Logged before the check for remaining blocks, so a read that fails is recorded too.
      reads.push_back(out.size());
      if (blocks.empty()) return Error::New("exhausted");
      std::vector<uint8_t> b = blocks.front();
      blocks.pop_front();
      // A block shorter than the request leaves the rest of `out` untouched, and a longer one
      // loses its tail; each read uses up one whole block.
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
  // The second read asks for a full batch of 4 again although only one character was still
  // missing.
  EXPECT_EQ(s.reads, (std::vector<size_t>{4, 4}));
}

TEST(IdGenerate, IndicesPickWholeCharacters) {
  // "äö" has 2 characters: mask 3; batch ceil(1.6 * 3 * 3 / 2) = 8 bytes.
  Script s;
  // Masked with 3 these give 0, 2, 1, 3, 1: index 0 is ä, 2 and 3 are out of range and skipped,
  // and the two 1s are ö. The last three bytes are not needed.
  s.blocks.push_back({0x00, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00, 0x00});
  Result<std::string> r =
      Generate(NewOptions({WithAlphabet("\xc3\xa4\xc3\xb6"), WithSize(3)}), s.AsSource());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\xc3\xa4\xc3\xb6\xc3\xb6");  // äöö
  EXPECT_EQ(s.reads, std::vector<size_t>{8});
}

TEST(IdGenerate, DefaultBatchLength) {
  // Mask 63 for 36 characters: ceil(1.6 * 63 * 16 / 36) = 45 bytes per read.
  Script s;
  // 0x01 & 63 is index 1, always in range, so 16 of the 45 bytes are enough and no second read
  // follows.
  s.blocks.push_back(std::vector<uint8_t>(45, 0x01));
  Result<std::string> r = Generate(NewOptions(), s.AsSource());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string(16, DefaultAlphabet[1]));
  EXPECT_EQ(s.reads, std::vector<size_t>{45});
}

TEST(IdGenerate, PassesOnTheSourceError) {
  // With no blocks queued, the very first read fails.
  Script s;
  Result<std::string> r = Generate(NewOptions(), s.AsSource());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "exhausted");
}

TEST(IdMust, ReportsAndReturnsEmptyOnError) {
  std::vector<std::string> reported;
  // The reporter holds a reference to the local `reported`, so it must be removed before this test
  // returns.
  SetMustReporter([&](const Error& e) { reported.push_back(e.Text()); });
  EXPECT_EQ(Must({WithSize(0)}), "");
  EXPECT_EQ(Must({WithSize(3)}).size(), 3U);
  SetMustReporter(nullptr);
  EXPECT_EQ(Must({WithAlphabet("")}), "");
  // Only the first call shows up: the second succeeded, and the third failed after the reporter
  // was removed.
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
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the top two bits are fixed at 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace orvex::id
