#include "framework/util/time/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

namespace orvex::timeutil {

namespace {

constexpr uint64_t kOverflowBound = uint64_t{1} << 63;

// Quotes `s` for an error text: non-printable and non-ASCII bytes as \xNN, '"' and '\' escaped.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error InvalidQuoted(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into `x`; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kOverflowBound / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kOverflowBound) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction: x / scale. Digits past the precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kOverflowBound - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOverflowBound) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // us, µs (micro), μs (mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return uint64_t{1000} * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

// A whole, optionally signed decimal number filling all of `s`.
std::optional<int64_t> WholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || !IsDigit(s.front())) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Leap years among years 1..y of the proleptic Gregorian calendar (negative below year 1).
int64_t LeapsThrough(int64_t y) { return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400); }

// Days in the `n` calendar years starting with `year`; a negative n gives the negated count.
int64_t DaysInYears(int64_t year, int64_t n) {
  const int64_t m = n < 0 ? -n : n;
  const int64_t days = 365 * m + LeapsThrough(year + m - 1) - LeapsThrough(year - 1);
  return n < 0 ? -days : days;
}

int CurrentLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Writes v / 10^prec into the front of `out` without trailing zeros (and without the point when
// the fraction is zero); returns v / 10^prec.
// FormatDuration writes its text backwards from the end of a buffer. Writes the `prec` fraction
// digits of `v` before position `w` (trailing zeros dropped, and the point with them when all
// are zero) and takes them off `v`; the new position.
size_t PutFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes the decimal digits of `v` before position `w`; the new position.
size_t PutInt(char* buf, size_t w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string Duration::String() const { return FormatDuration(ns_); }

Result<std::chrono::nanoseconds> ParseStdDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidQuoted(orig);

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return InvalidQuoted(orig);
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidQuoted(orig);
    const bool pre = before_int != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return InvalidQuoted(orig);

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(u);
    if (!unit) {
      return Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kOverflowBound / *unit) return InvalidQuoted(orig);
    v *= *unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(*unit) / scale));
      if (v > kOverflowBound) return InvalidQuoted(orig);
    }
    d += v;
    if (d > kOverflowBound) return InvalidQuoted(orig);
  }
  if (neg) {
    // d <= 2^63, so its negation fits; 2^63 itself is the most negative value.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  }
  if (d > kOverflowBound - 1) return InvalidQuoted(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Result<std::chrono::nanoseconds> ParseDurationInYear(std::string_view text, int year) {
  if (text.empty()) return Error::New("time: invalid duration \"\"");
  const Error invalid = Error::New("time: invalid duration " + std::string(text));

  // Years beyond this are far past what nanoseconds can hold; refuse them before any arithmetic.
  constexpr int64_t kMaxYears = 1000000;
  int64_t hours = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'm' || c == 's') break;
    if (c != 'd' && c != 'h' && c != 'y') continue;
    std::optional<int64_t> n = WholeNumber(text.substr(start, i - start));
    if (!n) return invalid;
    int64_t add = 0;
    if (c == 'h') {
      add = *n;
    } else if (c == 'd') {
      if (__builtin_mul_overflow(*n, int64_t{24}, &add)) return invalid;
    } else {
      if (*n > kMaxYears || *n < -kMaxYears) return invalid;
      add = 24 * DaysInYears(year, *n);
    }
    if (__builtin_add_overflow(hours, add, &hours)) return invalid;
    start = i + 1;
  }
  // Nothing consumed: the text is the common syntax as it stands (so "0", "-5m" keep working).
  if (start == 0) return ParseStdDuration(text);
  return ParseStdDuration(fmt::format("{}h{}", hours, text.substr(start)));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return ParseDurationInYear(text, CurrentLocalYear());
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  auto put = [&](std::string_view text) {
    w -= text.size();
    std::copy(text.begin(), text.end(), buf + w);
  };
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      put("ns");
    } else if (u < 1000000) {
      prec = 3;
      put("\xc2\xb5s");  // µs
    } else {
      prec = 6;
      put("ms");
    }
    w = PutFraction(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    put("s");
    w = PutFraction(buf, w, u, 9);
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        put("h");
        w = PutInt(buf, w, u);
      }
    }
  }
  if (neg) put("-");
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace orvex::timeutil
