#include "framework/metadata/metadata.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace orvex::metadata {

namespace detail {

// The entries of one map. Flat form: the entries' texts in one buffer (inline while they fit)
// and their offsets; a key appears at most once, in the form Set stored it. Map form, once
// `map` is made: the map holds the entries from then on and the flat part is not read again.
struct MetadataRep {
  struct Entry {
    uint32_t key_at, key_len, value_at, value_len;
  };
  static constexpr size_t kInlineEntries = 12;
  static constexpr size_t kInlineText = 384;

  explicit MetadataRep(size_t room) {
    if (room > kInlineEntries) {
      more_entries.reserve(room);
      entries_spilled = true;
    }
  }

  bool mapped() const { return is_mapped.load(std::memory_order_acquire); }

  size_t size() const { return entry_count; }
  Entry* entries() { return entries_spilled ? more_entries.data() : inline_entries; }
  const Entry* entries() const { return entries_spilled ? more_entries.data() : inline_entries; }
  const char* text() const { return text_spilled ? more_text.data() : inline_text; }
  std::string_view key(const Entry& e) const { return {text() + e.key_at, e.key_len}; }
  std::string_view value(const Entry& e) const { return {text() + e.value_at, e.value_len}; }

  // Appends bytes (which must not point into the text) to the text; returns their offset.
  uint32_t Append(std::string_view bytes) {
    const size_t at = text_len;
    if (!text_spilled && at + bytes.size() <= kInlineText) {
      std::memcpy(inline_text + at, bytes.data(), bytes.size());
    } else {
      if (!text_spilled) {
        more_text.reserve(std::max<size_t>(2 * kInlineText, 2 * (at + bytes.size())));
        more_text.assign(inline_text, at);
        text_spilled = true;
      }
      more_text.append(bytes);
    }
    text_len = at + bytes.size();
    return static_cast<uint32_t>(at);
  }

  bool InText(std::string_view bytes) const {
    const char* t = text();
    std::less_equal<const char*> le;
    return !bytes.empty() && le(t, bytes.data()) && le(bytes.data(), t + text_len);
  }

  void AddEntry(const Entry& e) {
    if (!entries_spilled && entry_count < kInlineEntries) {
      inline_entries[entry_count++] = e;
      return;
    }
    if (!entries_spilled) {
      more_entries.assign(inline_entries, inline_entries + entry_count);
      entries_spilled = true;
    }
    more_entries.push_back(e);
    ++entry_count;
  }

  void RemoveEntry(size_t i) {
    Entry* es = entries();
    dead_text += es[i].key_len + es[i].value_len;
    es[i] = es[entry_count - 1];
    --entry_count;
    if (entries_spilled) more_entries.pop_back();
  }

  // Stores value under the key (already in its stored form), replacing an entry with that key.
  void Put(std::string_view k, std::string_view v) {
    // A key or value read from this very map is copied first: appending may move the text.
    std::string k_copy, v_copy;
    if (InText(k)) k = k_copy.assign(k);
    if (InText(v)) v = v_copy.assign(v);
    for (size_t i = 0; i < entry_count; ++i) {
      Entry& e = entries()[i];
      if (key(e) == k) {
        // A value that fits where the old one was goes there; a longer one is appended, and the
        // text is compacted once most of it is dead, so that setting one key over and over
        // keeps the map's size to its entries.
        if (v.size() <= e.value_len) {
          dead_text += e.value_len - v.size();
          if (!v.empty()) std::memmove(mutable_text() + e.value_at, v.data(), v.size());
        } else {
          dead_text += e.value_len;
          e.value_at = Append(v);
        }
        e.value_len = static_cast<uint32_t>(v.size());
        CompactIfMostlyDead();
        return;
      }
    }
    const uint32_t kat = Append(k);
    const uint32_t vat = Append(v);
    AddEntry(Entry{kat, static_cast<uint32_t>(k.size()), vat, static_cast<uint32_t>(v.size())});
  }

