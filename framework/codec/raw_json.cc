#include "framework/codec/raw_json.h"

#include <cstdint>
#include <utility>

namespace orvex::codec::internal {
namespace {

// The binary subtype that marks embedded bytes ("orvex"). JSON has no binary values, so no
// document read from text holds one.
constexpr std::uint64_t kRawSubtype = 0x6f72766578;

thread_local RawEncodeScope* t_encode = nullptr;
thread_local RawDecodeScope* t_decode = nullptr;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the first character of a number or literal to just past it.
size_t SkipScalar(std::string_view s, size_t i) {
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         s[i] != ':') {
    ++i;
  }
  return i;
}

// The decoded text of the string literal s[begin, end).
std::string DecodeKey(std::string_view s, size_t begin, size_t end) {
  const std::string_view token = s.substr(begin, end - begin);
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  return nlohmann::json::parse(token).get<std::string>();
}

bool IsRawMarker(const nlohmann::json& j) {
  if (!j.is_binary()) return false;
  const auto& b = j.get_binary();
  return b.has_subtype() && b.subtype() == kRawSubtype;
}

void Emit(const nlohmann::json& j, std::string& out) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += nlohmann::json(it.key()).dump();
        out.push_back(':');
        Emit(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        Emit(e, out);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::binary:
      if (IsRawMarker(j)) {
        const auto& b = j.get_binary();
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return;
      }
      break;
    default:
      break;
  }
  out += j.dump();
}

}  // namespace

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] != '{' && s[i] != '[') return SkipScalar(s, i);
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

std::vector<RawMember> ObjectMembers(std::string_view s) {
  std::vector<RawMember> out;
  size_t i = SkipSpace(s, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}') break;
    const size_t key_end = SkipString(s, i);
    std::string key = DecodeKey(s, i, key_end);
    i = SkipSpace(s, SkipSpace(s, key_end) + 1);  // past ':'
    const size_t value_end = SkipValue(s, i);
    out.push_back({std::move(key), s.substr(i, value_end - i)});
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

RawEncodeScope::RawEncodeScope(bool embed) : embed_(embed), outer_(t_encode) { t_encode = this; }

RawEncodeScope::~RawEncodeScope() { t_encode = outer_; }

bool EmbedRaw(nlohmann::json& j, std::string_view json_text) {
  RawEncodeScope* scope = t_encode;
  if (scope == nullptr || !scope->embed_) return false;
  if (!nlohmann::json::accept(json_text)) {
    // Parsed again only for the library's description of the fault, which it throws.
    j = nlohmann::json::parse(json_text);
  }
  j = nlohmann::json::binary(
      nlohmann::json::binary_t::container_type(json_text.begin(), json_text.end()), kRawSubtype);
  scope->embedded_ = true;
  return true;
}

std::string Dump(const nlohmann::json& j) {
  std::string out;
  Emit(j, out);
  return out;
}

RawDecodeScope::RawDecodeScope(std::string_view text, const nlohmann::json& root)
    : text_(text), root_(&root), outer_(t_decode) {
  t_decode = this;
}

RawDecodeScope::~RawDecodeScope() { t_decode = outer_; }

// One pass over the text with the tree beside it: each value's text is recorded for the node it
// became. A repeated key records its node again, so the last occurrence wins, as in the tree. An
// explicit stack keeps deep documents off the call stack.
void RawDecodeScope::Index() {
  indexed_ = true;
  const std::string_view s = text_;
  struct Level {
    const nlohmann::json* node;  // nullptr: not in the tree
    size_t start;
    size_t index;  // of the next child
  };
  std::vector<Level> stack;
  size_t i = 0;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the byte order mark the parser skips
  const nlohmann::json* node = root_;

  // Positions `i` at the next child's value and sets `node` to its node; false at the end.
  auto next_child = [&]() -> bool {
    Level& top = stack.back();
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}' || s[i] == ']') return false;
    const nlohmann::json* parent = top.node;
    node = nullptr;
    if (s[top.start] == '{') {
      const size_t key_end = SkipString(s, i);
      if (parent != nullptr && parent->is_object()) {
        auto it = parent->find(DecodeKey(s, i, key_end));
        if (it != parent->end()) node = &*it;
      }
      i = SkipSpace(s, SkipSpace(s, key_end) + 1);  // past ':'
    } else if (parent != nullptr && parent->is_array() && top.index < parent->size()) {
      node = &(*parent)[top.index];
    }
    ++top.index;
    return true;
  };

  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size()) return;
    if (s[i] == '{' || s[i] == '[') {
      stack.push_back({node, i, 0});
      ++i;
      if (next_child()) continue;
    } else {
      const size_t end = s[i] == '"' ? SkipString(s, i) : SkipScalar(s, i);
      if (node != nullptr) spans_[node] = s.substr(i, end - i);
      i = end;
    }
    // After a value (or an empty container's opening): separators and closings.
    while (true) {
      if (stack.empty()) return;
      i = SkipSpace(s, i);
      if (i >= s.size()) return;
      if (s[i] == ',') {
        ++i;
        if (next_child()) break;
        continue;
      }
      const Level done = stack.back();
      stack.pop_back();
      ++i;  // past '}' or ']'
      if (done.node != nullptr) spans_[done.node] = s.substr(done.start, i - done.start);
    }
  }
}

std::optional<std::string_view> RawTextOf(const nlohmann::json& node) {
  for (RawDecodeScope* scope = t_decode; scope != nullptr; scope = scope->outer_) {
    if (!scope->indexed_) scope->Index();
    if (auto it = scope->spans_.find(&node); it != scope->spans_.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace orvex::codec::internal
