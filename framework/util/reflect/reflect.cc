/*
 * Carries out reflection on type-erased objects: Type and Value forward to a per-type table of
 * operations, where a null entry means that the type lacks the operation. A process-wide index,
 * filled by RegisterType and read by TypeById, turns a C++ type_info into its Type, which is how
 * the contents of a std::any or an interface become a Value. A Value pairs a Type with an object
 * address, an optional owner that keeps the object alive, and the read-only and unexported flags
 * that setters check before they write. The record helpers at the end walk structs through these
 * same calls.
 */
#include "framework/util/reflect/reflect.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace orvex::reflect {

namespace {

// Decodes the first UTF-8 character of `s`; U+FFFD when malformed.
char32_t FirstRune(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; IsExported turns empty names away
  // first.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int n = 0;
  char32_t cp = 0;
  // The lead byte gives the number of continuation bytes and the top bits of the character. For
  // 0xC3 0x89, n is 1 and cp starts at 3; the loop then makes (3 << 6) | 9 = 0xC9.
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  // A character takes n + 1 bytes, so a name cut off inside its first character is malformed and
  // the loop below stays within `s`.
  if (s.size() <= static_cast<size_t>(n)) return 0xFFFD;
  for (int i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// The C library's Unicode character classes, independent of the process's locale.
locale_t UnicodeLocale() {
  // Created once and kept for the life of the process. newlocale returns null when the system has
  // no C.UTF-8 locale, and IsExported tests for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Splits the code point into groups of six bits behind a lead byte that states the length: 0xC9
// becomes 0xC3 0x89. It does no range check; Unquote rejects surrogates and values above 0x10FFFF
// before calling it.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted literal with the usual escapes, unquoted; nullopt when malformed.
std::optional<std::string> Unquote(std::string_view q) {
  // The size test comes first because a lone quote is both the front and the back of its string
  // and would otherwise pass.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    // The outer quotes are already gone, so a quote met here was not escaped.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // Steps over the backslash; a body that ends right after it has no escape letter to read.
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > q.size()) return std::nullopt;
        char32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          const int d = HexDigit(q[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          AppendUtf8(out, v);
        }
        break;
      }
      default:
        // Octal escapes have exactly three digits, the first already in `e`: \101 goes 1, 8, 65
        // and gives 'A'. \400 comes to 256, does not fit a byte and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 > q.size()) return std::nullopt;
          int v = e - '0';
          for (size_t k = 0; k < 2; ++k) {
            const char d = q[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return std::nullopt;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// Lookups take the lock shared and can run side by side; registration takes it exclusively.
struct TypeIndex {
  std::shared_mutex mu;
  std::unordered_map<std::type_index, const Type*> types;
};

TypeIndex& Index() {
  // Built on first use, so types can register during static initialisation without depending on
  // the order in which source files are initialised.
  static TypeIndex index;
  return index;
}

// The range tests here and in CheckSet rely on the Kind enumerators of each family being declared
// next to one another, from the narrowest to the widest.
bool IsIntKind(Kind k) { return k >= Kind::kInt8 && k <= Kind::kInt64; }
bool IsUintKind(Kind k) { return k >= Kind::kUint8 && k <= Kind::kUint64; }

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kInvalid: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kComplex64: return "complex64";
    case Kind::kComplex128: return "complex128";
    case Kind::kArray: return "array";
    case Kind::kChan: return "chan";
    case Kind::kFunc: return "func";
    case Kind::kInterface: return "interface";
    case Kind::kMap: return "map";
    case Kind::kPointer: return "ptr";
    case Kind::kSlice: return "slice";
    case Kind::kString: return "string";
    case Kind::kStruct: return "struct";
    case Kind::kUnsafePointer: return "unsafe.Pointer";
  }
  return "invalid";
}

bool IsExported(std::string_view name) {
  if (name.empty()) return false;
  const char32_t cp = FirstRune(name);
  // ASCII names are settled without a locale. A malformed first character arrives as U+FFFD, which
  // is no upper-case letter, so such a name counts as unexported.
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  const locale_t loc = UnicodeLocale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(cp), loc) != 0;
}

// ---- StructTag ----

std::optional<std::string> StructTag::Lookup(std::string_view key) const {
  // Scans key:"value" pairs from left to right and stops at the first one that breaks the format,
  // so pairs after it are not found. If a key occurs twice, the first occurrence decides.
  std::string_view tag = text_;
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f) {
      ++i;
    }
    // A pair needs a non-empty key followed at once by a colon and a quote; the size test comes
    // before both index reads.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    // `tag` now begins at the opening quote, so the search for the closing one starts at 1.
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Skips the character after a backslash so that \" does not end the value. This can push `i`
      // past the end, hence the >= test after the loop.
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    // Values of other keys are skipped without being unquoted, so a bad escape in one of them does
    // no harm; in the wanted value it gives nullopt.
    if (name == key) return Unquote(quoted);
  }
  return std::nullopt;
}

// A missing key and an empty value both come back as ""; use Lookup to tell them apart.
std::string StructTag::Get(std::string_view key) const { return Lookup(key).value_or(""); }

// ---- Arg ----

Arg::Arg(const Value& v)
    : src_(v.IsValid() ? kObject : kNone),
      readonly_(v.readonly_),
      obj_(v.obj_),
      type_(v.IsValid() ? &v.Type()->Id() : nullptr) {}

Arg Arg::Held(std::any& a) {
  Arg r;
  if (a.has_value()) {
    r.src_ = kAny;
    // Stores the address of the any, not its contents, so the any must outlive the Arg.
    r.any_ = &a;
  }
  return r;
}

Arg Arg::Held(const std::any& a) {
  // The const is cast away only to share the code above; the read-only mark set next takes its
  // place.
  Arg r = Held(const_cast<std::any&>(a));
  r.readonly_ = true;
  return r;
}

const std::type_info& Arg::TypeId() const {
  switch (src_) {
    case kObject: return *type_;
    case kRef: return ref_.Type();
    case kAny: return any_->type();
    case kNone: break;
  }
  return typeid(void);
}

std::string Arg::TypeText() const {
  if (IsAbsent()) return "nil";
  // Prefers the name a registered type describes itself by, and falls back on the demangled C++
  // name.
  if (const Type* t = TypeById(TypeId())) return std::string(t->String());
  return detail::Demangle(TypeId());
}

// ---- the type index and names ----

namespace detail {

void RegisterType(const Type* t) {
  TypeIndex& index = Index();
  std::unique_lock lock(index.mu);
  // emplace keeps an existing entry, so the first Type registered for a C++ type stays and
  // TypeById's answer does not change afterwards.
  index.types.emplace(std::type_index(t->Id()), t);
}

std::string Demangle(const std::type_info& id) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free. When it
  // fails, the raw type_info name is returned instead.
  std::unique_ptr<char, void (*)(void*)> d(
      abi::__cxa_demangle(id.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(id.name());
}

Names NamedType(const std::type_info& id, std::string_view described) {
  const std::string full = Demangle(id);
  // The last "::" outside template arguments, parameter lists and the like.
  size_t split = std::string::npos;
  // Depth counts open brackets, so only a "::" outside all of them can split the name.
  // "a::Box<b::Item>" splits after "a", giving the package "a" and the name "Box<b::Item>".
  int depth = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    const char c = full[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      split = i;
      ++i;
    }
  }
  Names n;
  if (split == std::string::npos) {
    n.name = full;
    // "::" marks the global namespace; the full text below leaves it out.
    n.pkg = "::";
  } else {
    n.name = full.substr(split + 2);
    n.pkg = full.substr(0, split);
  }
  // A described name replaces only the last part; the package still comes from the C++ type.
  if (!described.empty()) n.name = std::string(described);
  n.text = n.pkg == "::" ? n.name : n.pkg + "::" + n.name;
  return n;
}

Names ProtoType(const std::string& full_name) {
  Names n;
  // Protobuf names use dots: "demo.v1.User" gives the name "User" and the package "demo.v1", while
  // the text keeps the full dotted form.
  const size_t dot = full_name.rfind('.');
  if (dot == std::string::npos) {
    n.name = full_name;
    n.pkg = "::";
  } else {
    n.name = full_name.substr(dot + 1);
    n.pkg = full_name.substr(0, dot);
  }
  n.text = full_name;
  return n;
}

std::string FuncText(std::span<const Type* const> ins, std::span<const Type* const> outs) {
  std::string s = "func(";
  for (size_t i = 0; i < ins.size(); ++i) {
    if (i > 0) s += ", ";
    s += ins[i]->String();
  }
  s += ")";
  // One result is written bare and several in parentheses, as in "func(A, B) C" and "func(A) (B,
  // C)"; with none, nothing follows the parameter list.
  if (outs.size() == 1) {
    s += " ";
    s += outs[0]->String();
  } else if (outs.size() > 1) {
    s += " (";
    for (size_t i = 0; i < outs.size(); ++i) {
      if (i > 0) s += ", ";
      s += outs[i]->String();
    }
    s += ")";
  }
  return s;
}

Names Composite(Kind kind, Ownership own, size_t len, const Type* elem, const Type* key) {
  const std::string e = elem ? std::string(elem->String()) : std::string("invalid");
  std::string text;
  switch (kind) {
    case Kind::kPointer:
      text = own == Ownership::kShared   ? "std::shared_ptr<" + e + ">"
             : own == Ownership::kUnique ? "std::unique_ptr<" + e + ">"
                                         : "*" + e;
      break;
    case Kind::kSlice: text = "[]" + e; break;
    case Kind::kArray: text = fmt::format("[{}]{}", len, e); break;
    case Kind::kMap: text = fmt::format("map[{}]{}", key ? key->String() : "invalid", e); break;
    case Kind::kChan: text = "chan " + e; break;
    default: text = std::string(KindName(kind)); break;
  }
  // Composite types have no name or package of their own, only their text.
  return {"", "", std::move(text)};
}

Error ErrArgCount(const Type* fn, size_t have) {
  return Errorf("reflect: call of {} with {} arguments, want {}", fn->String(), have, fn->NumIn());
}

Error ErrArgType(const Type* fn, size_t index, const Arg& have, const Type* want) {
  // `index` counts from zero; the message counts from one.
  return Errorf("reflect: {} argument {} is {}{}, want {}", fn->String(), index + 1,
                have.TypeText(), have.IsReadOnly() ? " (read-only)" : "", want->String());
}

Error ErrNilFunc(const Type* fn) {
  return Errorf("reflect: call of nil function {}", fn->String());
}

Error ErrNilReceiver(const Type* fn) {
  return Errorf("reflect: call of {} with a nil receiver", fn->String());
}

Error ErrNoNew(const Type* t) {
  return Errorf("reflect: cannot make a value of type {}", t->String());
}

void SortMethods(std::vector<Method>& all, std::vector<Method>* exported) {
  // Sorting before the split puts both lists in name order. `exported` receives copies and is
  // appended to, so the caller passes it in empty.
  std::stable_sort(all.begin(), all.end(),
                   [](const Method& a, const Method& b) { return a.Name() < b.Name(); });
  for (size_t i = 1; i < all.size(); ++i) {
    // A description lists each method name once.
    assert(all[i - 1].Name() != all[i].Name());
  }
  for (const Method& m : all) {
    if (m.IsExported()) exported->push_back(m);
  }
}

}  // namespace detail

const Type* TypeById(const std::type_info& id) {
  TypeIndex& index = Index();
  std::shared_lock lock(index.mu);
  auto it = index.types.find(std::type_index(id));
  return it == index.types.end() ? nullptr : it->second;
}

const Type* ErrorType() { return TypeOf<Error>(); }
const Type* ContextType() { return TypeOf<Context>(); }

// ---- Type ----

std::string_view Type::Name() const { return ops_->names().name; }
std::string_view Type::PkgPath() const { return ops_->names().pkg; }
std::string_view Type::String() const { return ops_->names().text; }
bool Type::IsExported() const { return reflect::IsExported(Name()); }
std::span<const Type* const> Type::Ins() const { return ops_->ins(); }
std::span<const Type* const> Type::Outs() const { return ops_->outs(); }
std::span<const StructField> Type::Fields() const { return ops_->fields(); }
size_t Type::NumField() const { return Fields().size(); }
// `i` is not checked and must be below NumField(); Value::Field does check it.
const StructField& Type::Field(size_t i) const { return Fields()[i]; }

const StructField* Type::FieldByName(std::string_view name) const {
  for (const StructField& f : Fields()) {
    if (f.Name() == name) return &f;
  }
  return nullptr;
}

std::span<const reflect::Method> Type::Methods() const {
  // A pointer to a struct reports the struct's methods, so callers need not dereference first.
  // AllMethods follows the same rule.
  if (Kind() == Kind::kPointer && Elem() != nullptr && Elem()->Kind() == Kind::kStruct) {
    return Elem()->Methods();
  }
  return ops_->methods().exported;
}

std::span<const reflect::Method> Type::AllMethods() const {
  if (Kind() == Kind::kPointer && Elem() != nullptr && Elem()->Kind() == Kind::kStruct) {
    return Elem()->AllMethods();
  }
  return ops_->methods().all;
}

size_t Type::NumMethod() const { return Methods().size(); }
const reflect::Method& Type::Method(size_t i) const { return Methods()[i]; }

const reflect::Method* Type::MethodByName(std::string_view name) const {
  // Searches unexported methods too, so it can find a name that Methods() does not list.
  for (const reflect::Method& m : AllMethods()) {
    if (m.Name() == name) return &m;
  }
  return nullptr;
}

bool Type::Implements(const Type* iface) const {
  if (iface == nullptr || iface->Kind() != Kind::kInterface) return false;
  if (iface->Id() == typeid(std::any)) return true;
  const Type* t = this;
  // Removes one pointer level, so T and a pointer to T get the same answer.
  if (t->Kind() == Kind::kPointer && t->Elem() != nullptr) t = t->Elem();
  const detail::Ops& io = *iface->ops_;
  // A type that this test accepts needs no method descriptions; the comparison by name and
  // signature below is for those it does not.
  if (io.catches != nullptr && t->ops_->throw_ptr != nullptr && io.catches(t->ops_->throw_ptr)) {
    return true;
  }
  const auto wanted = iface->AllMethods();
  // An interface that describes no methods gives nothing to compare, so it is not taken as
  // satisfied by everything.
  if (wanted.empty()) return false;
  // Interface methods have no receiver parameter; other types' methods do.
  const size_t skip = t->Kind() == Kind::kInterface ? 0 : 1;
  for (const reflect::Method& w : wanted) {
    const reflect::Method* have = t->MethodByName(w.Name());
    if (have == nullptr) return false;
    const Type* ht = have->Type();
    const Type* wt = w.Type();
    // Counts must agree once the receiver is set aside: a struct method with NumIn() of 3 matches
    // an interface method with 2. Parameter and result types are then compared by Type pointer, so
    // no conversion is considered.
    if (ht->NumIn() != wt->NumIn() + skip || ht->NumOut() != wt->NumOut()) return false;
    for (size_t i = 0; i < wt->NumIn(); ++i) {
      if (ht->In(i + skip) != wt->In(i)) return false;
    }
    for (size_t i = 0; i < wt->NumOut(); ++i) {
      if (ht->Out(i) != wt->Out(i)) return false;
    }
  }
  return true;
}

// ---- Value ----

Value Value::Child(const reflect::Type* t, void* obj, bool readonly, bool unexported) const {
  // Passes on the owner, so a field or element keeps the object it lives in alive even after the
  // parent Value is gone.
  Value v(t, obj, owner_, readonly);
  v.unexported_ = unexported;
  return v;
}

Error Value::CheckSet(reflect::Kind want1, reflect::Kind want2, const char* op) const {
  // This test must come first, since the later messages read type_. The checks end with the kind,
  // which must lie between want1 and want2 inclusive.
  if (type_ == nullptr) return Errorf("reflect: {} of an invalid value", op);
  if (readonly_) return Errorf("reflect: {} of a read-only {}", op, type_->String());
  if (unexported_) {
    return Errorf("reflect: {} of {} reached through an unexported field", op, type_->String());
  }
  const reflect::Kind k = Kind();
  if (k < want1 || k > want2) return Errorf("reflect: {} of {}", op, type_->String());
  return {};
}

bool Value::IsNil() const { return type_ && ops().is_nil ? ops().is_nil(obj_) : false; }

codec::AnyRef Value::Ref() const {
  // A read-only Value gives out no mutable reference; ConstRef has no such condition.
  if (type_ == nullptr || readonly_ || ops().to_ref == nullptr) return {};
  return ops().to_ref(obj_);
}

codec::AnyConstRef Value::ConstRef() const {
  if (type_ == nullptr || ops().to_cref == nullptr) return {};
  return ops().to_cref(obj_);
}

// These getters do not report a wrong kind: they return false or 0, which looks the same as a real
// false or 0. Check Kind() first where that matters.
bool Value::Bool() const { return type_ && ops().get_bool ? ops().get_bool(obj_) : false; }
int64_t Value::Int() const { return type_ && ops().get_int ? ops().get_int(obj_) : 0; }
uint64_t Value::Uint() const { return type_ && ops().get_uint ? ops().get_uint(obj_) : 0; }
double Value::Float() const { return type_ && ops().get_float ? ops().get_float(obj_) : 0; }

std::string Value::String() const {
  if (type_ == nullptr) return "<invalid Value>";
  if (ops().get_string) return *ops().get_string(obj_);
  // Only string values return their contents; others return a placeholder with the type's name,
  // not a rendering of the value.
  return fmt::format("<{} Value>", type_->String());
}

Error Value::SetBool(bool b) {
  if (Error e = CheckSet(reflect::Kind::kBool, reflect::Kind::kBool, "SetBool")) return e;
  ops().set_bool(obj_, b);
  return {};
}

bool Value::OverflowInt(int64_t v) const {
  // A Value of another kind reports overflow for every number, since none can be stored in it.
  if (type_ == nullptr || !IsIntKind(Kind())) return true;
  const size_t bits = type_->Size() * 8;
  if (bits >= 64) return false;
  // For int8, lim is 128, so -128 to 127 fit. 64-bit types have returned already; the shift could
  // not express their limit.
  const int64_t lim = int64_t{1} << (bits - 1);
  return v < -lim || v >= lim;
}

bool Value::OverflowUint(uint64_t v) const {
  if (type_ == nullptr || !IsUintKind(Kind())) return true;
  const size_t bits = type_->Size() * 8;
  // The width is tested first because shifting a 64-bit number by 64 is undefined. For uint8 the
  // limit is 256, so 255 fits.
  return bits < 64 && v >= (uint64_t{1} << bits);
}

bool Value::OverflowFloat(double v) const {
  if (Kind() == reflect::Kind::kFloat64) return false;
  if (Kind() != reflect::Kind::kFloat32) return true;
  // Infinities and NaN exist in float32 and pass; only finite numbers beyond its largest value are
  // refused.
  return std::isfinite(v) && std::fabs(v) > FLT_MAX;
}

Error Value::SetInt(int64_t v) {
  if (Error e = CheckSet(reflect::Kind::kInt8, reflect::Kind::kInt64, "SetInt")) return e;
  if (ops().set_int == nullptr) return Errorf("reflect: SetInt of {}", type_->String());
  // The range test comes before the write, so a refused value leaves the object unchanged. SetUint
  // and SetFloat keep the same order.
  if (OverflowInt(v)) return Errorf("reflect: value {} overflows {}", v, type_->String());
  ops().set_int(obj_, v);
  return {};
}

Error Value::SetUint(uint64_t v) {
  if (Error e = CheckSet(reflect::Kind::kUint8, reflect::Kind::kUint64, "SetUint")) return e;
  if (ops().set_uint == nullptr) return Errorf("reflect: SetUint of {}", type_->String());
  if (OverflowUint(v)) return Errorf("reflect: value {} overflows {}", v, type_->String());
  ops().set_uint(obj_, v);
  return {};
}

Error Value::SetFloat(double v) {
  if (Error e = CheckSet(reflect::Kind::kFloat32, reflect::Kind::kFloat64, "SetFloat")) return e;
  if (ops().set_float == nullptr) return Errorf("reflect: SetFloat of {}", type_->String());
  if (OverflowFloat(v)) return Errorf("reflect: value {} overflows {}", v, type_->String());
  ops().set_float(obj_, v);
  return {};
}

Error Value::SetString(std::string_view s) {
  if (Error e = CheckSet(reflect::Kind::kString, reflect::Kind::kString, "SetString")) return e;
  ops().set_string(obj_, s);
  return {};
}

Error Value::Set(const Value& v) {
  // The bounds span every kind, so here the call tests only validity and the two flags.
  if (Error e = CheckSet(reflect::Kind::kInvalid, reflect::Kind::kUnsafePointer, "Set")) return e;
  // The types must be identical: an int32 is not widened to int64, for example.
  if (v.type_ != type_) {
    return Errorf("reflect: Set of {} from {}", type_->String(),
                  v.type_ ? v.type_->String() : "an invalid value");
  }
  if (ops().assign == nullptr) return Errorf("reflect: {} cannot be assigned", type_->String());
  // Two Values can refer to the same object; assigning it to itself is skipped.
  if (v.obj_ != obj_) ops().assign(obj_, v.obj_);
  return {};
}

size_t Value::Len() const { return type_ && ops().len_of ? ops().len_of(obj_) : 0; }

Value Value::Index(size_t i) const {
  if (type_ == nullptr || (Kind() != reflect::Kind::kSlice && Kind() != reflect::Kind::kArray) ||
      i >= Len()) {
    return {};
  }
  if (ops().index_copy) {
    Value v = ops().index_copy(obj_, i);
    // The element is a copy here, so a write would never reach the container. Marking it read-only
    // turns such a write into an error.
    v.readonly_ = true;
    return v;
  }
  return Child(type_->Elem(), ops().index(obj_, i), readonly_, unexported_);
}

Error Value::SetLen(size_t n) {
  if (Error e = CheckSet(reflect::Kind::kSlice, reflect::Kind::kSlice, "SetLen")) return e;
  if (ops().resize == nullptr) {
    return Errorf("reflect: {} elements cannot be value-initialised", type_->String());
  }
  ops().resize(obj_, n);
  return {};
}

Error Value::SetMapIndex(const Value& key, const Value& elem) {
  if (Error e = CheckSet(reflect::Kind::kMap, reflect::Kind::kMap, "SetMapIndex")) return e;
  if (key.type_ != type_->Key() || elem.type_ != type_->Elem()) {
    return Errorf("reflect: SetMapIndex of {} with ({}, {})", type_->String(),
                  key.type_ ? key.type_->String() : "invalid",
                  elem.type_ ? elem.type_->String() : "invalid");
  }
  if (ops().map_set == nullptr)
    return Errorf("reflect: {} entries cannot be copied", type_->String());
  ops().map_set(obj_, key.obj_, elem.obj_);
  return {};
}

std::vector<Value> Value::MapKeys() const {
  std::vector<Value> keys;
  if (type_ && ops().map_keys) ops().map_keys(obj_, &keys);
  return keys;
}

Value Value::MapIndex(const Value& key) const {
  if (type_ == nullptr || Kind() != reflect::Kind::kMap || key.type_ != type_->Key()) return {};
  void* v = ops().map_find(obj_, key.obj_);
  // A missing key gives an invalid Value, so test IsValid() to tell it from an entry that holds
  // zero.
  return v ? Child(type_->Elem(), v, readonly_, unexported_) : Value();
}

size_t Value::NumField() const { return Kind() == reflect::Kind::kStruct ? type_->NumField() : 0; }

Value Value::Field(size_t i) const {
  if (i >= NumField()) return {};
  const StructField& f = type_->Field(i);
  // The flags add up along the path: once a const or unexported field is passed, the fields below
  // it keep that mark.
  return Child(f.Type(), f.addr_(obj_), readonly_ || f.IsConst(), unexported_ || !f.IsExported());
}

Value Value::FieldByName(std::string_view name) const {
  if (Kind() != reflect::Kind::kStruct) return {};
  const StructField* f = type_->FieldByName(name);
  return f ? Field(f->Index()) : Value();
}

Value Value::Elem() const {
  if (type_ == nullptr || IsNil()) return {};
  const detail::Ops& o = ops();
  if (Kind() == reflect::Kind::kPointer && o.elem_addr) {
    // Whether the target can be written depends on the pointer's element type, not on this Value's
    // own read-only flag: a read-only pointer can still lead to a writable object. The owner comes
    // from the pointer where it can supply one, otherwise from this Value.
    Value v(type_->Elem(), o.elem_addr(obj_), o.elem_owner ? o.elem_owner(obj_) : owner_,
            o.elem_const);
    v.unexported_ = unexported_;
    return v;
  }
  if (o.dyn_type == nullptr) return {};
  const std::type_info* id = o.dyn_type(obj_);
  // What an interface or std::any holds is known only at run time, so its type must be in the
  // index; an unregistered type gives an invalid Value.
  const reflect::Type* dyn = id ? TypeById(*id) : nullptr;
  if (dyn == nullptr) return {};
  void* addr = o.dyn_addr(obj_, dyn);
  if (addr == nullptr) return {};
  // The object held by a std::any lives inside it; a pointer's target is its own.
  const bool inside = type_->Id() == typeid(std::any);
  Value v(dyn, addr, o.elem_owner ? o.elem_owner(obj_) : owner_, inside ? readonly_ : o.elem_const);
  v.unexported_ = unexported_;
  return v;
}

Error Value::SetNew() {
  if (Error e = CheckSet(reflect::Kind::kPointer, reflect::Kind::kPointer, "SetNew")) return e;
  if (ops().set_new == nullptr) {
    return Errorf("reflect: SetNew of {}: it does not own its target", type_->String());
  }
  return ops().set_new(obj_);
}

Result<std::vector<Value>> Value::Call(std::span<const Arg> args) const {
  if (type_ == nullptr || ops().call == nullptr) {
    return Errorf("reflect: call of {}", type_ ? type_->String() : "an invalid value");
  }
  std::vector<Value> results;
  detail::CallSink sink;
  sink.values = &results;
  // An Error here comes from the call operation itself; what the function returned is collected in
  // `results`.
  if (Error e = ops().call(obj_, args, sink)) return e;
  return results;
}

Result<std::vector<Value>> Value::Call(std::initializer_list<Arg> args) const {
  return Call(std::span<const Arg>(args.begin(), args.size()));
}

Error Value::Invoke(std::span<const Arg> args) const {
  if (type_ == nullptr || ops().call == nullptr) {
    return Errorf("reflect: call of {}", type_ ? type_->String() : "an invalid value");
  }
  detail::CallSink sink;
  // No vector is set in the sink, so results are not collected; the caller gets either the call's
  // failure or what it left in sink.err.
  if (Error e = ops().call(obj_, args, sink)) return e;
  return std::move(sink.err);
}

Error Value::Invoke(std::initializer_list<Arg> args) const {
  return Invoke(std::span<const Arg>(args.begin(), args.size()));
}

// ---- making values ----

Value FromAny(const std::any& a) {
  if (!a.has_value()) return {};
  // An any that holds a Value yields that Value itself, with its own flags and owner, not a view
  // of the Value object.
  if (const Value* v = std::any_cast<Value>(&a)) return *v;
  const Type* t = TypeById(a.type());
  if (t == nullptr || t->ops_->from_any == nullptr) return {};
  // There is no owner, so the result points into the any, which must outlive it and keep its
  // contents.
  return Value(t, const_cast<void*>(t->ops_->from_any(&a)), nullptr, true);
}

Value FromAny(std::any& a) {
  Value v = FromAny(static_cast<const std::any&>(a));
  // A view into a mutable any may be written to. A Value stored in the any keeps its own flag, as
  // it may refer to a read-only object elsewhere.
  if (v.IsValid() && std::any_cast<Value>(&a) == nullptr) v.readonly_ = false;
  return v;
}

Value FromAnyRef(codec::AnyConstRef r) {
  if (!r) return {};
  const Type* t = TypeById(r.Type());
  if (t == nullptr || t->ops_->from_ref == nullptr) return {};
  return Value(t, const_cast<void*>(t->ops_->from_ref(r)), nullptr, true);
}

Value FromAnyRef(codec::AnyRef r) {
  Value v = FromAnyRef(codec::AnyConstRef(r));
  v.readonly_ = false;
  return v;
}

Value New(const Type* t) {
  if (t == nullptr || t->ops_->make == nullptr) return {};
  std::shared_ptr<void> owner = t->ops_->make();
  // The address is read before `owner` is moved from, since the pointer is empty afterwards.
  void* obj = owner.get();
  return Value(t, obj, std::move(owner), false);
}

// ---- record helpers ----

const Error& ErrInvalidStruct() {
  // One shared instance is made on first use and returned by reference to each caller.
  static const Error e = Error::New("invalid struct specified");
  return e;
}

const Error& ErrNotFound() {
  static const Error e = Error::New("struct field not found");
  return e;
}

Result<Value> Zero(const Value& v) {
  if (!v.IsValid()) return ErrInvalidStruct();
  const Type* t = v.Type();
  if (t->Kind() == Kind::kPointer) {
    if (v.IsNil()) return ErrInvalidStruct();
    // A pointer yields a new value of its target type, not a new pointer. Nil pointers and types
    // that New cannot make both end as ErrInvalidStruct.
    t = t->Elem();
  }
  Value z = New(t);
  if (!z.IsValid()) return ErrInvalidStruct();
  return z;
}

bool IsEmpty(const Value& v) {
  if (!v.IsValid()) return true;
  switch (v.Kind()) {
    case Kind::kInvalid: return true;
    case Kind::kBool: return !v.Bool();
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: return v.Int() == 0;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: return v.Uint() == 0;
    case Kind::kFloat32:
    case Kind::kFloat64: return v.Float() == 0;
    case Kind::kArray:
    case Kind::kMap:
    case Kind::kSlice:
    // Arrays go by length, not content, so an array of three zeros is not empty.
    case Kind::kString: return v.Len() == 0;
    case Kind::kInterface:
    case Kind::kPointer: {
      if (v.IsNil()) return true;
      const Value e = v.Elem();
      // A pointer is also empty when its target is: one to the integer 0 counts as empty, one to 5
      // does not. If the held type is unknown, Elem is invalid and the value counts as not empty.
      return e.IsValid() && IsEmpty(e);
    }
    case Kind::kFunc: return v.IsNil();
    case Kind::kStruct:
      // A struct is empty when every field is, unexported ones included; one without fields is
      // empty too.
      for (size_t i = 0; i < v.NumField(); ++i) {
        if (!IsEmpty(v.Field(i))) return false;
      }
      return true;
    case Kind::kComplex64:
    case Kind::kComplex128:
    case Kind::kChan:
    case Kind::kUnsafePointer: return false;
  }
  return false;
}

Result<Value> StructFieldByTag(const Value& v, std::string_view key, std::string_view wanted) {
  // A nil pointer gives an invalid Value here, which the kind test then reports as
  // ErrInvalidStruct.
  const Value s = v.Kind() == Kind::kPointer ? v.Elem() : v;
  if (s.Kind() != Kind::kStruct) return ErrInvalidStruct();
  for (const StructField& f : s.Type()->Fields()) {
    if (!f.IsExported()) continue;
    const Value fv = s.Field(f.Index());
    if (const auto tag = f.Tag().Lookup(key)) {
      std::string_view rest = *tag;
      while (true) {
        const size_t comma = rest.find(',');
        // Compares each comma-separated part in turn, so "id,omitempty" matches both "id" and
        // "omitempty". After the last comma, substr with npos takes whatever is left.
        if (rest.substr(0, comma) == wanted) return fv;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    const Type* ft = f.Type();
    // Structs, and non-nil pointers to them, are searched before the next sibling, so a match deep
    // in an early field wins over a later one at this level.
    const bool record =
        ft->Kind() == Kind::kStruct || (ft->Kind() == Kind::kPointer && ft->Elem() != nullptr &&
                                        ft->Elem()->Kind() == Kind::kStruct && !fv.IsNil());
    if (record) {
      Result<Value> found = StructFieldByTag(fv, key, wanted);
      // A failed search inside one field is dropped, so the remaining fields still get their turn.
      if (found.ok()) return found;
    }
  }
  return ErrNotFound();
}

}  // namespace orvex::reflect