  char* mutable_text() { return text_spilled ? more_text.data() : inline_text; }

  // Rewrites the text with the live entries only, once the dead bytes (replaced values, removed
  // entries) are more than half of it and more than the inline room.
  void CompactIfMostlyDead() {
    if (dead_text <= kInlineText || 2 * dead_text <= text_len) return;
    std::string live;
    live.reserve(text_len - dead_text);
    Entry* es = entries();
    for (size_t i = 0; i < entry_count; ++i) {
      const std::string_view k = key(es[i]), v = value(es[i]);
      es[i].key_at = static_cast<uint32_t>(live.size());
      live.append(k);
      es[i].value_at = static_cast<uint32_t>(live.size());
      live.append(v);
    }
    more_text = std::move(live);
    text_spilled = true;
    text_len = more_text.size();
    dead_text = 0;
  }

  // Stores value under the key (already in its stored form) in whichever form the map has now.
  void Store(std::string_view k, std::string_view v) {
    if (mapped()) {
      (*map)[std::string(k)] = std::string(v);
    } else {
      Put(k, v);
    }
  }

  const Entry* FindExact(std::string_view k) const {
    const Entry* es = entries();
    for (size_t i = 0; i < entry_count; ++i) {
      if (key(es[i]) == k) return &es[i];
    }
    return nullptr;
  }

  // The map form, made from the flat one on first use (by any number of readers at once).
  Metadata::Map& Mapped() {
    if (mapped()) return *map;
    std::lock_guard lk(map_mu);
    if (!map) {
      auto m = std::make_unique<Metadata::Map>();
      m->reserve(std::max<size_t>(entry_count, 2));
      for (size_t i = 0; i < entry_count; ++i) {
        const Entry& e = entries()[i];
        m->emplace(std::string(key(e)), std::string(value(e)));
      }
      map = std::move(m);
      is_mapped.store(true, std::memory_order_release);
    }
    return *map;
  }

  Entry inline_entries[kInlineEntries];
  std::vector<Entry> more_entries;  // all the entries, once they outgrew inline_entries
  size_t entry_count = 0;
  bool entries_spilled = false;
  char inline_text[kInlineText];
  std::string more_text;  // all the text, once it outgrew inline_text
  size_t text_len = 0;
  size_t dead_text = 0;  // bytes of the text no entry refers to any more
  bool text_spilled = false;

  std::mutex map_mu;  // guards making `map`
  std::unique_ptr<Metadata::Map> map;
  std::atomic<bool> is_mapped{false};
};

struct MetadataAccess {
  static Metadata Make(std::shared_ptr<MetadataRep> rep) {
    Metadata md;
    md.rep_ = std::move(rep);
    return md;
  }
  static const MetadataRep* RepOf(const Metadata& md) { return md.rep_.get(); }
};

}  // namespace detail

namespace {

constexpr size_t kDefaultMetadataSize = 2;

// The slot a context holds for one direction. It is shared by every context derived from the
// one that received it (it lives in that context's node), so replacing `md` here is seen by all
// of them.
struct RawMetadata {
  mutable Metadata md;
};

struct IncomingKey {};
struct OutgoingKey {};
// Both slots in one context link, as NewIncomingContext and NewOutgoingContext make them when
// the other slot is missing too (one allocation for the two).
struct BothKey {};
struct BothSlots {
  BothSlots(bool incoming, Metadata md) { (incoming ? in : out).md = std::move(md); }
  // With a new incoming map kept right here (made by NewIncomingContextWithMap), and room for
  // the outgoing map that NewOutgoingMapInSlot may make later.
  explicit BothSlots(size_t room) : own_in(std::in_place, room), room_for_out(true) { in.md = RefTo(&*own_in); }

