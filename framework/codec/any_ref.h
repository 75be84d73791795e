// AnyRef and AnyConstRef: non-owning typed references to a caller's object, the "any value" that
// a codec reads (Marshal, Write) or fills (Unmarshal, ReadBody).
//
// A reference remembers the object's exact static type and, captured once by a template where
// that type is known, what the object can do: be seen as bytes, be JSON-coded, be a protobuf
// message, validate itself (a `Validate()` returning something convertible to orvex::Error). A
// default-constructed or nullptr reference is "absent". The caller owns the object and keeps it
// alive while the reference is used; binding a temporary to an AnyConstRef is fine for the
// duration of one call. References are trivially copyable values; using one from several threads
// is as safe as using the object itself.
//
//   std::string out;  Foo foo;
//   codec->Unmarshal(bytes, foo);          // AnyRef to foo
//   codec->Marshal(foo);                   // AnyConstRef to foo
//   codec->Marshal(&foo);                  // the same; a null pointer gives an absent reference
//
// JSON form, as nlohmann::json gives it (the header stays light: it needs only
// <nlohmann/json_fwd.hpp>, and the JSON work itself is compiled once, in any_ref.cc):
//   - a type opts in with to_json(nlohmann::json&, const T&) and/or
//     from_json(const nlohmann::json&, T&) found by argument-dependent lookup (nlohmann's
//     NLOHMANN_DEFINE_TYPE_* and NLOHMANN_JSON_SERIALIZE_ENUM macros make them). Declare them
//     beside the type, so that every translation unit sees the same capabilities for it;
//   - nlohmann::json itself; bool, the integer, character and floating types; enumerations
//     (their underlying number); std::string (and, to encode only, std::string_view and
//     character arrays); std::pair and std::tuple (arrays); containers with begin()/end() whose
//     elements have a JSON form: arrays, except maps with std::string keys, which are objects.
//     Decoding fills containers that can insert at their end, std::array and C arrays; views
//     (spans, string views) are never decoded into;
//   - integers decode only when the number fits exactly (json_numbers.h).
// A translation unit that calls nlohmann::json itself includes framework/codec/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/json_integers.h"

namespace google::protobuf {
class MessageLite;
class Message;
}  // namespace google::protobuf

