#include "framework/metadata/metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvex::metadata {

namespace {

constexpr size_t kDefaultMetadataSize = 2;

// The slot a context holds for one direction. It is shared by every context derived from the
// one that received it, so replacing `md` here is seen by all of them.
struct RawMetadata {
  Metadata md;
};
using Slot = std::shared_ptr<RawMetadata>;

struct IncomingKey {};
struct OutgoingKey {};

[[noreturn]] void WriteToAbsent() {
  std::fputs("orvex::metadata: write to an absent metadata map\n", stderr);
  std::abort();
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

template <typename Key>
Slot FindSlot(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  const Slot* slot = ctx.Value<Key, Slot>();
  return slot ? *slot : nullptr;
}

template <typename Key>
std::pair<Metadata, bool> FromContext(const orvex::Context& ctx) {
  Slot slot = FindSlot<Key>(ctx);
  if (!slot || slot->md.IsAbsent()) return {Metadata(), false};
  return {slot->md, true};
}

template <typename Key, typename OtherKey>
orvex::Context NewContext(const orvex::Context& ctx, Metadata md) {
  orvex::Context parent = ctx.IsAbsent() ? orvex::Background() : ctx;
  orvex::Context child =
      orvex::WithValue<Key>(parent, std::make_shared<RawMetadata>(RawMetadata{std::move(md)}));
  if (!FindSlot<OtherKey>(child)) {
    child = orvex::WithValue<OtherKey>(child, std::make_shared<RawMetadata>());
  }
  return child;
}

template <typename Key>
bool SetContext(const orvex::Context& ctx, Metadata md) {
  Slot slot = FindSlot<Key>(ctx);
  if (!slot) return false;
  slot->md = std::move(md);
  return true;
}

}  // namespace

std::string CanonicalKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Metadata::Metadata(Map entries) : map_(std::make_shared<Map>(std::move(entries))) {}

void Metadata::Del(std::span<const std::string_view> keys) {
  if (!map_) return;
  for (std::string_view k : keys) {
    map_->erase(std::string(k));
    map_->erase(CanonicalKey(k));
  }
}

void Metadata::Del(const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  Del(std::span<const std::string_view>(views));
}

std::pair<std::string, bool> Metadata::Get(std::string_view key) const {
  if (!map_) return {std::string(), false};
  auto it = map_->find(std::string(key));
  if (it == map_->end()) it = map_->find(CanonicalKey(key));
  if (it == map_->end()) return {std::string(), false};
  return {it->second, true};
}

metadata::Iterator Metadata::Iterator() const { return metadata::Iterator(*this); }

void Metadata::Set(std::span<const std::string_view> kv) {
  if (!map_) WriteToAbsent();
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    (*map_)[CanonicalKey(kv[i])] = std::string(kv[i + 1]);
  }
}

void Metadata::Set(const std::vector<std::string>& kv) {
  std::vector<std::string_view> views(kv.begin(), kv.end());
  Set(std::span<const std::string_view>(views));
}

Metadata::Map& Metadata::Raw() {
  if (!map_) WriteToAbsent();
  return *map_;
}

const Metadata::Map& Metadata::Raw() const {
  static const Map empty;
  return map_ ? *map_ : empty;
}

Iterator::Iterator(Metadata md) : md_(std::move(md)) {
  keys_.reserve(md_.Len());
  for (const auto& [k, v] : md_) keys_.push_back(k);
  std::sort(keys_.begin(), keys_.end());
  cnt_ = keys_.size();
}

bool Iterator::Next(std::string& key, std::string& value) {
  if (cur_ + 1 > cnt_) return false;
  key = keys_[cur_];
  const Metadata::Map& m = md_.Raw();
  auto it = m.find(key);
  value = it == m.end() ? std::string() : it->second;
  ++cur_;
  return true;
}

Metadata New(size_t size) {
  Metadata::Map m;
  m.reserve(size == 0 ? kDefaultMetadataSize : size);
  return Metadata(std::move(m));
}

Metadata Copy(const Metadata& src, const std::vector<std::string>& exclude) {
  Metadata out = New(src.Len() == 0 ? kDefaultMetadataSize : src.Len());
  for (const auto& [k, v] : src) out.Set(k, v);
  out.Del(exclude);
  return out;
}

std::pair<Metadata, bool> FromIncomingContext(const orvex::Context& ctx) {
  return FromContext<IncomingKey>(ctx);
}

std::pair<Metadata, bool> FromOutgoingContext(const orvex::Context& ctx) {
  return FromContext<OutgoingKey>(ctx);
}

orvex::Context NewIncomingContext(const orvex::Context& ctx, Metadata md) {
  return NewContext<IncomingKey, OutgoingKey>(ctx, std::move(md));
}

orvex::Context NewOutgoingContext(const orvex::Context& ctx, Metadata md) {
  return NewContext<OutgoingKey, IncomingKey>(ctx, std::move(md));
}

bool SetIncomingContext(const orvex::Context& ctx, Metadata md) {
  return SetContext<IncomingKey>(ctx, std::move(md));
}

bool SetOutgoingContext(const orvex::Context& ctx, Metadata md) {
  return SetContext<OutgoingKey>(ctx, std::move(md));
}

}  // namespace orvex::metadata
