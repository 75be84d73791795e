// AnyRef and AnyConstRef: non-owning typed references to a caller's object, the "any value" that
// a codec reads (Marshal, Write) or fills (Unmarshal, ReadBody).
//
// A reference remembers the object's exact static type and, captured once by a template where
// that type is known, what the object can do: be seen as bytes, be JSON-coded (nlohmann::json's
// to_json/from_json found for the type), be a protobuf message, validate itself (a `Validate()`
// returning something convertible to orvex::Error). A default-constructed or nullptr reference is
// "absent". The caller owns the object and keeps it alive while the reference is used; binding a
// temporary to an AnyConstRef is fine for the duration of one call. References are trivially
// copyable values; using one from several threads is as safe as using the object itself.
//
//   std::string out;  Foo foo;
//   codec->Unmarshal(bytes, foo);          // AnyRef to foo
//   codec->Marshal(foo);                   // AnyConstRef to foo
//   codec->Marshal(&foo);                  // the same; a null pointer gives an absent reference
//
// Declare a type's JSON functions beside the type, so that every translation unit sees the same
// capabilities for it.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/json_numbers.h"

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

template <typename T>
concept JsonEncodable = std::is_constructible_v<nlohmann::json, const T&>;

template <typename T>
struct IsSpan : std::false_type {};
template <typename E, size_t N>
struct IsSpan<std::span<E, N>> : std::true_type {};

// Views (spans) cannot grow, so nothing is decoded into them; nlohmann would try to.
template <typename T>
concept JsonDecodable = std::is_same_v<T, nlohmann::json> ||
                        (!IsSpan<T>::value && requires(const nlohmann::json& j, T& t) {
                          j.get_to(t);
                        });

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
        if constexpr (std::is_same_v<T, nlohmann::json>) {
          return [](const void* obj, nlohmann::json* out) { *out = *static_cast<const T*>(obj); };
        } else if constexpr (JsonEncodable<T>) {
          // Into a fully built value: a to_json that throws half-way leaks nothing.
          return [](const void* obj, nlohmann::json* out) {
            nlohmann::adl_serializer<T>::to_json(*out, *static_cast<const T*>(obj));
          };
        } else {
          return nullptr;
        }
      }(),
      []() -> void (*)(void*, const nlohmann::json&) {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
          return [](void* obj, const nlohmann::json& in) { *static_cast<T*>(obj) = in; };
        } else if constexpr (JsonDecodable<T>) {
          return [](void* obj, const nlohmann::json& in) { in.get_to(*static_cast<T*>(obj)); };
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
