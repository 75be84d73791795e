#include "modules/protocodec/protocodec.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "framework/util/reflect/reflect.h"
#include "modules/protoframe/codec/frame.pb.h"

namespace orvex::protocodec {
namespace {

using google::protobuf::MessageLite;
using ProtoFrame = ::voduz::codec::Frame;

Error RequiredFieldError(const MessageLite& m) {
  return Errorf("proto: required field {} not set", m.InitializationErrorString());
}

constexpr std::string_view kFlatten = "flatten";

// Frames and protobuf messages are taken as they are; only other values are searched for a
// flattened field (which keeps the lookup off the path of ordinary messages).
bool IsMessage(const codec::AnyRefBase& msg) {
  return msg.Is<codec::Frame>() || msg.ProtoLite() != nullptr;
}

// The field that `record` stands for, or nothing when it has none: a reflection value of the
// field itself, or of what it points at (an invalid Value when that pointer is nil).
template <typename Ref>
std::optional<reflect::Value> FlattenedField(const Ref& record, std::string_view tag_key) {
  const reflect::Value v = reflect::FromAnyRef(record);
  if (!v.IsValid()) return std::nullopt;
  auto field = reflect::StructFieldByTag(v, tag_key, kFlatten);
  if (!field.ok()) return std::nullopt;
  if (field->Kind() != reflect::Kind::kPointer) return *field;
  if (field->IsNil()) return reflect::Value();
  return field->Elem();
}

class ProtoCodec final : public codec::Codec {
 public:
  explicit ProtoCodec(codec::Options opts) : opts_(std::move(opts)) {}

  Result<std::string> Marshal(codec::AnyConstRef msg,
                              const std::vector<codec::Option>& opts) const override {
    if (msg.IsAbsent()) return std::string();
    if (!IsMessage(msg)) {
      auto field = FlattenedField(msg, TagName(opts));
      if (!field) return codec::ErrInvalidMessage();
      if (!field->IsValid()) return std::string();  // a nil pointer field
      msg = field->ConstRef();
    }
    if (const auto* f = msg.Get<codec::Frame>()) return f->Data;
    const MessageLite* m = msg.ProtoLite();
    if (m == nullptr) return codec::ErrInvalidMessage();
    // The dynamic type decides, so a frame seen through a base protobuf type is still a frame.
    if (const auto* f = dynamic_cast<const ProtoFrame*>(m)) return f->data();
    if (!m->IsInitialized()) return RequiredFieldError(*m);
    std::string out;
    if (!m->SerializePartialToString(&out)) {
      return Errorf("proto: cannot marshal {}: message exceeds 2 GiB", m->GetTypeName());
    }
    return out;
  }

  Error ReadBody(std::istream& r, codec::AnyRef msg) const override {
    if (msg.IsAbsent()) return {};
    auto data = codec::ReadAll(r);
    if (!data.ok()) return data.error();
    if (data->empty()) return {};
    return Unmarshal(std::move(data).value(), msg, {});
  }

  Error ReadHeader(std::istream&, codec::Message*, codec::MessageType) const override {
    return {};
  }

  std::string String() const override { return "proto"; }

  Error Unmarshal(std::string data, codec::AnyRef msg,
                  const std::vector<codec::Option>& opts) const override {
    if (msg.IsAbsent() || data.empty()) return {};
    if (!IsMessage(msg)) {
      auto field = FlattenedField(msg, TagName(opts));
      if (!field) return codec::ErrInvalidMessage();
      // A nil pointer field or a const one gives an absent reference: nothing to decode into.
      msg = field->Ref();
    }
    if (auto* f = msg.Get<codec::Frame>()) {
      f->Data = std::move(data);
      return {};
    }
    MessageLite* m = msg.ProtoLite();
    if (m == nullptr) return codec::ErrInvalidMessage();
    if (auto* f = dynamic_cast<ProtoFrame*>(m)) {
      f->set_data(std::move(data));
      return {};
    }
    // Parsing replaces the whole content; after a failure the message may hold part of the
    // input.
    if (!m->ParsePartialFromString(data)) {
      return Errorf("proto: cannot parse invalid wire-format data into {}", m->GetTypeName());
    }
    if (!m->IsInitialized()) return RequiredFieldError(*m);
    return {};
  }

  Error Write(std::ostream& w, codec::Message*, codec::AnyConstRef msg) const override {
    if (msg.IsAbsent()) return {};
    auto data = Marshal(msg, {});
    if (!data.ok()) return data.error();
    // An all-default protobuf message encodes to nothing; nothing is written for it.
    if (data->empty()) return codec::ErrInvalidMessage();
    return codec::WriteAll(w, *data);
  }

 private:
  // The tag key of the call options: the codec's options with the call's applied to a copy.
  std::string TagName(const std::vector<codec::Option>& opts) const {
    if (opts.empty()) return opts_.TagName;
    codec::Options call = opts_;
    for (const auto& o : opts) {
      if (o) o(call);
    }
    return call.TagName;
  }

  codec::Options opts_;
};

}  // namespace

std::shared_ptr<codec::Codec> NewCodec(const std::vector<codec::Option>& opts) {
  return std::make_shared<ProtoCodec>(codec::NewOptions(opts));
}

}  // namespace orvex::protocodec