  // A reference to a map kept here that does not own it: a slot of this link holds such a map
  // only so, or the link would keep itself alive. (No link above this one has slots: it was
  // made only because there were none, so no other slot can form such a cycle.) FromContext
  // hands out owning references instead.
  static Metadata RefTo(const detail::MetadataRep* rep) {
    return detail::MetadataAccess::Make(
        std::shared_ptr<detail::MetadataRep>(std::shared_ptr<void>(), const_cast<detail::MetadataRep*>(rep)));
  }
  // The map kept here that `md` refers to, if any.
  const detail::MetadataRep* Kept(const Metadata& md) const {
    const detail::MetadataRep* rep = detail::MetadataAccess::RepOf(md);
    if (rep == nullptr) return nullptr;
    if (own_in && rep == &*own_in) return rep;
    if (own_out && rep == &*own_out) return rep;
    return nullptr;
  }

  RawMetadata in, out;
  std::optional<detail::MetadataRep> own_in;
  mutable std::optional<detail::MetadataRep> own_out;  // made by the slots' single writer
  bool room_for_out = false;
};

[[noreturn]] void WriteToAbsent() {
  std::fputs("orvex::metadata: write to an absent metadata map\n", stderr);
  std::abort();
}

// What each byte is in a header name: not an HTTP token character, a token character other than
// a letter, a lower-case letter or an upper-case one.
enum CharClass : uint8_t { kNotToken, kTokenOther, kLower, kUpper };

constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kTokenOther;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = kTokenOther;
  return t;
}
constexpr std::array<uint8_t, 256> kCharClass = MakeCharClasses();

// The canonical form of a key (see CanonicalKey), without allocating while the key is short: a
// view of the key itself when it is canonical already or not a token, else of the form built
// here. Lives no longer than the key.
class CanonicalForm {
 public:
  explicit CanonicalForm(std::string_view key) : view_(key) {
    size_t first_change = std::string_view::npos;
    bool upper = true;
    for (size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      const uint8_t cls = kCharClass[c];
      if (cls == kNotToken) return;  // kept as given
      if (first_change == std::string_view::npos && cls == (upper ? kLower : kUpper)) first_change = i;
      upper = c == '-';
    }
    if (first_change == std::string_view::npos) return;
    char* out = buf_;
    if (key.size() > sizeof buf_) {
      long_.resize(key.size());
      out = long_.data();
    }
    std::memcpy(out, key.data(), key.size());
    upper = first_change == 0 || key[first_change - 1] == '-';
    for (size_t i = first_change; i < key.size(); ++i) {
      char& c = out[i];
      const uint8_t cls = kCharClass[static_cast<unsigned char>(c)];
      if (upper && cls == kLower) {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (!upper && cls == kUpper) {
        c = static_cast<char>(c - 'A' + 'a');
      }
      upper = c == '-';
    }
    view_ = std::string_view(out, key.size());
  }
  CanonicalForm(const CanonicalForm&) = delete;
  CanonicalForm& operator=(const CanonicalForm&) = delete;

  std::string_view view() const { return view_; }
  // Whether the form differs from the key it was made from.
  bool Changed(std::string_view key) const { return view_.data() != key.data(); }

 private:
  std::string_view view_;
  char buf_[64];
  std::string long_;
};

// The nearest slot of the direction Key (IncomingKey or OutgoingKey), alone or in a pair (then
// `*in_pair` is that pair).
template <typename Key>
const RawMetadata* FindSlot(const orvex::Context& ctx, const BothSlots** in_pair = nullptr) {
  if (ctx.IsAbsent()) return nullptr;
  auto [one, both] = ctx.NearestValue<Key, RawMetadata, BothKey, BothSlots>();
  if (in_pair) *in_pair = both;
  if (one) return one;
  if (!both) return nullptr;
  return std::is_same_v<Key, IncomingKey> ? &both->in : &both->out;
}

template <typename Key>
std::pair<Metadata, bool> FromContext(const orvex::Context& ctx) {
  const BothSlots* pair = nullptr;
  const RawMetadata* slot = FindSlot<Key>(ctx, &pair);
  if (!slot || slot->md.IsAbsent()) return {Metadata(), false};
  if (const detail::MetadataRep* kept = pair ? pair->Kept(slot->md) : nullptr) {
    // Owning: shares the link that keeps the map (the nearest pair, which `pair` is).
    std::shared_ptr<const BothSlots> link = ctx.SharedValue<BothKey, BothSlots>();
    return {detail::MetadataAccess::Make(
                std::shared_ptr<detail::MetadataRep>(link, const_cast<detail::MetadataRep*>(kept))),
            true};
  }
  return {slot->md, true};
}

template <typename Key, typename OtherKey>
orvex::Context NewContext(const orvex::Context& ctx, Metadata md) {
  const orvex::Context& parent = ctx.IsAbsent() ? orvex::Background() : ctx;
  if (FindSlot<OtherKey>(parent)) return orvex::WithValue<Key>(parent, RawMetadata{std::move(md)});
  return orvex::WithValueInPlace<BothKey, BothSlots>(parent, std::is_same_v<Key, IncomingKey>, std::move(md));
}

template <typename Key>
bool SetContext(const orvex::Context& ctx, Metadata md) {
  const BothSlots* pair = nullptr;
  const RawMetadata* slot = FindSlot<Key>(ctx, &pair);
  if (!slot) return false;
  const detail::MetadataRep* kept = pair ? pair->Kept(md) : nullptr;
  slot->md = kept ? BothSlots::RefTo(kept) : std::move(md);
  return true;
}

}  // namespace


