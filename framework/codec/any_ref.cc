/*
 * Does the nlohmann::json work behind the type-erased references. The header's templates walk a
 * C++ type and call the small functions here once per JSON node, while the reference methods reach
 * those templates through the object's operations table. Failures below are thrown; the JSON
 * methods turn standard exceptions into an Error. Encoding and decoding from text also hold a raw
 * scope open while the templates run.
 */
#include "framework/codec/any_ref.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "framework/codec/json.h"
#include "framework/codec/raw_json.h"

namespace orvex::codec {
namespace detail {

// CString is only a marker type, so it is reported as the type the caller actually passed.
std::string Demangle(const std::type_info& type) {
  if (type == typeid(CString)) return "const char*";
  int status = 0;
  // The demangler returns a malloc'd buffer, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void JsonCopy(const nlohmann::json& from, nlohmann::json* to) {
  *to = from;
}
void JsonPutBool(nlohmann::json* j, bool v) {
  *j = v;
}
void JsonPutInt(nlohmann::json* j, int64_t v) {
  *j = v;
}
void JsonPutUint(nlohmann::json* j, uint64_t v) {
  *j = v;
}
void JsonPutFloat(nlohmann::json* j, double v) {
  *j = v;
}
void JsonPutString(nlohmann::json* j, std::string_view v) {
  *j = v;
}
void JsonPutArray(nlohmann::json* j) {
  *j = nlohmann::json::array();
}
// Growing the array may move its elements, so callers finish encoding one element before appending
// the next.
nlohmann::json* JsonAppend(nlohmann::json* array) {
  return &array->emplace_back();
}
void JsonPutObject(nlohmann::json* j) {
  *j = nlohmann::json::object();
}
nlohmann::json* JsonNewMember(nlohmann::json* object, std::string_view key) {
  // A multimap holding "a" twice, with 1 then 2, gives {"a":1}: the second insert fails and the
  // caller skips that value.
  auto [it, inserted] = object->get_ref<nlohmann::json::object_t&>().emplace(key, nullptr);
  return inserted ? &it->second : nullptr;
}

// Integers are checked here directly, whichever definition of nlohmann's serializer for them the
// linker keeps; JsonGetPlain is the cast nlohmann applies to an enumeration's underlying number.
#define ORVEX_CODEC_JSON_GET(T)                          \
  void JsonGet(const nlohmann::json& j, T& out) {        \
    json_numbers::DecodeInteger(j, out);                 \
  }                                                      \
  void JsonGetPlain(const nlohmann::json& j, T& out) {   \
    nlohmann::detail::get_arithmetic_value(j, out);      \
  }
// The plain form does not check range: 300 read for an enumeration over uint8_t becomes 44.
ORVEX_CODEC_FOR_EACH_JSON_INTEGER(ORVEX_CODEC_JSON_GET)
#undef ORVEX_CODEC_JSON_GET
void JsonGet(const nlohmann::json& j, bool& out) {
  j.get_to(out);
}
void JsonGetPlain(const nlohmann::json& j, bool& out) {
  j.get_to(out);
}
void JsonGet(const nlohmann::json& j, float& out) {
  j.get_to(out);
}
void JsonGet(const nlohmann::json& j, double& out) {
  j.get_to(out);
}
void JsonGet(const nlohmann::json& j, long double& out) {
  j.get_to(out);
}
void JsonGet(const nlohmann::json& j, std::string& out) {
  j.get_to(out);
}

void JsonCheckArray(const nlohmann::json& j) {
  if (!j.is_array()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be array, but is ") + j.type_name(), &j);
  }
}
void JsonCheckObject(const nlohmann::json& j) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
}
// Check the kind first: null has size 0 and a scalar size 1, so without JsonCheckArray a null
// would decode as an empty container.
size_t JsonSize(const nlohmann::json& j) {
  return j.size();
}
// Also throws when `j` is not an array, which decoding into C arrays relies on, having no check of
// its own. Surplus elements are never asked for.
const nlohmann::json& JsonAt(const nlohmann::json& j, size_t i) {
  return j.at(i);
}
void JsonForEachMember(const nlohmann::json& j, void* ctx,
                       void (*fn)(void* ctx, const std::string& key, const nlohmann::json& value)) {
  // Key order lets the map decoder insert with an end() hint. If fn throws, the walk stops and the
  // decoder's half-filled temporary is dropped.
  for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) fn(ctx, key, value);
}

const AnyOps* CStringOps() {
  // Written by hand because obj is the first character itself, not a CString object. Entries
  // follow the field order of AnyOps; there is no from_json, as the text is read-only.
  static constexpr AnyOps ops = {
      &typeid(CString),
      [](const void* obj, std::string_view* out) {
        *out = std::string_view(static_cast<const char*>(obj));
        return true;
      },
      [](const void* obj, nlohmann::json* out) { *out = static_cast<const char*>(obj); },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &ops;
}

}  // namespace detail

std::optional<std::string_view> AnyRefBase::Bytes() const {
  std::string_view out;
  // A null ops_ also covers an absent object, since the constructor clears both together. An empty
  // string still yields a view, not nullopt.
  if (ops_ == nullptr || ops_->bytes == nullptr || !ops_->bytes(obj_, &out)) return std::nullopt;
  return out;
}

Result<nlohmann::json> AnyRefBase::ToJSONValue() const {
  if (!CanEncodeJSON()) return Errorf("json: unsupported type: {}", TypeName());
  try {
    internal::RawEncodeScope as_tree(/*embed=*/false);  // the tree leaves: no markers in it
    nlohmann::json j;
    // Invalid UTF-8 is not noticed here, only when the tree is dumped.
    ops_->to_json(obj_, &j);
    return j;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> AnyRefBase::ToJSON() const {
  if (!CanEncodeJSON()) return Errorf("json: unsupported type: {}", TypeName());
  try {
    // Must be open before to_json runs, because Embedded() is asked afterwards to choose the
    // writer.
    internal::RawEncodeScope scope;
    nlohmann::json j;
    ops_->to_json(obj_, &j);
    return scope.Embedded() ? internal::Dump(j) : j.dump();
  } catch (const std::exception& e) {  // from to_json, or invalid UTF-8 in a string
    return Error::New(e.what());
  }
}

Error AnyRef::FromJSON(const nlohmann::json& value) const {
  if (!CanDecodeJSON()) return Errorf("json: cannot unmarshal into value of type {}", TypeName());
  try {
    // A failure can leave the object partly changed: std::array<int, 2> from [1, "x"] keeps the 1.
    // Sequence containers and string-keyed maps are replaced only on success.
    ops_->from_json(obj_, value);
    return {};
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Error AnyRef::FromJSON(std::string_view text) const {
  if (!CanDecodeJSON()) return Errorf("json: cannot unmarshal into value of type {}", TypeName());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // Ties the tree to its source text, so it must outlive the decoding and refer to the same `j`.
  internal::RawDecodeScope source(text, j);
  return FromJSON(j);
}

Error AnyRef::Validate() const {
  if (ops_ == nullptr) return {};
  // A type with a const Validate() fills both entries, so the const one is tried first. Exceptions
  // are not caught here, unlike in the JSON methods.
  if (ops_->validate != nullptr) return ops_->validate(obj_);
  if (ops_->validate_mut != nullptr) return ops_->validate_mut(obj_);
  return {};
}

}  // namespace orvex::codec