namespace orvex::codec {

class AnyRef;
class AnyConstRef;

namespace detail {

// What one static type can do; one constant table per type. Null entries mean "cannot".
struct AnyOps {
  const std::type_info* type;
  bool (*bytes)(const void* obj, std::string_view* out);
  void (*to_json)(const void* obj, nlohmann::json* out);   // may throw
  void (*from_json)(void* obj, const nlohmann::json& in);  // may throw
  google::protobuf::MessageLite* (*proto_lite)(void* obj);
  google::protobuf::Message* (*proto)(void* obj);
  Error (*validate)(const void* obj);
  Error (*validate_mut)(void* obj);
};

template <typename T>
inline constexpr bool kIsByteVector =
    std::is_same_v<T, std::vector<char>> || std::is_same_v<T, std::vector<uint8_t>> ||
    std::is_same_v<T, std::vector<std::byte>>;

template <typename T>
inline constexpr bool kIsByteSpan =
    std::is_same_v<T, std::span<char>> || std::is_same_v<T, std::span<const char>> ||
    std::is_same_v<T, std::span<uint8_t>> || std::is_same_v<T, std::span<const uint8_t>> ||
    std::is_same_v<T, std::span<std::byte>> || std::is_same_v<T, std::span<const std::byte>>;

template <typename T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>;

template <typename T>
inline constexpr bool kHasBytes = std::is_same_v<T, std::string> ||
                                  std::is_same_v<T, std::string_view> || kIsByteVector<T> ||
                                  kIsByteSpan<T> || kIsCharArray<T>;

template <typename T>
bool BytesOf(const void* obj, std::string_view* out) {
  const T& t = *static_cast<const T*>(obj);
  if constexpr (kIsCharArray<T>) {
    // A character array is text: a trailing terminator is not part of it.
    constexpr size_t n = std::extent_v<T>;
    *out = std::string_view(t, n > 0 && t[n - 1] == '\0' ? n - 1 : n);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    *out = std::string_view(t);
  } else {
    *out = std::string_view(reinterpret_cast<const char*>(t.data()), t.size());
  }
  return true;
}

// ---- JSON forms ----
// The nlohmann::json work, compiled once in any_ref.cc with nlohmann's own rules. The Get
// functions throw what nlohmann throws (its type_error and out_of_range; json_numbers.h for
// integers).
void JsonCopy(const nlohmann::json& from, nlohmann::json* to);
void JsonPutBool(nlohmann::json* j, bool v);
void JsonPutInt(nlohmann::json* j, int64_t v);
void JsonPutUint(nlohmann::json* j, uint64_t v);
void JsonPutFloat(nlohmann::json* j, double v);
void JsonPutString(nlohmann::json* j, std::string_view v);
// Makes `j` an empty array; JsonAppend adds a null element and returns it (valid until the next
// change of the array).
void JsonPutArray(nlohmann::json* j);
nlohmann::json* JsonAppend(nlohmann::json* array);
// Makes `j` an empty object; JsonNewMember adds a null member and returns it, or nullptr when the
// key is there already (the first of equal keys wins, as in nlohmann's own conversion).
void JsonPutObject(nlohmann::json* j);
nlohmann::json* JsonNewMember(nlohmann::json* object, std::string_view key);

#define ORVEX_CODEC_JSON_GET(T)                      \
  void JsonGet(const nlohmann::json& j, T& out);     \
  void JsonGetPlain(const nlohmann::json& j, T& out);
ORVEX_CODEC_JSON_GET(bool)
ORVEX_CODEC_FOR_EACH_JSON_INTEGER(ORVEX_CODEC_JSON_GET)
#undef ORVEX_CODEC_JSON_GET
void JsonGet(const nlohmann::json& j, float& out);
void JsonGet(const nlohmann::json& j, double& out);
void JsonGet(const nlohmann::json& j, long double& out);
void JsonGet(const nlohmann::json& j, std::string& out);
// nlohmann's type_error 302 ("type must be array, but is object") unless `j` is one.
void JsonCheckArray(const nlohmann::json& j);
void JsonCheckObject(const nlohmann::json& j);
size_t JsonSize(const nlohmann::json& j);
// j.at(i): nlohmann's out_of_range 401 past the end.
const nlohmann::json& JsonAt(const nlohmann::json& j, size_t i);
// Calls fn(ctx, key, value) for each member of the object `j`, in key order.
void JsonForEachMember(const nlohmann::json& j, void* ctx,
                       void (*fn)(void* ctx, const std::string& key, const nlohmann::json& value));

// A type's own JSON functions, found by argument-dependent lookup only (the deleted
// declarations end the search for them in enclosing namespaces).
namespace json_adl {
void to_json() = delete;
void from_json() = delete;
template <typename T>
concept HasToJson = requires(nlohmann::json& j, const T& t) { to_json(j, t); };
template <typename T>
concept HasFromJson = requires(const nlohmann::json& j, T& t) { from_json(j, t); };
template <typename T>
void ToJson(const T& t, nlohmann::json* j) {
  to_json(*j, t);
}
template <typename T>
void FromJson(const nlohmann::json& j, T& t) {
  from_json(j, t);
}
}  // namespace json_adl

template <typename T>
struct IsSpan : std::false_type {};
template <typename E, size_t N>
struct IsSpan<std::span<E, N>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <typename T>
struct IsTupleLike : std::false_type {};
template <typename A, typename B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <typename... E>
struct IsTupleLike<std::tuple<E...>> : std::true_type {};

template <typename T>
inline constexpr bool kJsonInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    (sizeof(T) <= 8);  // every standard integer and character type
template <typename T>
concept JsonRange = requires(const T& t) {
  t.begin();
  t.end();
};
template <typename T>
using JsonElem = std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>;
// A range whose elements are of its own type (a path's segments) has no JSON form of its own.
template <typename T>
concept JsonSelfRange = std::is_same_v<JsonElem<T>, T>;
template <typename T>
concept JsonMap = JsonRange<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
inline constexpr bool kJsonObjectKey =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
// Maps whose keys are texts are JSON objects; other maps are arrays of [key, value] pairs.
template <typename T>
concept JsonObjectMap = JsonMap<T> && kJsonObjectKey<typename T::key_type>;

template <typename T>
constexpr bool JsonCanEncode();
template <typename T>
constexpr bool JsonCanDecode();

template <typename Tuple, size_t... I>
constexpr bool JsonCanEncodeAll(std::index_sequence<I...>) {
  return (JsonCanEncode<std::remove_cv_t<std::tuple_element_t<I, Tuple>>>() && ...);
}
template <typename Tuple, size_t... I>
constexpr bool JsonCanDecodeAll(std::index_sequence<I...>) {
  return ((!std::is_const_v<std::tuple_element_t<I, Tuple>> &&
           JsonCanDecode<std::tuple_element_t<I, Tuple>>()) &&
          ...);
}

// Whether T has a JSON form, in the order nlohmann::json picks one.
template <typename T>
constexpr bool JsonCanEncode() {
  if constexpr (std::is_same_v<T, nlohmann::json> || json_adl::HasToJson<T>) {
    return true;
  } else if constexpr (std::is_same_v<T, bool> || kJsonInteger<T> ||
                       std::is_floating_point_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return true;
  } else if constexpr (std::is_array_v<T>) {
    return std::is_same_v<std::remove_extent_t<T>, char> ||
           JsonCanEncode<std::remove_cv_t<std::remove_extent_t<T>>>();
  } else if constexpr (IsTupleLike<T>::value) {
    return JsonCanEncodeAll<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (JsonMap<T>) {
    if constexpr (kJsonObjectKey<typename T::key_type>) {
      return JsonCanEncode<typename T::mapped_type>();
    } else {
      return JsonCanEncode<typename T::key_type>() && JsonCanEncode<typename T::mapped_type>();
    }
  } else if constexpr (JsonRange<T> && !JsonSelfRange<T>) {
    return JsonCanEncode<JsonElem<T>>();
  } else {
    return false;
  }
}

// Whether a JSON value can be decoded into a T.
template <typename T>
constexpr bool JsonCanDecode() {
  if constexpr (std::is_const_v<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || json_adl::HasFromJson<T>) {
    return true;
  } else if constexpr (std::is_same_v<T, bool> || kJsonInteger<T> ||
                       std::is_floating_point_v<T> || std::is_enum_v<T> ||
                       std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (std::is_array_v<T>) {
    return JsonCanDecode<std::remove_extent_t<T>>();
  } else if constexpr (IsStdArray<T>::value) {
    return JsonCanDecode<typename T::value_type>();
  } else if constexpr (IsTupleLike<T>::value) {
    return JsonCanDecodeAll<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (IsSpan<T>::value || !std::is_default_constructible_v<T>) {
    return false;
  } else if constexpr (JsonMap<T>) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    if constexpr (!std::is_default_constructible_v<V> || std::is_same_v<K, std::string_view>) {
      return false;
    } else if constexpr (std::is_same_v<K, std::string>) {
      return JsonCanDecode<V>();
    } else {
      return std::is_default_constructible_v<K> && JsonCanDecode<K>() && JsonCanDecode<V>() &&
             requires(T& m, K&& k, V&& v) { m.emplace(std::move(k), std::move(v)); };
    }
  } else if constexpr (JsonRange<T> && !JsonSelfRange<T>) {
    using E = JsonElem<T>;
    if constexpr (std::is_default_constructible_v<E> && !std::is_same_v<E, std::string_view>) {
      return JsonCanDecode<E>() && (requires(T& c, E&& e) { c.insert(c.end(), std::move(e)); } ||
                                    requires(T& c, E&& e) { c.push_front(std::move(e)); });
    } else {
      return false;
    }
  } else {
    return false;
  }
}

template <typename T>
void JsonEncode(const T& t, nlohmann::json* j);
template <typename T>
void JsonDecode(const nlohmann::json& j, T& t);

template <typename T>
void JsonEncode(const T& t, nlohmann::json* j) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    JsonCopy(t, j);
  } else if constexpr (json_adl::HasToJson<T>) {
    json_adl::ToJson(t, j);
  } else if constexpr (std::is_same_v<T, bool>) {
    JsonPutBool(j, t);
  } else if constexpr (kJsonInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      JsonPutInt(j, static_cast<int64_t>(t));
    } else {
      JsonPutUint(j, static_cast<uint64_t>(t));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    JsonPutFloat(j, static_cast<double>(t));
  } else if constexpr (std::is_enum_v<T>) {
    JsonEncode(static_cast<std::underlying_type_t<T>>(t), j);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    JsonPutString(j, t);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    // Text up to its first NUL, as std::string(t) reads it.
    size_t n = 0;
    while (n < std::extent_v<T> && t[n] != '\0') ++n;
    JsonPutString(j, std::string_view(t, n));
  } else if constexpr (IsTupleLike<T>::value) {
    JsonPutArray(j);
    std::apply([j](const auto&... e) { (JsonEncode(e, JsonAppend(j)), ...); }, t);
  } else if constexpr (JsonObjectMap<T>) {
    JsonPutObject(j);
    for (const auto& [key, value] : t) {
      if (nlohmann::json* m = JsonNewMember(j, key)) JsonEncode(value, m);
    }
  } else {
    JsonPutArray(j);
    for (const auto& e : t) JsonEncode<JsonElem<T>>(e, JsonAppend(j));
  }
}

template <typename T, size_t... I>
void JsonDecodeTuple(const nlohmann::json& j, T& t, std::index_sequence<I...>) {
  JsonCheckArray(j);
  T out;
  (JsonDecode(JsonAt(j, I), std::get<I>(out)), ...);
  t = std::move(out);
}

template <typename T>
void JsonDecode(const nlohmann::json& j, T& t) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    JsonCopy(j, &t);
  } else if constexpr (json_adl::HasFromJson<T>) {
    json_adl::FromJson(j, t);
  } else if constexpr (std::is_same_v<T, bool> || kJsonInteger<T> ||
                       std::is_floating_point_v<T> || std::is_same_v<T, std::string>) {
    JsonGet(j, t);
  } else if constexpr (std::is_enum_v<T>) {
    // nlohmann's plain cast of the number (an enumeration has no range to check).
    std::underlying_type_t<T> n{};
    JsonGetPlain(j, n);
    t = static_cast<T>(n);
  } else if constexpr (std::is_array_v<T>) {
    for (size_t i = 0; i < std::extent_v<T>; ++i) JsonDecode(JsonAt(j, i), t[i]);
  } else if constexpr (IsStdArray<T>::value) {
    JsonCheckArray(j);
    for (size_t i = 0; i < t.size(); ++i) JsonDecode(JsonAt(j, i), t[i]);
  } else if constexpr (IsTupleLike<T>::value) {
    JsonDecodeTuple(j, t, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (JsonObjectMap<T>) {  // std::string keys: see JsonCanDecode
    JsonCheckObject(j);
    T out;
    JsonForEachMember(j, &out, [](void* ctx, const std::string& key, const nlohmann::json& v) {
      typename T::mapped_type value{};
      JsonDecode(v, value);
      auto& m = *static_cast<T*>(ctx);
      m.insert(m.end(), typename T::value_type(key, std::move(value)));
    });
    t = std::move(out);
  } else if constexpr (JsonMap<T>) {
    // Other keys travel as an array of [key, value] pairs; the map is emptied first.
    JsonCheckArray(j);
    t.clear();
    const size_t n = JsonSize(j);
    for (size_t i = 0; i < n; ++i) {
      const nlohmann::json& pair = JsonAt(j, i);
      JsonCheckArray(pair);
      typename T::key_type key{};
      typename T::mapped_type value{};
      JsonDecode(JsonAt(pair, 0), key);
      JsonDecode(JsonAt(pair, 1), value);
      t.emplace(std::move(key), std::move(value));
    }
  } else {
    // Into a new container, which replaces the object only when every element decoded.
    JsonCheckArray(j);
    T out;
    const size_t n = JsonSize(j);
    if constexpr (requires { out.reserve(n); }) out.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      JsonElem<T> e{};
      if constexpr (requires { out.insert(out.end(), std::move(e)); }) {
        JsonDecode(JsonAt(j, k), e);
        out.insert(out.end(), std::move(e));
      } else {  // a singly linked list fills from its back
        JsonDecode(JsonAt(j, n - 1 - k), e);
        out.push_front(std::move(e));
      }
    }
    t = std::move(out);
  }
}

template <typename T>
concept ConstValidatable = requires(const T& t) {
  { t.Validate() } -> std::convertible_to<Error>;
};
template <typename T>
concept MutValidatable = requires(T& t) {
  { t.Validate() } -> std::convertible_to<Error>;
};

template <typename T>
const AnyOps* OpsFor() {
  static constexpr AnyOps ops = {
      &typeid(T),
      []() -> bool (*)(const void*, std::string_view*) {
        if constexpr (kHasBytes<T>) {
          return &BytesOf<T>;
        } else {
          return nullptr;
        }
      }(),
      []() -> void (*)(const void*, nlohmann::json*) {
        if constexpr (JsonCanEncode<T>()) {
          return [](const void* obj, nlohmann::json* out) {
            JsonEncode(*static_cast<const T*>(obj), out);
          };
        } else {
          return nullptr;
        }
      }(),
      []() -> void (*)(void*, const nlohmann::json&) {
        if constexpr (JsonCanDecode<T>()) {
          return [](void* obj, const nlohmann::json& in) { JsonDecode(in, *static_cast<T*>(obj)); };
        } else {
          return nullptr;
        }
      }(),
      []() -> google::protobuf::MessageLite* (*)(void*) {
        if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
          return [](void* obj) {
            return static_cast<google::protobuf::MessageLite*>(static_cast<T*>(obj));
          };
        } else {
          return nullptr;
        }
      }(),
      []() -> google::protobuf::Message* (*)(void*) {
        if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
          return [](void* obj) {
            return static_cast<google::protobuf::Message*>(static_cast<T*>(obj));
          };
        } else {
          return nullptr;
        }
      }(),
      []() -> Error (*)(const void*) {
        if constexpr (ConstValidatable<T>) {
          return [](const void* obj) -> Error { return static_cast<const T*>(obj)->Validate(); };
        } else {
          return nullptr;
        }
      }(),
      []() -> Error (*)(void*) {
        if constexpr (MutValidatable<T>) {
          return [](void* obj) -> Error { return static_cast<T*>(obj)->Validate(); };
        } else {
          return nullptr;
        }
      }(),
  };
  return &ops;
}

