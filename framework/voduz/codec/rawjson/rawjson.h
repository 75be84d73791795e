// The raw JSON codec ("rawjson"): the framework codec for JSON content. Protobuf messages use the
// protobuf JSON mapping, broker messages travel in a JSON envelope of their headers and body, and
// frames pass through unchanged; other values use their nlohmann::json form (see
// codec::AnyRef).
//
//   auto c = orvex::rawjson::NewCodec();
//   auto text = c->Marshal(reply);             // a protobuf message: {"message":"hi"}
//   Error err = c->Unmarshal(body, request);
//
// Frames are codec::Frame and the frame message voduz.codec.Frame (recognised by its full name,
// so this package does not link the message's module). A codec::Frame or codec::RawMessage
// inside another value also passes byte for byte, both ways (see codec::to_json). An integer
// field takes a JSON number only when it holds it exactly (see codec/json_numbers.h).
//
// The codec has no state: every operation may be called from any number of threads at once.
// It reads the package settings below on every call; a program changes them only during
// start-up, before any codec is used.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "framework/codec/codec.h"
#include "framework/codec/json.h"

namespace orvex::rawjson {

// The broker envelope: a broker message's headers and its body as one JSON object with the keys
// "Header" and "Body". Body holds JSON text, embedded unchanged.
struct Message {
  std::map<std::string, std::string> Header;
  codec::RawMessage Body;

  friend bool operator==(const Message&, const Message&) = default;
};

// Protobuf JSON-mapping settings used by Marshal and Write (all library defaults: one line,
// lower-camel field names, enumerations by name, fields with default values left out) and by
// Unmarshal (unknown fields ignored). Messages missing required fields are refused both ways.
// Accessors to process-wide records: change them during start-up only.
google::protobuf::util::JsonPrintOptions& JSONPbMarshaler();
google::protobuf::util::JsonParseOptions& JSONPbUnmarshaler();

class Codec final : public codec::Codec {
 public:
  // "rawjson" (both).
  std::string Name() const { return "rawjson"; }
  std::string String() const override { return "rawjson"; }

  // By kind of message: a frame gives its data; a broker::Message gives its body when it has no
  // headers, the {"Header","Body"} record of it when its "Content-Type" is
  // "application/grpc+proto", its body for "application/bytes-plain", and otherwise the
  // envelope (the body as a JSON string, base64 bodies of UTF-8 text decoded, headers whose value
  // contains "Bearer" left out); a protobuf message its JSON mapping; anything else its
  // nlohmann::json text ("null" when absent). Options are not used. With the default logger at
  // debug level, every result but frames, header-less broker messages and plain values is logged.
  Result<std::string> Marshal(codec::AnyConstRef msg,
                              const std::vector<codec::Option>& opts = {}) const override;

  // Reads the whole body for frames and protobuf messages (unknown fields are errors here),
  // one JSON value for anything else. An absent message reads nothing.
  Error ReadBody(std::istream& r, codec::AnyRef msg) const override;

  // Reads nothing and succeeds.
  Error ReadHeader(std::istream& r, codec::Message* m, codec::MessageType t) const override;

  // A frame keeps the given bytes; a protobuf message is decoded with JSONPbUnmarshaler(); a
  // broker::Message is decoded from the envelope (or, for "application/grpc+proto", from its
  // {"Header","Body"} record); a type with an nlohmann::json form is decoded from it. Anything
  // else, an absent message included, fails with "invalid message: <type>".
  Error Unmarshal(std::string data, codec::AnyRef msg,
                  const std::vector<codec::Option>& opts = {}) const override;

  // A frame writes its data; anything else its JSON text (protobuf messages in their JSON
  // mapping, broker messages as their {"Header","Body"} record) and a newline. Nothing is
  // written when encoding fails or the message is absent. The envelope `m` is not used.
  Error Write(std::ostream& w, codec::Message* m, codec::AnyConstRef msg) const override;
};

// A new raw JSON codec. The codec has no options; `opts` are ignored.
std::shared_ptr<Codec> NewCodec(const std::vector<codec::Option>& opts = {});

// nlohmann::json form of the envelope record. Body is a codec::RawMessage: it must hold JSON text
// to be encoded, and through a codec it passes byte for byte both ways.
void to_json(nlohmann::json& j, const Message& m);
void from_json(const nlohmann::json& j, Message& m);

}  // namespace orvex::rawjson
