// The protobuf codec ("proto"): encodes protobuf messages in the protobuf wire format and passes
// frames (codec::Frame and the frame message voduz.codec.Frame) through unchanged.
//
//   auto c = orvex::protocodec::NewCodec();
//   auto bytes = c->Marshal(request);         // request: any protobuf message
//   Error err = c->Unmarshal(bytes.value(), reply);
//
// Messages are taken as codec::AnyConstRef / codec::AnyRef: protobuf messages (full or lite
// runtime), the two frame kinds and flattened records (below) are understood; any other kind is
// codec::ErrInvalidMessage().
// Zero bytes decode to nothing: the target keeps its previous content.
//
// A record that is neither a frame nor a protobuf message stands for one of its fields when the
// field's tag, under the options' TagName (default "codec"), lists "flatten": that field is
// encoded or decoded instead (a field that points at its message stands for the pointee; a nil
// one encodes to nothing and cannot be decoded into). The record's type must be described for
// reflection and known to it (reflect::Describe and reflect::Register<T>() at start-up):
//
//   struct Envelope {
//     std::string Note;
//     greeter::HelloRequest Request;
//   };
//   template <>
//   struct orvex::reflect::Describe<Envelope> {
//     static constexpr auto kFields = reflect::Fields(
//         reflect::Entry("Note", &Envelope::Note),
//         reflect::Entry("Request", &Envelope::Request, R"(codec:"flatten")"));
//   };
//   orvex::reflect::Register<Envelope>();
//
// The codec is immutable after construction: every operation may be called from any number of
// threads at once (per-call options are applied to a copy of the codec's options).
#pragma once

#include <memory>
#include <vector>

#include "framework/codec/codec.h"

namespace orvex::protocodec {

// A new protobuf codec whose options are codec::NewOptions(opts). Its String() is "proto", the
// name under which the gRPC server module installs it for the whole process.
std::shared_ptr<codec::Codec> NewCodec(const std::vector<codec::Option>& opts = {});

}  // namespace orvex::protocodec
