// The codec contract: how messages become bytes and back. Offers the Codec interface, the envelope
// Message, the pass-through Frame, the raw JSON value RawMessage, codec options, the package errors
// and the default codec, which passes bytes and texts through and encodes anything else as JSON.
//
// Codecs hold no mutable state after construction: every operation may be called from any number
// of threads at once. Messages are passed as AnyConstRef (read) or AnyRef (filled); the caller
// owns them and keeps them alive during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/any_ref.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/tracer/tracer.h"

namespace orvex::codec {

// "invalid message": the common answer of a codec that cannot handle a message's kind.
const Error& ErrInvalidMessage();
// "unknown content-type": returned by lookups of a codec by content type.
const Error& ErrUnknownContentType();

// Package-level defaults read by NewOptions. Plain variables, constant-initialised; a program may
// replace them during start-up, before building codecs (not concurrently with NewOptions).
inline constinit int64_t DefaultMaxMsgSize = 4194304;
// The tag key under which a field marked "flatten" is found. Assign only texts that live for the
// whole process (literals).
inline constinit std::string_view DefaultTagName = "codec";

// The kind of one message. The codecs of this framework ignore it.
enum class MessageType : int {
  Error = 0,
  Request = 1,
  Response = 2,
  Event = 3,
};

// The envelope of one message.
struct Message {
  metadata::Metadata Header;
  std::string Target;
  std::string Method;
  std::string Endpoint;
  std::string Error;
  std::string ID;
  std::string Body;
  MessageType Type = MessageType::Error;
};

// A message that is already encoded: every codec passes Data through unchanged.
struct Frame {
  std::string Data;

  const std::string& Marshal() const { return Data; }
  // Data is embedded into a JSON document as it is, unquoted: it must itself be JSON text.
  const std::string& MarshalJSON() const { return Data; }
  // Marks the frame as acceptable where protobuf messages are expected; does nothing.
  void ProtoMessage() const {}
  void Reset() { Data.clear(); }
  const std::string& String() const { return Data; }
  // Takes over the given buffer (moved, not copied). Never fails.
  Error Unmarshal(std::string data) {
    Data = std::move(data);
    return {};
  }
  Error UnmarshalJSON(std::string data) { return Unmarshal(std::move(data)); }

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Bytes that are already JSON text. An empty RawMessage is the absent value and encodes as null.
class RawMessage {
 public:
  RawMessage() = default;
  RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: implicit by design
  RawMessage(std::string_view bytes) : bytes_(bytes) {}         // NOLINT
  RawMessage(const char* bytes) : bytes_(bytes ? bytes : "") {}  // NOLINT

  // The bytes themselves; the four bytes null for an empty message.
  std::string MarshalJSON() const { return bytes_.empty() ? std::string("null") : bytes_; }
  // Replaces the content by a copy of `data`, reusing the storage. Never fails.
  Error UnmarshalJSON(std::string_view data) {
    bytes_.assign(data.data(), data.size());
    return {};
  }

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  friend bool operator==(const RawMessage&, const RawMessage&) = default;

 private:
  std::string bytes_;
};

// nlohmann::json hooks. Through a codec (AnyRef::ToJSON, FromJSON of text, and so Marshal,
// Unmarshal, Write and ReadBody of the default and raw JSON codecs), a Frame or RawMessage inside
// a document passes byte for byte: its bytes are written as they are (encoding fails when they
// are not one JSON value), and decoding stores the exact text of the value, spacing, key order
// and long numbers included. In a plain nlohmann::json tree it stands for the value its bytes
// hold, and decoding from a tree stores the value's compact dump. While a codec encodes, the tree
// holds a marker (a binary value) in a frame's place: a to_json that dumps part of its own tree
// to text would write that marker, so it encodes such parts with AnyConstRef::ToJSON instead.
void to_json(nlohmann::json& j, const Frame& f);
void from_json(const nlohmann::json& j, Frame& f);
void to_json(nlohmann::json& j, const RawMessage& m);
void from_json(const nlohmann::json& j, RawMessage& m);

// Options of a codec.
struct Options {
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<tracer::Tracer> Tracer;
  orvex::Context Context;
  std::string TagName;
  int64_t MaxMsgSize = 0;
};
using Option = std::function<void(Options&)>;

// The defaults (default meter, logger and tracer as they are now, a background context,
// DefaultTagName, DefaultMaxMsgSize), then each option in list order.
Options NewOptions(const std::vector<Option>& opts = {});

Option Meter(std::shared_ptr<meter::Meter> m);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Context(orvex::Context ctx);
Option TagName(std::string name);
Option MaxMsgSize(int64_t n);

// Reads `r` to its end. A stream that goes bad gives the error "read error".
Result<std::string> ReadAll(std::istream& r);
// Writes all of `data` and flushes nothing; a failing stream gives the error "write error".
Error WriteAll(std::ostream& w, std::string_view data);

class Codec {
 public:
  virtual ~Codec() = default;

  // Encodes one message.
  virtual Result<std::string> Marshal(AnyConstRef msg, const std::vector<Option>& opts = {}) const = 0;
  // Reads the whole body from `r` and decodes it into `msg`.
  virtual Error ReadBody(std::istream& r, AnyRef msg) const = 0;
  // Reads an envelope header; every codec of this framework reads nothing and succeeds.
  virtual Error ReadHeader(std::istream& r, Message* m, MessageType t) const = 0;
  // The codec's name.
  virtual std::string String() const = 0;
  // Decodes `data` into `msg`. The buffer is taken by value so that frames can keep the very
  // bytes given: move it in when it is no longer needed.
  virtual Error Unmarshal(std::string data, AnyRef msg, const std::vector<Option>& opts = {}) const = 0;
  // Encodes `msg` and writes it to `w`; `m` may be null.
  virtual Error Write(std::ostream& w, Message* m, AnyConstRef msg) const = 0;
};

// A new default codec ("noop") with NewOptions(opts).
std::shared_ptr<Codec> NewCodec(const std::vector<Option>& opts = {});

// The process-wide default codec: built on first use with NewOptions(), thread-safe.
std::shared_ptr<Codec> DefaultCodec();
// Replaces it (start-up only; safe against concurrent DefaultCodec calls).
void SetDefaultCodec(std::shared_ptr<Codec> c);

}  // namespace orvex::codec