// The static type recorded for a NUL-terminated text given as `const char*` (the reference points
// at its first character).
struct CString {};
const AnyOps* CStringOps();

// Objects that a reference may point at (pointers are taken by the pointer constructors).
template <typename T>
concept Referable = !std::is_pointer_v<std::remove_cvref_t<T>> &&
                    !std::is_same_v<std::remove_cvref_t<T>, AnyRef> &&
                    !std::is_same_v<std::remove_cvref_t<T>, AnyConstRef> &&
                    !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
                    !std::is_function_v<std::remove_cvref_t<T>>;

// A pointer argument (not an array that would decay to one); char pointers are texts.
template <typename P>
concept PointerArg = std::is_pointer_v<std::remove_cvref_t<P>> &&
                     Referable<std::remove_pointer_t<std::remove_cvref_t<P>>> &&
                     !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<P>>>,
                                     char>;
template <typename P>
using Pointee = std::remove_pointer_t<std::remove_cvref_t<P>>;

// The readable name of a type ("orvex::codec::Frame").
std::string Demangle(const std::type_info& type);

}  // namespace detail

// Capabilities shared by both kinds of reference. Not used on its own.
class AnyRefBase {
 public:
  bool IsAbsent() const { return obj_ == nullptr; }
  explicit operator bool() const { return obj_ != nullptr; }

