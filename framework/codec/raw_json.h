// Internal to the codecs (not installed): JSON text kept byte for byte where a document embeds a
// codec::Frame or codec::RawMessage, and a scanner for text already found to be valid JSON.
//
// nlohmann::json holds a document as a tree of values: numbers beyond 64 bits lose digits and
// objects come out with sorted keys, so embedded bytes cannot travel through the tree unchanged.
// The codecs therefore mark where such bytes belong while encoding, and remember the text a tree
// was parsed from while decoding. Both scopes are per thread and nest; the tree and the text must
// outlive the scope that names them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/codec/json.h"

namespace orvex::codec::internal {

// ---- scanning: only for text that nlohmann::json accepts, so nothing here rejects input ----

size_t SkipSpace(std::string_view s, size_t i);
// From the opening quote at s[i] to just past the closing one.
size_t SkipString(std::string_view s, size_t i);
// From the first character of a value to just past its end.
size_t SkipValue(std::string_view s, size_t i);

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's text exactly as written
};
// The members of the object that makes up `s` (surrounding space allowed), in document order.
std::vector<RawMember> ObjectMembers(std::string_view s);
// The elements of the array that makes up `s`, in order, each exactly as written.
std::vector<std::string_view> ArrayElements(std::string_view s);

// ---- encoding -------------------------------------------------------------------------------

// While a scope that embeds is the innermost on this thread, EmbedRaw puts a marker for the bytes
// into the tree; Dump writes the tree with the bytes in the markers' places. A scope made with
// `embed` false turns this off for trees that leave the codec as trees.
class RawEncodeScope {
 public:
  explicit RawEncodeScope(bool embed = true);
  ~RawEncodeScope();
  RawEncodeScope(const RawEncodeScope&) = delete;
  RawEncodeScope& operator=(const RawEncodeScope&) = delete;

  // Whether EmbedRaw put a marker during this scope.
  bool Embedded() const { return embedded_; }

 private:
  friend bool EmbedRaw(nlohmann::json& j, std::string_view json_text);
  bool embed_;
  bool embedded_ = false;
  RawEncodeScope* outer_;
};

// Within an embedding scope: makes `j` the marker of `json_text` and returns true, or throws
// nlohmann's parse error when the text is not one JSON value. Outside one: returns false.
bool EmbedRaw(nlohmann::json& j, std::string_view json_text);

// nlohmann's compact dump() of `j`, every marker replaced by its bytes. Throws what dump() throws.
std::string Dump(const nlohmann::json& j);

// ---- decoding -------------------------------------------------------------------------------

// Names `text` as the source of the tree `root` (parsed from it; text after the first value is
// ignored) for RawTextOf on this thread.
class RawDecodeScope {
 public:
  RawDecodeScope(std::string_view text, const nlohmann::json& root);
  ~RawDecodeScope();
  RawDecodeScope(const RawDecodeScope&) = delete;
  RawDecodeScope& operator=(const RawDecodeScope&) = delete;

 private:
  friend std::optional<std::string_view> RawTextOf(const nlohmann::json& node);
  void Index();

  std::string_view text_;
  const nlohmann::json* root_;
  RawDecodeScope* outer_;
  bool indexed_ = false;
  // Built on the first lookup: each node of the tree and its text.
  std::unordered_map<const nlohmann::json*, std::string_view> spans_;
};

// The exact text that `node`, a node of a tree named by a live scope, was parsed from; nothing
// for a node of any other tree (a copy, for example).
std::optional<std::string_view> RawTextOf(const nlohmann::json& node);

}  // namespace orvex::codec::internal
