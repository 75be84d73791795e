/*
 * Table-driven checks of the duration parsers and the formatter, mostly against exact nanosecond
 * counts and full error texts. The extended syntax is exercised mainly through
 * ParseDurationInYear, whose explicit year keeps year lengths independent of the clock. The common
 * syntax has its own accept and reject tables, and the formatter's expected texts are parsed back
 * to show that both directions agree. The tests share no state, so their order does not matter.
 */
#include "framework/util/time/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvex::timeutil {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kDay = hours(24);

// Leading d, h and y counts are summed as hours before the rest is parsed. For "1d2h30m" that is
// 24 + 2 = 26, the scan stops at 'm', and ParseStdDuration gets "26h30m". Year counts depend on
// the start year: "2y" from 2023 covers 2023 and 2024, 365 + 366 = 731 days.
TEST(TimeutilParseDuration, DaysHoursAndYears) {
  struct Case {
    const char* text;
    int year;
    nanoseconds want;
  } cases[] = {
      {"2d", 2023, hours(48)},
      {"1h30m", 2023, minutes(90)},
      {"1d2h30m", 2023, hours(26) + minutes(30)},
      {"1d", 2023, hours(24)},
      {"90s", 2023, seconds(90)},
      {"500ms", 2023, milliseconds(500)},
      {"1d1.5s", 2023, hours(24) + milliseconds(1500)},
      {"+1d", 2023, hours(24)},
      {"-1d", 2023, -hours(24)},
      {"0", 2023, nanoseconds(0)},
      {"-5m", 2023, -minutes(5)},
      {"1\xc2\xb5s", 2023, microseconds(1)},
      {"1y", 2023, 365 * kDay},
      {"1y", 2024, 366 * kDay},
      {"2y", 2023, 731 * kDay},
      {"4y", 2097, 1460 * kDay},  // 2100 is not a leap year
      {"4y", 1997, 1461 * kDay},  // 2000 is
      {"1y1d", 2023, 366 * kDay},
      {"-1y", 2024, -366 * kDay},
      {"0y", 2024, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = ParseDurationInYear(c.text, c.year);
    // The assertion has to come before the dereference below, and it ends the whole test, so cases
    // after a failed parse do not run.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want.count()) << c.text << " in " << c.year;
  }
}

TEST(TimeutilParseDuration, YearsCountFromTheCurrentYear) {
  Result<nanoseconds> r = ParseDuration("1y");
  ASSERT_TRUE(r.ok());
  // Either length is accepted because the result depends on the year in which the test runs.
  EXPECT_TRUE(*r == 365 * kDay || *r == 366 * kDay) << r->count();
}

// Which parser fails shows in the text: the day/year stage leaves the input unquoted, the common
// parser quotes it. The latter sees rewritten text, so "1d3w" is reported as "24h3w".
// "400000000000000000d" fits in int64_t, but 24 times it does not.
TEST(TimeutilParseDuration, Errors) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x1h", "time: invalid duration x1h"},
      {"1.5h", "time: invalid duration 1.5h"},
      {"d", "time: invalid duration d"},
      {"1d+-2h", "time: invalid duration 1d+-2h"},
      {"99999999999999999999d", "time: invalid duration 99999999999999999999d"},
      {"400000000000000000d", "time: invalid duration 400000000000000000d"},
      {"2000000y", "time: invalid duration 2000000y"},
      {"3w", "time: unknown unit \"w\" in duration \"3w\""},
      {"1d3w", "time: unknown unit \"w\" in duration \"24h3w\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"300y", ""},  // beyond nanoseconds: the common parser reports the overflow
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = ParseDurationInYear(c.text, 2023);
    ASSERT_FALSE(r.ok()) << c.text;
    // An empty expectation checks only the prefix, whose closing quote shows that the common
    // parser refused the value. From 2023, "300y" is 109572 days, passed on as "2629728h", above
    // the limit of 2562047 whole hours.
    if (c.want.empty()) {
      EXPECT_EQ(r.error().Text().rfind("time: invalid duration \"", 0), 0U) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// The long fractions outrun 64-bit precision, so their surplus digits are dropped without failing.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it guards the integer path. A
// magnitude of 2^63 is accepted only with a minus sign.
TEST(TimeutilParseStdDuration, Accepts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},
      {"12\xce\xbcs", 12'000},
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = ParseStdDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->count(), c.want) << c.text;
  }
}

// The "\xff" "ff" literal is split because a hex escape would otherwise absorb the following
// letters. Its expected raw string holds the escaped form, a backslash and "xff", then "ff".
TEST(TimeutilParseStdDuration, Rejects) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> r = ParseStdDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The minimum value matters because its magnitude, 2^63, does not fit in int64_t; the formatter
// negates it as unsigned.
TEST(TimeutilFormatDuration, CommonTextFormRoundTrips) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {3'300'000'000, "3.3s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {95'400'000'000'000, "26h30m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
    // Parsing the expected text, not the formatter's output, keeps this check independent of a
    // formatting mismatch.
    Result<nanoseconds> back = ParseStdDuration(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

TEST(TimeutilDuration, ConvertsToAndFromNanoseconds) {
  // Both this line and the next rely on implicit conversions, so making either one explicit would
  // stop the test from compiling.
  Duration d = minutes(90);
  nanoseconds n = d;
  EXPECT_EQ(n, minutes(90));
  EXPECT_EQ(d.String(), "1h30m0s");
  EXPECT_LT(Duration(seconds(1)), Duration(seconds(2)));
  EXPECT_EQ(Duration().count(), 0);
}

}  // namespace
}  // namespace orvex::timeutil