  // The referenced object's static type; typeid(void) when absent.
  const std::type_info& Type() const { return ops_ ? *ops_->type : typeid(void); }
  // Its readable name, for error texts; "nil" when absent.
  std::string TypeName() const { return ops_ ? detail::Demangle(*ops_->type) : "nil"; }
  template <typename T>
  bool Is() const {
    return ops_ != nullptr && *ops_->type == typeid(T);
  }

  // The object as bytes, for byte-like types: std::string, std::string_view, byte vectors and
  // spans, character arrays (without a trailing NUL) and C strings. The view aliases the object.
  std::optional<std::string_view> Bytes() const;

  // JSON encoding through nlohmann::json; an error when the type has no JSON form or encoding
  // throws. In the tree, a codec::Frame or codec::RawMessage stands for the value its bytes hold.
  bool CanEncodeJSON() const { return ops_ != nullptr && ops_->to_json != nullptr; }
  Result<nlohmann::json> ToJSONValue() const;
  // Compact text (nlohmann's dump()), except that the bytes of every codec::Frame and
  // codec::RawMessage inside are written as they are (they must be JSON text).
  Result<std::string> ToJSON() const;

  // The object as a protobuf message, when its type derives from one; else nullptr.
  const google::protobuf::MessageLite* ProtoLite() const {
    return ops_ && ops_->proto_lite ? ops_->proto_lite(obj_) : nullptr;
  }
  const google::protobuf::Message* Proto() const {
    return ops_ && ops_->proto ? ops_->proto(obj_) : nullptr;
  }

