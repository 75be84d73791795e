/*
 * Checks how default texts become typed values, how a filled record's values merge into a
 * caller's, and which tags count as well-formed. Conversions run from one table: each row holds a
 * text and a check object that already knows the target type, so rows of unrelated types share one
 * array and one loop. Such a check fills a new local value through a reflection reference and then
 * looks at the error and the value together. Merging and tag parsing use small tables of inputs
 * and expected results, and the remaining tests pin down error wording, skipped kinds and
 * generated identifiers.
 */
#include "framework/config/fill.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/config/config.h"
#include "framework/util/time/time.h"

namespace orvex::config::internal {
namespace {

using namespace std::chrono_literals;

// Fills a fresh T from `text`; the result is the error and the filled value.
template <typename T>
std::pair<Error, T> Fill(std::string_view text, T start = T{}) {
  // T{} counts as empty, so with the default start the text is converted. A non-empty start lets a
  // test show that an existing value survives.
  T v = std::move(start);
  // RefOf refers to the local itself, so FillValue writes straight into v. The reference ends with
  // this statement, before v is moved out below.
  Error err = FillValue(reflect::RefOf(v), text);
  return {err, std::move(v)};
}

using Check = std::function<testing::AssertionResult(std::string_view)>;

// T is deduced from the expected value, so the literal picks the field type: Gives(1.5f) tests
// float and Gives(0.25) tests double. Narrow integers have to be spelled out, because Gives(127)
// would test int instead of int8_t. The comparison is exact for floating point too, so rows need
// values that the type represents exactly or parses to the same nearest number.
template <typename T>
Check Gives(T want) {
  return [want](std::string_view text) -> testing::AssertionResult {
    auto [err, got] = Fill<T>(text);
    if (err) return testing::AssertionFailure() << "error: " << err.Text();
    // The message leaves the value out because T may be a vector or map, which has no stream
    // operator. The row's name and text, printed by the loop, identify the case.
    if (!(got == want)) return testing::AssertionFailure() << "a different value";
    return testing::AssertionSuccess();
  };
}

// T has to be given explicitly, since the cause says nothing about the field type. Beyond the
// error, the value must still equal T{}: for "1,300" as a list of int8_t the first element
// converts and the second does not, and the vector must stay empty instead of keeping {1}.
template <typename T>
Check Fails(const Error& cause) {
  return [cause](std::string_view text) -> testing::AssertionResult {
    auto [err, got] = Fill<T>(text);
    if (!err) return testing::AssertionFailure() << "no error";
    // Is looks for the cause inside the wrapped error, so the text around it may differ. An empty
    // cause skips this test and accepts whatever error came back.
    if (cause && !err.Is(cause)) return testing::AssertionFailure() << "other error: " << err.Text();
    if (!(got == T{})) return testing::AssertionFailure() << "value changed";
    return testing::AssertionSuccess();
  };
}

// Any error with a text that mentions `part`.
template <typename T>
Check FailsWith(std::string part) {
  // Only the error is examined here; the value is not compared, so these rows say nothing about
  // what the target holds after a failure.
  return [part](std::string_view text) -> testing::AssertionResult {
    auto [err, got] = Fill<T>(text);
    if (!err) return testing::AssertionFailure() << "no error";
    if (err.Text().find(part) == std::string::npos) {
      return testing::AssertionFailure() << "error text: " << err.Text();
    }
    return testing::AssertionSuccess();
  };
}

// The name serves only the failure message. The check has its T erased inside the std::function,
// which is what lets one array mix bools, durations and maps.
struct Case {
  std::string name;
  std::string text;
  Check check;
};

TEST(FillValue, Conversions) {
  using SV = std::vector<std::string>;
  using SIM = std::map<std::string, int>;
  const Error none;
  // Some rows sit on a boundary. 3.5e38 is above the largest float, about 3.4028e38, yet would fit
  // a double. 1500ms is 1.5 seconds, so whole seconds refuse it with ErrRange while
  // duration<double> takes it. 200s exceeds the 127 an int8_t count can hold. "-1" for uint8_t is
  // a syntax error, whereas "-2s" for an unsigned duration is a range error. In "a=1=2" the value
  // is the piece between the two signs, giving 1.
  const Case cases[] = {
      // booleans: the twelve spellings, nothing else
      {"bool 1", "1", Gives(true)},
      {"bool t", "t", Gives(true)},
      {"bool T", "T", Gives(true)},
      {"bool TRUE", "TRUE", Gives(true)},
      {"bool true", "true", Gives(true)},
      {"bool True", "True", Gives(true)},
      {"bool 0", "0", Gives(false)},
      {"bool F", "F", Gives(false)},
      {"bool False", "False", Gives(false)},
      {"bool tRUE", "tRUE", Fails<bool>(ErrSyntax())},
      {"bool yes", "yes", Fails<bool>(ErrSyntax())},
      {"bool empty", "", Fails<bool>(ErrSyntax())},
      // signed integers, each width's limits
      {"int8 max", "127", Gives<int8_t>(127)},
      {"int8 min", "-128", Gives<int8_t>(-128)},
      {"int8 12", "12", Gives<int8_t>(12)},
      {"int8 128", "128", Fails<int8_t>(ErrRange())},
      {"int8 -129", "-129", Fails<int8_t>(ErrRange())},
      {"int8 300", "300", Fails<int8_t>(ErrRange())},
      {"int16 max", "32767", Gives<int16_t>(32767)},
      {"int16 over", "32768", Fails<int16_t>(ErrRange())},
      {"int32 over", "2147483648", Fails<int32_t>(ErrRange())},
      {"int32 min", "-2147483648", Gives<int32_t>(INT32_MIN)},
      {"int64 max", "9223372036854775807", Gives<int64_t>(INT64_MAX)},
      {"int64 min", "-9223372036854775808", Gives<int64_t>(INT64_MIN)},
      {"int64 over", "9223372036854775808", Fails<int64_t>(ErrRange())},
      {"int64 under", "-9223372036854775809", Fails<int64_t>(ErrRange())},
      {"int64 far over", "99999999999999999999999", Fails<int64_t>(ErrRange())},
      {"int plus sign", "+5", Gives<int>(5)},
      {"int empty", "", Fails<int>(ErrSyntax())},
      {"int sign only", "-", Fails<int>(ErrSyntax())},
      {"int double sign", "--5", Fails<int>(ErrSyntax())},
      {"int space", " 5", Fails<int>(ErrSyntax())},
      {"int trailing", "5x", Fails<int>(ErrSyntax())},
      {"int hex", "0x10", Fails<int>(ErrSyntax())},
      {"int underscore", "1_000", Fails<int>(ErrSyntax())},
      // unsigned integers
      {"uint8 max", "255", Gives<uint8_t>(255)},
      {"uint8 over", "256", Fails<uint8_t>(ErrRange())},
      {"uint8 negative", "-1", Fails<uint8_t>(ErrSyntax())},
      {"uint16 over", "65536", Fails<uint16_t>(ErrRange())},
      {"uint32 over", "4294967296", Fails<uint32_t>(ErrRange())},
      {"uint64 max", "18446744073709551615", Gives<uint64_t>(UINT64_MAX)},
      {"uint64 over", "18446744073709551616", Fails<uint64_t>(ErrRange())},
      // floating point at the field's precision
      {"float 1.5", "1.5", Gives(1.5f)},
      {"float -2.5e3", "-2.5e3", Gives(-2500.0f)},
      {"float beyond float32", "3.5e38", Fails<float>(ErrRange())},
      {"double 1e308", "1e308", Gives(1e308)},
      {"double beyond", "1e309", Fails<double>(ErrRange())},
      {"double plus", "+0.25", Gives(0.25)},
      {"double junk", "1.5x", Fails<double>(ErrSyntax())},
      {"double signs", "+-1", Fails<double>(ErrSyntax())},
      {"double empty", "", Fails<double>(ErrSyntax())},
      // durations: the common syntax for std::chrono, days and years for timeutil::Duration
      {"nanoseconds 1h30m", "1h30m", Gives<std::chrono::nanoseconds>(90min)},
      {"milliseconds 1500ms", "1500ms", Gives<std::chrono::milliseconds>(1500ms)},
      {"seconds 2m", "2m", Gives<std::chrono::seconds>(120s)},
      {"seconds 1500ms", "1500ms", Fails<std::chrono::seconds>(ErrRange())},
      {"hours 90m", "90m", Fails<std::chrono::hours>(ErrRange())},
      {"nanoseconds 2d", "2d", FailsWith<std::chrono::nanoseconds>("2d")},
      {"nanoseconds 3w", "3w", FailsWith<std::chrono::nanoseconds>("3w")},
      {"days 48h", "48h", Gives<std::chrono::days>(std::chrono::days(2))},
      {"days 1h", "1h", Fails<std::chrono::days>(ErrRange())},
      {"weeks 336h", "336h", Gives<std::chrono::weeks>(std::chrono::weeks(2))},
      {"floating seconds 1500ms", "1500ms", Gives<std::chrono::duration<double>>(std::chrono::duration<double>(1.5))},
      {"floating milliseconds 1.5s", "1.5s",
       Gives<std::chrono::duration<double, std::milli>>(std::chrono::duration<double, std::milli>(1500.0))},
      {"float32 minutes 90s", "90s", Gives<std::chrono::duration<float, std::ratio<60>>>(
                                         std::chrono::duration<float, std::ratio<60>>(1.5f))},
      {"unsigned milliseconds 2s", "2s",
       Gives<std::chrono::duration<uint32_t, std::milli>>(std::chrono::duration<uint32_t, std::milli>(2000))},
      {"unsigned milliseconds negative", "-2s", Fails<std::chrono::duration<uint32_t, std::milli>>(ErrRange())},
      {"int8 seconds beyond", "200s", Fails<std::chrono::duration<int8_t>>(ErrRange())},
      {"Duration 2d", "2d", Gives<timeutil::Duration>(48h)},
      {"Duration 1d2h30m", "1d2h30m", Gives<timeutil::Duration>(26h + 30min)},
      {"Duration 3w", "3w", FailsWith<timeutil::Duration>("3w")},
      {"Duration empty", "", FailsWith<timeutil::Duration>("\"\"")},
      // strings
      {"string", "hello, world", Gives<std::string>("hello, world")},
      {"string near a keyword", "voduz:generate", Gives<std::string>("voduz:generate")},
      // lists
      {"list a,b;c", "a,b;c", Gives(SV{"a", "b", "c"})},
      {"list empty pieces", ",a,,;b;", Gives(SV{"a", "b"})},
      {"list nothing", ",;", Gives(SV{})},
      {"list of int8", "1,-2;3", Gives(std::vector<int8_t>{1, -2, 3})},
      {"list range", "1,300", Fails<std::vector<int8_t>>(ErrRange())},
      {"list syntax", "1,x", Fails<std::vector<int>>(ErrSyntax())},
      {"list of durations", "1s,2m", Gives(std::vector<std::chrono::seconds>{1s, 120s})},
      {"list of bools", "true,0;F", Gives(std::vector<bool>{true, false, false})},
      {"list of bools syntax", "true,yes", Fails<std::vector<bool>>(ErrSyntax())},
      // maps
      {"map x=1,y=2", "x=1,y=2", Gives(SIM{{"x", 1}, {"y", 2}})},
      {"map ; and empties", ";x=1;;y=2,", Gives(SIM{{"x", 1}, {"y", 2}})},
      {"map extra piece ignored", "a=1=2", Gives(SIM{{"a", 1}})},
      {"map repeated key", "a=1,a=2", Gives(SIM{{"a", 2}})},
      {"map int keys", "1=a,2=b",
       Gives(std::unordered_map<int, std::string>{{1, "a"}, {2, "b"}})},
      {"map pair without =", "x", FailsWith<SIM>("\"x\" of map[string]int32 is not a key=value")},
      {"map pair without value", "x=", FailsWith<SIM>("not a key=value pair")},
      {"map pair without key", "=1", FailsWith<SIM>("not a key=value pair")},
      {"map bad value", "x=q", Fails<SIM>(ErrSyntax())},
      {"map bad key", "300=a", Fails<std::map<int8_t, std::string>>(ErrRange())},
      // what takes no default
      {"array", "1,2", FailsWith<std::array<int, 2>>("fixed-length array")},
  };
  // EXPECT keeps the loop going after a failure, so one run reports each bad row.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.check(c.text)) << c.name << " <- \"" << c.text << "\"";
  }
}

// Kinds without a conversion are skipped without an error. The "5" would suit the int behind the
// pointer, yet no int is allocated and the pointer stays null. std::any has no equality operator,
// so the table's value checks could not be used for it.
TEST(FillValue, OtherKindsAreLeftAlone) {
  auto [err, a] = Fill<std::any>("x");
  EXPECT_FALSE(err);
  EXPECT_FALSE(a.has_value());
  auto [perr, p] = Fill<std::shared_ptr<int>>("5");
  EXPECT_FALSE(perr);
  EXPECT_EQ(p, nullptr);
}

// These compare the whole text, so a change of wording, quoting or type name in the conversion
// errors breaks them.
TEST(FillValue, ErrorsNameTheTextAndTheType) {
  auto [err, v] = Fill<int8_t>("300");
  EXPECT_EQ(err.Text(), R"(parsing "300" as int8: value out of range)");
  auto [serr, sv] = Fill<bool>("yes");
  EXPECT_EQ(serr.Text(), R"(parsing "yes" as bool: invalid syntax)");
}

TEST(FillValue, OnlyEmptyValuesAreFilled) {
  // The start of 5 is non-empty and wins over the valid text "7". A start of 0 would count as
  // empty and be overwritten.
  EXPECT_EQ(Fill<int>("7", 5).second, 5);
  EXPECT_EQ(Fill<std::string>("x", "set").second, "set");
  EXPECT_EQ(Fill<std::vector<std::string>>("a,b", {"keep"}).second,
            std::vector<std::string>{"keep"});
  // A non-empty value is not even parsed.
  EXPECT_FALSE(Fill<int>("junk", 5).first);
}

// The keyword must be followed by a kind, "id" or "uuid"; the table above shows that bare
// "voduz:generate" is stored as ordinary text. The values are unpredictable, so only their length,
// alphabet and difference from one another can be tested.
TEST(FillValue, GeneratedIdentifiersAreFreshEachTime) {
  auto [e1, id1] = Fill<std::string>("voduz:generate id");
  auto [e2, id2] = Fill<std::string>("voduz:generate id");
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(id1.size(), 16u);
  // npos means that no character lies outside the listed set.
  EXPECT_EQ(id1.find_first_not_of("6789BCDFGHJKLMNPQRTWbcdfghjkmnpqrtwz"), std::string::npos);
  EXPECT_NE(id1, id2);

  auto [e3, u1] = Fill<std::string>("voduz:generate uuid");
  auto [e4, u2] = Fill<std::string>("voduz:generate uuid");
  ASSERT_FALSE(e3);
  ASSERT_FALSE(e4);
  // This has to be ASSERT: the lines below index up to position 23, which a shorter string would
  // not have.
  ASSERT_EQ(u1.size(), 36u);
  // The groups are 8-4-4-4-12 characters, so the dashes fall at 8, 13, 18 and 23, and 32 digits
  // plus 4 dashes make 36. Position 14 opens the third group, where the UUID format puts the
  // version.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(u1[i], '-') << u1;
  EXPECT_EQ(u1[14], '4') << u1;
  EXPECT_NE(u1, u2);
}

TEST(Merge, TypesMustMatch) {
  int i = 0;
  std::string s = "x";
  // Override is on and src is non-empty, so nothing but the type mismatch can stop the write. The
  // message names the source type first, then the target's, with int shown by its width as int32.
  Error err = Merge(reflect::RefOf(i), reflect::RefOf(s), true, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot merge a default of type string into int32"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(i, 0);
}

TEST(Merge, ScalarsByTheSettings) {
  struct Row {
    int dst, src;
    bool override;
    int want;
  };
  // Zero is the empty int. The row {3, 0, true, 3} matters most: even with override, an empty
  // source does not erase the target's value.
  const Row rows[] = {
      {0, 5, false, 5}, {3, 5, false, 3}, {3, 5, true, 5}, {3, 0, true, 3}, {0, 0, true, 0},
  };
  for (const Row& r : rows) {
    // The rows are const, while Merge needs a settable target, so each run works on copies.
    int dst = r.dst, src = r.src;
    ASSERT_FALSE(Merge(reflect::RefOf(dst), reflect::RefOf(src), r.override, false));
    EXPECT_EQ(dst, r.want) << r.dst << " <- " << r.src << " override " << r.override;
  }
}

TEST(Merge, ListsReplaceOrAppend) {
  using SV = std::vector<std::string>;
  struct Row {
    SV dst, src;
    bool override, append;
    SV want;
  };
  // Append takes precedence over override: {"x"} with {"a"} and both set gives {"x", "a"}, not
  // {"a"}. It also adds to a non-empty target without override, where a plain merge would leave
  // {"x"} alone.
  const Row rows[] = {
      {{}, {"a"}, false, false, {"a"}},
      {{"x"}, {"a"}, false, false, {"x"}},
      {{"x"}, {"a"}, true, false, {"a"}},
      {{"x"}, {"a", "b"}, false, true, {"x", "a", "b"}},
      {{"x"}, {"a"}, true, true, {"x", "a"}},
      {{"x"}, {}, true, true, {"x"}},
  };
  for (const Row& r : rows) {
    SV dst = r.dst, src = r.src;
    ASSERT_FALSE(Merge(reflect::RefOf(dst), reflect::RefOf(src), r.override, r.append));
    EXPECT_EQ(dst, r.want);
  }
}

TEST(TagIsWellFormed, Cases) {
  // Raw strings pass the backslashes through unchanged, so the function itself sees \" (a valid
  // escape) and \q (an invalid one). An empty tag is well-formed, having no pairs to break. The
  // last row shows that one good pair is not enough: the bare key after it makes the whole tag
  // malformed.
  const std::pair<std::string_view, bool> rows[] = {
      {"", true},
      {R"(default:"1")", true},
      {R"(  default:"a b"   json:"x,omitempty" )", true},
      {R"(default:"say \"hi\"")", true},
      {R"(default:1)", false},
      {R"(default:"1)", false},
      {R"(default "1")", false},
      {R"(:"1")", false},
      {R"(default:"\q")", false},
      {R"(json:"x" default)", false},
  };
  for (const auto& [tag, want] : rows) EXPECT_EQ(TagIsWellFormed(tag), want) << tag;
}

}  // namespace
}  // namespace orvex::config::internal
