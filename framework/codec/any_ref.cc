#include "framework/codec/any_ref.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "framework/codec/raw_json.h"

namespace orvex::codec {
namespace detail {

std::string Demangle(const std::type_info& type) {
  if (type == typeid(CString)) return "const char*";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

const AnyOps* CStringOps() {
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
  if (ops_ == nullptr || ops_->bytes == nullptr || !ops_->bytes(obj_, &out)) return std::nullopt;
  return out;
}

Result<nlohmann::json> AnyRefBase::ToJSONValue() const {
  if (!CanEncodeJSON()) return Errorf("json: unsupported type: {}", TypeName());
  try {
    internal::RawEncodeScope as_tree(/*embed=*/false);  // the tree leaves: no markers in it
    nlohmann::json j;
    ops_->to_json(obj_, &j);
    return j;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> AnyRefBase::ToJSON() const {
  if (!CanEncodeJSON()) return Errorf("json: unsupported type: {}", TypeName());
  try {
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
  internal::RawDecodeScope source(text, j);
  return FromJSON(j);
}

Error AnyRef::Validate() const {
  if (ops_ == nullptr) return {};
  if (ops_->validate != nullptr) return ops_->validate(obj_);
  if (ops_->validate_mut != nullptr) return ops_->validate_mut(obj_);
  return {};
}

}  // namespace orvex::codec