  // True when the type has a const Validate(); Validate() returns its result (no error otherwise).
  bool HasValidate() const { return ops_ != nullptr && ops_->validate != nullptr; }
  Error Validate() const { return HasValidate() ? ops_->validate(obj_) : Error(); }

 protected:
  AnyRefBase() = default;
  AnyRefBase(void* obj, const detail::AnyOps* ops) : obj_(obj), ops_(obj ? ops : nullptr) {}

  void* obj_ = nullptr;
  const detail::AnyOps* ops_ = nullptr;
};

// A reference through which the object may be changed.
class AnyRef : public AnyRefBase {
 public:
  AnyRef() = default;
  AnyRef(std::nullptr_t) {}  // NOLINT: implicit by design
  template <detail::Referable T>
    requires(!std::is_const_v<T>)
  AnyRef(T& obj) : AnyRefBase(&obj, detail::OpsFor<T>()) {}  // NOLINT
  // A null pointer gives an absent reference.
  template <detail::PointerArg P>
    requires(!std::is_const_v<detail::Pointee<P>>)
  AnyRef(P&& obj) : AnyRefBase(obj, detail::OpsFor<detail::Pointee<P>>()) {}  // NOLINT

  // The object when its static type is exactly T; else nullptr.
  template <typename T>
  T* Get() const {
    return Is<T>() ? static_cast<T*>(obj_) : nullptr;
  }