std::string CanonicalKey(std::string_view key) { return std::string(CanonicalForm(key).view()); }

Metadata::Metadata(Map entries) : rep_(std::make_shared<detail::MetadataRep>(0)) {
  rep_->map = std::make_unique<Map>(std::move(entries));
  rep_->is_mapped.store(true, std::memory_order_release);
}

size_t Metadata::Len() const {
  if (!rep_) return 0;
  return rep_->mapped() ? rep_->map->size() : rep_->size();
}

void Metadata::Del(std::span<const std::string_view> keys) {
  if (!rep_) return;
  if (rep_->mapped()) {
    Map& m = *rep_->map;
    for (std::string_view k : keys) {
      m.erase(std::string(k));
      m.erase(CanonicalKey(k));
    }
    return;
  }
  for (std::string_view k : keys) {
    const CanonicalForm canonical(k);
    const bool changed = canonical.Changed(k);
    for (size_t i = 0; i < rep_->size();) {
      const std::string_view stored = rep_->key(rep_->entries()[i]);
      if (stored == k || (changed && stored == canonical.view())) {
        rep_->RemoveEntry(i);
      } else {
        ++i;
      }
    }
  }
}

void Metadata::Del(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) Del(k);
}

std::optional<std::string_view> Metadata::GetView(std::string_view key) const {
  if (!rep_) return std::nullopt;
  if (rep_->mapped()) {
    const Map& m = *rep_->map;
    auto it = m.find(std::string(key));
    if (it == m.end()) it = m.find(CanonicalKey(key));
    if (it == m.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  // Set stores every key in its canonical form, so the key as given or that form finds it.
  if (const auto* e = rep_->FindExact(key)) return rep_->value(*e);
  const CanonicalForm canonical(key);
  if (!canonical.Changed(key)) return std::nullopt;
  if (const auto* e = rep_->FindExact(canonical.view())) return rep_->value(*e);
  return std::nullopt;
}

std::pair<std::string, bool> Metadata::Get(std::string_view key) const {
  auto v = GetView(key);
  if (!v) return {std::string(), false};
  return {std::string(*v), true};
}

std::optional<std::string_view> Metadata::Lookup(std::string_view key) const {
  if (!rep_) return std::nullopt;
  if (rep_->mapped()) {
    const Map& m = *rep_->map;
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  if (const auto* e = rep_->FindExact(key)) return rep_->value(*e);
  return std::nullopt;
}

void Metadata::ForEachEntry(void (*fn)(void*, std::string_view, std::string_view), void* arg) const {
  if (!rep_) return;
  if (rep_->mapped()) {
    for (const auto& [k, v] : *rep_->map) fn(arg, k, v);
    return;
  }
  const auto* es = rep_->entries();
  for (size_t i = 0; i < rep_->size(); ++i) fn(arg, rep_->key(es[i]), rep_->value(es[i]));
}

metadata::Iterator Metadata::Iterator() const { return metadata::Iterator(*this); }

void Metadata::Set(std::span<const std::string_view> kv) {
  if (!rep_) WriteToAbsent();
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    // The canonical form is built on the stack when short, so a Set allocates nothing while the
    // entries fit.
    rep_->Store(CanonicalForm(kv[i]).view(), kv[i + 1]);
  }
}

void Metadata::SetCanonical(std::string_view key, std::string_view value) {
  if (!rep_) WriteToAbsent();
  assert(!CanonicalForm(key).Changed(key));
  rep_->Store(key, value);
}

void Metadata::Set(const std::vector<std::string>& kv) {
  for (size_t i = 0; i + 1 < kv.size(); i += 2) Set(kv[i], kv[i + 1]);
}

Metadata::Map& Metadata::Raw() {
  if (!rep_) WriteToAbsent();
  return rep_->Mapped();
}

const Metadata::Map& Metadata::Raw() const {
  static const Map empty;
  return rep_ ? rep_->Mapped() : empty;
}

Iterator::Iterator(Metadata md) : md_(std::move(md)) {
  keys_.reserve(md_.Len());
  md_.ForEach([&](std::string_view k, std::string_view) { keys_.emplace_back(k); });
  std::sort(keys_.begin(), keys_.end());
  cnt_ = keys_.size();
}

bool Iterator::Next(std::string& key, std::string& value) {
  if (cur_ + 1 > cnt_) return false;
  key = keys_[cur_];
  auto v = md_.Lookup(key);
  value = v ? std::string(*v) : std::string();
  ++cur_;
  return true;
}

Metadata New(size_t size) {
  return detail::MetadataAccess::Make(
      std::make_shared<detail::MetadataRep>(size == 0 ? kDefaultMetadataSize : size));
}

Metadata Copy(const Metadata& src, const std::vector<std::string>& exclude) {
  Metadata out = New(src.Len() == 0 ? kDefaultMetadataSize : src.Len());
  src.ForEach([&](std::string_view k, std::string_view v) { out.Set(k, v); });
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

std::pair<orvex::Context, Metadata> NewIncomingContextWithMap(const orvex::Context& ctx, size_t size) {
  const orvex::Context& parent = ctx.IsAbsent() ? orvex::Background() : ctx;
  if (FindSlot<OutgoingKey>(parent)) {
    Metadata md = New(size);
    return {NewIncomingContext(parent, md), md};
  }
  orvex::Context child =
      orvex::WithValueInPlace<BothKey, BothSlots>(parent, size == 0 ? kDefaultMetadataSize : size);
  auto [md, ok] = FromIncomingContext(child);
  return {std::move(child), std::move(md)};
}

std::pair<Metadata, bool> NewOutgoingMapInSlot(const orvex::Context& ctx, size_t size) {
  const BothSlots* pair = nullptr;
  const RawMetadata* slot = FindSlot<OutgoingKey>(ctx, &pair);
  if (!slot || !slot->md.IsAbsent()) return {Metadata(), false};
  if (pair && pair->room_for_out && !pair->own_out) {
    pair->own_out.emplace(size == 0 ? kDefaultMetadataSize : size);
    slot->md = BothSlots::RefTo(&*pair->own_out);
    return FromContext<OutgoingKey>(ctx);
  }
  Metadata md = New(size);
  slot->md = md;
  return {md, true};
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
