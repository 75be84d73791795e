// Fuzzes the conversions of tag defaults (FillValue) and the merge of a filled record. The first
// byte picks the field's type and the merge settings; the rest is the default's text. Checks:
// nothing crashes; a value that is not empty is never changed; integers are filled exactly when
// the text is a decimal number that fits the width, and with that number; lists get one element
// per non-empty piece; a merge without override keeps every non-empty field of its target.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmake/fuzz_check.h"
#include "framework/config/config.h"
#include "framework/config/fill.h"
#include "framework/util/time/time.h"

namespace {

namespace internal = orvex::config::internal;
namespace reflect = orvex::reflect;

struct Record {
  int8_t Small = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Limits;
  std::string Name;

  struct Reflection;
};
struct Record::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Small", &Record::Small), reflect::Entry("Tags", &Record::Tags),
                      reflect::Entry("Limits", &Record::Limits),
                      reflect::Entry("Name", &Record::Name));
};

// The oracle for integers: an optional sign ('-' only for signed types), then digits only.
template <typename T>
bool DecimalFits(std::string_view text, T* out) {
  std::string_view d = text;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || (std::is_signed_v<T> && d[0] == '-'))) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::string s = neg ? "-" + std::string(d) : std::string(d);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

template <typename T>
void CheckInt(std::string_view text) {
  T v{};
  const orvex::Error err = internal::FillValue(reflect::RefOf(v), text);
  T want{};
  const bool fits = DecimalFits(text, &want);
  FUZZ_CHECK(fits == !err);
  if (fits) FUZZ_CHECK(v == want);
  if (err) {
    FUZZ_CHECK(v == T{});
    FUZZ_CHECK(err.Is(orvex::config::ErrRange()) || err.Is(orvex::config::ErrSyntax()));
  }
  T set = 7;
  FUZZ_CHECK(!internal::FillValue(reflect::RefOf(set), text) && set == 7);
}

template <typename T>
void CheckAny(std::string_view text) {
  T v{};
  (void)internal::FillValue(reflect::RefOf(v), text);
}

size_t Pieces(std::string_view text) {
  size_t n = 0, run = 0;
  for (char c : text) {
    if (c == ',' || c == ';') {
      n += run > 0;
      run = 0;
    } else {
      ++run;
    }
  }
  return n + (run > 0);
}

void CheckList(std::string_view text) {
  std::vector<std::string> v;
  FUZZ_CHECK(!internal::FillValue(reflect::RefOf(v), text));
  FUZZ_CHECK(v.size() == Pieces(text));
  for (const std::string& e : v) {
    FUZZ_CHECK(!e.empty() && e.find_first_of(",;") == std::string::npos);
  }
}

void CheckMerge(std::string_view text, bool override, bool append) {
  Record fresh;
  const reflect::Value fv = reflect::RefOf(fresh);
  const size_t third = text.size() / 3;
  (void)internal::FillValue(fv.Field(0), text.substr(0, third));
  (void)internal::FillValue(fv.Field(1), text.substr(third, third));
  (void)internal::FillValue(fv.Field(2), text.substr(2 * third));
  (void)internal::FillValue(fv.Field(3), text);
  Record dst;
  dst.Small = 1;
  dst.Tags = {"kept"};
  const Record before = dst;
  FUZZ_CHECK(!internal::Merge(reflect::RefOf(dst), fv, override, append));
  if (!override) {
    FUZZ_CHECK(dst.Small == before.Small);
    if (!append) FUZZ_CHECK(dst.Tags == before.Tags);
  }
  if (append) FUZZ_CHECK(dst.Tags.size() == before.Tags.size() + fresh.Tags.size());
  FUZZ_CHECK(dst.Name == fresh.Name);
  if (!fresh.Limits.empty()) FUZZ_CHECK(dst.Limits == fresh.Limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick % 16) {
    case 0: CheckInt<int8_t>(text); break;
    case 1: CheckInt<int16_t>(text); break;
    case 2: CheckInt<int32_t>(text); break;
    case 3: CheckInt<int64_t>(text); break;
    case 4: CheckInt<uint8_t>(text); break;
    case 5: CheckInt<uint64_t>(text); break;
    case 6: CheckAny<bool>(text); break;
    case 7: CheckAny<float>(text); break;
    case 8: CheckAny<double>(text); break;
    case 9: CheckAny<std::chrono::nanoseconds>(text); break;
    case 10: CheckAny<std::chrono::seconds>(text); break;
    case 11: CheckAny<orvex::timeutil::Duration>(text); break;
    case 12: CheckList(text); break;
    case 13: CheckAny<std::map<std::string, std::vector<int8_t>>>(text); break;
    case 14: CheckAny<std::vector<std::map<int, bool>>>(text); break;
    case 15: CheckMerge(text, (pick & 0x10) != 0, (pick & 0x20) != 0); break;
  }
  return 0;
}