  bool CanDecodeJSON() const { return ops_ != nullptr && ops_->from_json != nullptr; }
  // Decodes into the object; an error when the type has no JSON form or decoding fails (also a
  // number that an integer field cannot hold exactly: see json_numbers.h). Decoding from text
  // gives every codec::Frame and codec::RawMessage inside the exact text of its value; from a
  // tree, the value's compact dump.
  Error FromJSON(const nlohmann::json& value) const;
  Error FromJSON(std::string_view text) const;

  google::protobuf::MessageLite* ProtoLite() const {
    return ops_ && ops_->proto_lite ? ops_->proto_lite(obj_) : nullptr;
  }
  google::protobuf::Message* Proto() const {
    return ops_ && ops_->proto ? ops_->proto(obj_) : nullptr;
  }

  // A const or non-const Validate() of the type counts.
  bool HasValidate() const {
    return ops_ != nullptr && (ops_->validate != nullptr || ops_->validate_mut != nullptr);
  }
  Error Validate() const;

 private:
  friend class AnyConstRef;
};

// A read-only reference.
class AnyConstRef : public AnyRefBase {
 public:
  AnyConstRef() = default;
  AnyConstRef(std::nullptr_t) {}  // NOLINT: implicit by design
  AnyConstRef(const AnyRef& r) : AnyRefBase(r.obj_, r.ops_) {}  // NOLINT
  template <detail::Referable T>
  AnyConstRef(const T& obj)  // NOLINT
      : AnyRefBase(const_cast<std::remove_const_t<T>*>(&obj),
                   detail::OpsFor<std::remove_const_t<T>>()) {}
  // A null pointer gives an absent reference.
  template <detail::PointerArg P>
  AnyConstRef(P&& obj)  // NOLINT
      : AnyRefBase(const_cast<std::remove_const_t<detail::Pointee<P>>*>(obj),
                   detail::OpsFor<std::remove_const_t<detail::Pointee<P>>>()) {}
  // A NUL-terminated text (string literals come here too); nullptr gives an absent reference.
  AnyConstRef(const char* text)  // NOLINT
      : AnyRefBase(const_cast<char*>(text), detail::CStringOps()) {}

  template <typename T>
  const T* Get() const {
    return Is<T>() ? static_cast<const T*>(obj_) : nullptr;
  }
};

}  // namespace orvex::codec
