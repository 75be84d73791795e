/*
 * Turns the default texts in a record's field tags into typed values and merges one record into
 * another of the same type. FillValues walks a record by reflection, and for a field whose tag has
 * the key it hands the text to FillValue, which picks a converter by type and kind; list and map
 * converters call FillValue again for their pieces. Merge is a separate second pass that copies
 * filled values into a target by the override and append rules. The two passes share no state, so
 * a caller can fill a fresh record first and touch the real one after that has succeeded. An Error
 * that tests true is a failure, and it ends the walk at that field.
 */
#include "framework/config/fill.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "framework/config/config.h"
#include "framework/util/id/id.h"
#include "framework/util/time/time.h"

namespace orvex::config {

// Built on the first call and kept for the life of the process, so callers get a reference to the
// same value to compare causes with.
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

namespace internal {
namespace {

using reflect::Kind;
using reflect::Value;

// The cause goes in twice: as text in the message, and wrapped so that Error::Is still finds
// ErrRange or ErrSyntax under the longer text.
Error ParseError(std::string_view text, const Value& v, const Error& cause) {
  return Error::Wrap(fmt::format("parsing \"{}\" as {}: {}", text, v.Type()->String(), cause),
                     cause);
}

// The pieces of `text` between "," and ";" (or `seps`), empty ones dropped.
std::vector<std::string_view> Split(std::string_view text, std::string_view seps) {
  // The pieces are views into `text`, which must outlive them. Spaces are kept: "1, 2" gives "1"
  // and " 2", and the second then fails as an integer with ErrSyntax.
  std::vector<std::string_view> out;
  size_t start = 0;
  // `<=` lets the loop run with `start` at the very end, as after a trailing separator or for an
  // empty text; the piece is then empty and dropped. "a,,b;" gives "a" and "b".
  while (start <= text.size()) {
    const size_t end = text.find_first_of(seps, start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Error FillBool(const Value& v, std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    // Value(v) copies the handle, not the field: the copy refers to the same storage, so setting
    // it writes the field. The other converters write through such a copy too.
    if (text == t) return Value(v).SetBool(true);
  }
  for (std::string_view f : kFalse) {
    if (text == f) return Value(v).SetBool(false);
  }
  return ParseError(text, v, ErrSyntax());
}

// Decimal digits with an optional sign ('-' only when `is_signed`); from_chars takes no '+'.
template <typename N>
Error ParseDecimal(std::string_view text, bool is_signed, N* out) {
  std::string_view digits = text;
  bool negative = false;
  // For an unsigned target '-' stays in `digits` and fails the digit test below, so "-5" is a
  // syntax error there and not a range error.
  if (!digits.empty() && (digits[0] == '+' || (is_signed && digits[0] == '-'))) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Refuses a lone sign and a second one, such as "+" or "--5".
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return ErrSyntax();
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Tested before the range: on overflow from_chars still moves `end` past the whole run of
  // digits, so an overlong number followed by a letter is ErrSyntax, and one of digits alone is
  // ErrRange.
  if (end != digits.data() + digits.size()) return ErrSyntax();
  if (ec == std::errc::result_out_of_range) return ErrRange();
  if constexpr (std::is_signed_v<N>) {
    constexpr uint64_t kMaxNeg = uint64_t{1} << 63;
    // The negative side reaches one further: magnitude 2^63 is accepted for "-9223372036854775808"
    // and refused without the sign. The negation is done on the unsigned magnitude because +2^63
    // does not fit int64_t.
    if (negative ? magnitude > kMaxNeg : magnitude >= kMaxNeg) return ErrRange();
    *out = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  } else {
    *out = magnitude;
  }
  return {};
}

// Parses at 64 bits first and checks the field's own width afterwards: "300" for an int8_t parses,
// then overflows and becomes ErrRange.
Error FillInt(const Value& v, std::string_view text) {
  int64_t n = 0;
  if (Error e = ParseDecimal(text, true, &n)) return ParseError(text, v, e);
  if (v.OverflowInt(n)) return ParseError(text, v, ErrRange());
  return Value(v).SetInt(n);
}

Error FillUint(const Value& v, std::string_view text) {
  uint64_t n = 0;
  if (Error e = ParseDecimal(text, false, &n)) return ParseError(text, v, e);
  if (v.OverflowUint(n)) return ParseError(text, v, ErrRange());
  return Value(v).SetUint(n);
}

// Decimal floating point, "inf", "infinity" and "nan" in any case, with an optional sign.
template <typename F>
Error ParseFloat(std::string_view text, F* out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars accepts a '-' of its own, so without this test "+-1" would pass as -1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return ErrSyntax();
  F f = 0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
  // The general format has no hexadecimal: "0x10" stops after the "0", and the unread rest makes
  // it ErrSyntax.
  if (end != body.data() + body.size() || ec == std::errc::invalid_argument) return ErrSyntax();
  if (ec == std::errc::result_out_of_range) return ErrRange();
  *out = negative ? -f : f;
  return {};
}

Error FillFloat(const Value& v, std::string_view text) {
  double d = 0;
  if (v.Kind() == Kind::kFloat32) {
    // Parsed as float rather than narrowed from double, so the range is the field's own ("1e39" is
    // ErrRange here but fits a double) and the decimal text is rounded once.
    float f = 0;
    if (Error e = ParseFloat(text, &f)) return ParseError(text, v, e);
    d = f;
  } else if (Error e = ParseFloat(text, &d)) {
    return ParseError(text, v, e);
  }
  return Value(v).SetFloat(d);
}

// 128-bit products for tick conversions (a GNU extension, as std has no wider integer).
__extension__ typedef __int128 Wide;

// Any std::chrono::duration: its count type and period come from the reflection.
bool IsStdDuration(const reflect::Type* t) { return t->Period().first != 0; }

// The duration syntax gives nanoseconds; a field's count is that many nanoseconds in its own
// tick. A floating count takes the quotient; an integral one must take a whole number of ticks
// that fits its width, else ErrRange.
Error FillStdDuration(const Value& v, std::string_view text) {
  // A text the duration parser refuses returns that parser's error as it is, without the "parsing
  // ... as ..." wrapping.
  Result<std::chrono::nanoseconds> ns = timeutil::ParseStdDuration(text);
  if (!ns.ok()) return ns.error();
  const auto [num, den] = v.Type()->Period();
  // Ticks = ns * den / (num * 1e9), in 128 bits: no product of these factors overflows.
  const Wide numerator = static_cast<Wide>(ns->count()) * den;
  // With the period num/den in seconds, a text worth 1,500,000,000 ns gives 1.5e12 / 1e9 = 1500
  // ticks for a millisecond field (1/1000). For a field of whole seconds (1/1) it leaves a
  // remainder of 500,000,000 and is refused below.
  const Wide per_tick = static_cast<Wide>(num) * 1'000'000'000;
  if (v.Kind() == Kind::kFloat32 || v.Kind() == Kind::kFloat64) {
    const double ticks = static_cast<double>(numerator) / static_cast<double>(per_tick);
    if (Error e = Value(v).SetFloat(ticks)) return ParseError(text, v, ErrRange());
    return {};
  }
  if (numerator % per_tick != 0) return ParseError(text, v, ErrRange());
  const Wide ticks = numerator / per_tick;
  Error e;
  if (v.Kind() == Kind::kUint8 || v.Kind() == Kind::kUint16 || v.Kind() == Kind::kUint32 ||
      v.Kind() == Kind::kUint64) {
    // The bounds are tested on the 128-bit value before the cast, which would otherwise turn -1
    // into a huge unsigned count. Narrower fields rely on the setter's error, which is reported as
    // ErrRange as well.
    e = ticks < 0 || ticks > static_cast<Wide>(UINT64_MAX) ? ErrRange()
                                                               : Value(v).SetUint(static_cast<uint64_t>(ticks));
  } else {
    e = ticks < INT64_MIN || ticks > INT64_MAX ? ErrRange() : Value(v).SetInt(static_cast<int64_t>(ticks));
  }
  if (e) return ParseError(text, v, ErrRange());
  return {};
}

Error FillString(const Value& v, std::string_view text) {
  // The whole text must match, otherwise it is stored literally. List elements and map entries
  // come through here too, so each matching piece gets a value of its own.
  if (text == "voduz:generate id" || text == "voduz:generate uuid") {
    Result<std::string> generated = text == "voduz:generate id" ? id::New() : id::NewUUID();
    if (!generated.ok()) return generated.error();
    return Value(v).SetString(*generated);
  }
  return Value(v).SetString(text);
}

// Lists and maps are built aside and stored whole, so a failing piece leaves the field as it was.
Error FillSlice(const Value& v, std::string_view text) {
  // The split is flat: an element that is itself a list receives one piece, so "1,2;3" for a list
  // of integer lists gives {1}, {2}, {3}.
  const std::vector<std::string_view> pieces = Split(text, ",;");
  Value list = reflect::New(v.Type());
  if (!list.IsValid()) return Errorf("{} cannot be made", v.Type()->String());
  if (auto* bits = list.Get<std::vector<bool>>()) {
    // Its elements have no address to fill: each piece is filled into a bool and stored.
    for (std::string_view piece : pieces) {
      Value b = reflect::New(reflect::TypeOf<bool>());
      if (Error e = FillValue(b, piece)) return e;
      bits->push_back(b.Bool());
    }
    return Value(v).Set(list);
  }
  // Sized before filling, so that each element has a place that FillValue can write to directly.
  if (Error e = list.SetLen(pieces.size())) return e;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Value elem = list.Index(i);
    if (!elem.CanSet()) {
      return Errorf("elements of {} cannot be filled", v.Type()->String());
    }
    if (Error e = FillValue(elem, pieces[i])) return e;
  }
  return Value(v).Set(list);
}

Error FillMap(const Value& v, std::string_view text) {
  const reflect::Type* t = v.Type();
  Value map = reflect::New(t);
  if (!map.IsValid()) return Errorf("{} cannot be made", t->String());
  for (std::string_view pair : Split(text, ",;")) {
    const std::vector<std::string_view> kv = Split(pair, "=");
    // Split drops empty pieces, so "a=" and "=b" both leave one piece and fail here, while "a=b=c"
    // leaves three, of which the first two are used.
    if (kv.size() < 2) {
      return Errorf("map entry \"{}\" of {} is not a key=value pair", pair, t->String());
    }
    Value key = reflect::New(t->Key());
    Value elem = reflect::New(t->Elem());
    if (!key.IsValid() || !elem.IsValid()) {
      return Errorf("entries of {} cannot be made", t->String());
    }
    if (Error e = FillValue(key, kv[0])) return e;
    if (Error e = FillValue(elem, kv[1])) return e;
    if (Error e = map.SetMapIndex(key, elem)) return e;
  }
  return Value(v).Set(map);
}

// Walks one record depth first. Record loops over the fields and Field either descends into a
// nested record or converts the tag text, extending a dotted path such as "Server.Port" for error
// texts.
struct Filler {
  // A view of the tag key, so the caller's string must live as long as the walk.
  std::string_view key;
  // The record types on the way from the root through pointers, which end a cycle.
  std::vector<const reflect::Type*> path_types;

  Error Record(const Value& record, const std::string& path) {
    const reflect::Type* t = record.Type();
    path_types.push_back(t);
    for (const reflect::StructField& f : t->Fields()) {
      if (!f.IsExported()) continue;
      const Value fv = record.Field(f.Index());
      if (!fv.CanSet()) continue;
      const std::string fpath = path.empty() ? std::string(f.Name()) : fmt::format("{}.{}", path, f.Name());
      if (Error e = Field(f, fv, fpath)) {
        // Popped on failure as on success, so the list holds just the records still open. Two
        // sibling pointers to the same record type are therefore both filled; only a type nested
        // inside itself is cut off.
        path_types.pop_back();
        return e;
      }
    }
    path_types.pop_back();
    return {};
  }

  Error Field(const reflect::StructField& f, const Value& fv, const std::string& fpath) {
    const reflect::Type* ft = fv.Type();
    // Nested records are entered before any tag lookup, so a default written on the record field
    // itself has no effect. The same holds for the pointer fields below.
    if (ft->Kind() == Kind::kStruct) return Record(fv, fpath);
    if (ft->Kind() == Kind::kPointer) {
      const reflect::Type* elem = ft->Elem();
      const bool owning = ft->Ownership() == reflect::Ownership::kShared ||
                          ft->Ownership() == reflect::Ownership::kUnique;
      // Pointers to anything but a record are left as they are.
      if (elem == nullptr || elem->Kind() != Kind::kStruct) return {};
      for (const reflect::Type* seen : path_types) {
        if (seen == elem) return {};  // a recursive type: its chain of defaults has no end
      }
      Value p = fv;
      if (p.IsNil()) {
        // Only an owning pointer can hold a record made here; a raw one stays nil.
        if (!owning || !elem->CanNew()) return {};
        if (Error e = p.SetNew()) return Errorf("config: field {}: {}", fpath, e);
      }
      const Value pointee = p.Elem();
      return pointee.CanSet() ? Record(pointee, fpath) : Error();
    }
    // A key that is present with an empty text is still converted, which is a syntax error for a
    // number or bool and an empty list for a list field.
    const std::optional<std::string> text = f.Tag().Lookup(key);
    if (!text) {
      // The conventional lookup stops at the first malformed pair, which may hide the key.
      if (!TagIsWellFormed(f.Tag().Text())) {
        return Errorf("config: field {}: malformed tag `{}`", fpath, f.Tag().Text());
      }
      return {};
    }
    if (Error e = FillValue(fv, *text)) {
      return Error::Wrap(fmt::format("config: field {}: {}", fpath, e), e);
    }
    return {};
  }
};

}  // namespace

// Converts `text` to the type of `v` and stores it, leaving a value that is not empty untouched.
// It works on any settable value, not just fields, which is how lists and maps reuse it for their
// elements.
Error FillValue(const Value& v, std::string_view text) {
  if (!v.IsValid()) return {};
  const reflect::Type* t = v.Type();
  // Its length is fixed, so the tag syntax cannot say how its elements would be given.
  if (t->Kind() == Kind::kArray) {
    return Errorf("a fixed-length array ({}) cannot take a default", t->String());
  }
  if (!reflect::IsEmpty(v)) return {};
  // Both duration checks come before the switch, which sees just the kind of the underlying count
  // and would send a text like "5s" to the plain number converters.
  if (t == reflect::TypeOf<timeutil::Duration>()) {
    Result<std::chrono::nanoseconds> d = timeutil::ParseDuration(text);
    if (!d.ok()) return d.error();
    return Value(v).SetInt(d->count());
  }
  if (IsStdDuration(t)) return FillStdDuration(v, text);
  switch (v.Kind()) {
    case Kind::kBool: return FillBool(v, text);
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: return FillInt(v, text);
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: return FillUint(v, text);
    case Kind::kFloat32:
    case Kind::kFloat64: return FillFloat(v, text);
    case Kind::kString: return FillString(v, text);
    case Kind::kSlice: return FillSlice(v, text);
    case Kind::kMap: return FillMap(v, text);
    // A default on a field of another kind is ignored without an error.
    default: return {};
  }
}

// Accepts a record or a single pointer to one. Fields filled before a failing one keep their
// values, so the record passed in should be one the caller can discard.
Error FillValues(const Value& record, std::string_view key) {
  Value r = record;
  if (r.Kind() == Kind::kPointer) {
    if (r.IsNil()) return ErrInvalidStruct();
    r = r.Elem();
  }
  if (r.Kind() != Kind::kStruct) return ErrInvalidStruct();
  Filler filler{key, {}};
  return filler.Record(r, "");
}

namespace {

// Kinds whose values reflect::IsEmpty never counts as empty: no default is written for them.
bool Unfillable(Kind k) {
  return k == Kind::kChan || k == Kind::kComplex64 || k == Kind::kComplex128 ||
         k == Kind::kUnsafePointer;
}

Error MergeAt(const Value& dst, const Value& src, bool override, bool append,
              const std::string& path) {
  // The walk pairs fields by index, which is meaningful only when both sides have the same type.
  if (dst.Type() != src.Type()) {
    return Errorf("config: cannot merge a default of type {} into {}{}",
                  src.Type() ? src.Type()->String() : "invalid",
                  dst.Type() ? dst.Type()->String() : "invalid",
                  path.empty() ? "" : " at " + path);
  }
  if (!dst.CanSet()) return {};
  const reflect::Type* t = dst.Type();
  switch (t->Kind()) {
    case Kind::kStruct:
      for (const reflect::StructField& f : t->Fields()) {
        if (!f.IsExported()) continue;
        const std::string fpath =
            path.empty() ? std::string(f.Name()) : fmt::format("{}.{}", path, f.Name());
        if (Error e = MergeAt(dst.Field(f.Index()), src.Field(f.Index()), override, append, fpath)) {
          return e;
        }
      }
      return {};
    case Kind::kPointer: {
      // The recursion follows the chain of pointers in `src` and ends where that is nil, even if
      // the target's chain goes on.
      if (src.IsNil()) return {};
      const reflect::Type* elem = t->Elem();
      if (elem == nullptr || elem->Kind() != Kind::kStruct) break;
      if (dst.IsNil()) {
        // A nil shared pointer takes over src's pointer, so both records then share one pointee. A
        // unique pointer cannot be copied, so a new record is made and merged field by field; a
        // nil raw pointer stays nil.
        if (t->Ownership() == reflect::Ownership::kShared) return Value(dst).Set(src);
        if (t->Ownership() != reflect::Ownership::kUnique) return {};
        if (Error e = Value(dst).SetNew()) return e;
      }
      return MergeAt(dst.Elem(), src.Elem(), override, append, path);
    }
    case Kind::kSlice:
      if (append) {
        // Appending ignores `override` and whether the target is empty: {"a"} with defaults {"b",
        // "c"} has old = 1 and n = 2, grows to 3 and writes indexes 1 and 2.
        const size_t old = dst.Len(), n = src.Len();
        if (n == 0) return {};
        if (Error e = Value(dst).SetLen(old + n)) return e;
        for (size_t i = 0; i < n; ++i) {
          if (Error e = dst.Index(old + i).Set(src.Index(i))) return e;
        }
        return {};
      }
      break;
    default:
      // As these kinds never count as empty, an untouched source value would look like a real
      // default below and, with `override`, replace the target's live one.
      if (Unfillable(t->Kind())) return {};
      break;
  }
  // An empty default never overwrites, even with `override`. With a default of 8080, a target of 0
  // becomes 8080 and a target of 9000 stays unless `override` is set. A target deliberately set to
  // 0 or false cannot be told from an unset one and takes the default.
  if (reflect::IsEmpty(src) || !(override || reflect::IsEmpty(dst))) return {};
  return Value(dst).Set(src);
}

}  // namespace

Error Merge(const Value& dst, const Value& src, bool override, bool append) {
  return MergeAt(dst, src, override, append, "");
}

// Consumes one key:"value" pair per round until the tag is used up, so a fault after valid pairs
// is found too. An empty tag is well formed, and the spaces between pairs are optional.
bool TagIsWellFormed(std::string_view tag) {
  while (true) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) return true;
    i = 0;
    // The cast keeps bytes from 0x80 up, which are negative where char is signed, from being taken
    // for control characters.
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') return false;
    const std::string_view name = tag.substr(0, i);
    size_t j = i + 2;
    while (j < tag.size() && tag[j] != '"') {
      // Steps over the escaped character so that \" does not end the value. A backslash at the
      // very end pushes `j` past the size, which the check below reports as unterminated.
      if (tag[j] == '\\') ++j;
      ++j;
    }
    if (j >= tag.size()) return false;
    // The pair alone, parsed by the conventional lookup, checks the quoted value's escapes.
    if (!reflect::StructTag(tag.substr(0, j + 1)).Lookup(name)) return false;
    tag.remove_prefix(j + 1);
  }
}

}  // namespace internal
}  // namespace orvex::config
