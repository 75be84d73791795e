// Request and message headers: a string map with canonical header-name keys ("X-Request-Id"),
// and the incoming and outgoing maps that a Context carries.
//
// A Metadata is a shared reference to one map: copies share the entries (use Copy() for a new
// map). A default-constructed Metadata is absent: reading it finds nothing, writing it is a
// programming error. Maps have no lock: any number of threads may read one at once, but a
// thread that writes a map, or replaces it in a context with Set*Context, must be the only one
// using that map or context slot meanwhile. The framework gives each request its own maps.
//
// A map made by New or Copy keeps its entries in one flat block (a request's headers cost one
// or two allocations, not two or three per entry) until Raw(), begin() or end() asks for the
// std::unordered_map form; from then on that map holds the entries. Get, Set, Del, Len,
// Lookup, ForEach and Iterator work on either form without changing it.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/base/context.h"

namespace orvex::metadata {

inline constexpr std::string_view HeaderContentType = "Content-Type";
inline constexpr std::string_view HeaderEndpoint = "Voduz-Endpoint";
inline constexpr std::string_view HeaderService = "Voduz-Service";
inline constexpr std::string_view HeaderTopic = "Voduz-Topic";

// The canonical header-name form: when every byte is an HTTP token character, the first letter
// and each letter after a '-' upper-case and all other letters lower-case ("x-request-id" ->
// "X-Request-Id"); any other key (with a space, ':' or a non-ASCII byte) unchanged.
std::string CanonicalKey(std::string_view key);

class Iterator;

namespace detail {
struct MetadataRep;
struct MetadataAccess;
}  // namespace detail

class Metadata {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // An absent map.
  Metadata() = default;
  // A new map holding exactly these entries, keys as given (not canonicalised).
  explicit Metadata(Map entries);

  bool IsAbsent() const { return rep_ == nullptr; }
  size_t Len() const;

  // Removes, for each key, the entry under the key as given and the one under its canonical
  // form. Nothing happens on an absent map.
  void Del(std::span<const std::string_view> keys);
  void Del(const std::vector<std::string>& keys);
  template <typename... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  void Del(const K&... keys) {
    const std::array<std::string_view, sizeof...(K)> list = {std::string_view(keys)...};
    Del(std::span<const std::string_view>(list));
  }

  // The value under the key as given, else under its canonical form; found = false when
  // neither exists.
  std::pair<std::string, bool> Get(std::string_view key) const;
  // As Get, without copying the value: the view stays valid until the map is next written.
  std::optional<std::string_view> GetView(std::string_view key) const;
  // The value stored under exactly `key` (no canonical form), as a view valid until the map is
  // next written; nullopt when there is none. A direct lookup, like Raw().find(key).
  std::optional<std::string_view> Lookup(std::string_view key) const;

  // Calls fn(key, value) (both std::string_view) once per entry, in no particular order. `fn`
  // must not write this map.
  template <typename F>
  void ForEach(F&& fn) const {
    ForEachEntry(
        [](void* f, std::string_view k, std::string_view v) { (*static_cast<std::remove_reference_t<F>*>(f))(k, v); },
        static_cast<void*>(&fn));
  }

  // A walk over the entries in key order (see Iterator).
  metadata::Iterator Iterator() const;

  // Stores key, value, key, value, ... under the canonical keys, replacing what was there; an
  // odd last string (a key without a value) is ignored. Aborts on an absent map.
  void Set(std::span<const std::string_view> kv);
  void Set(const std::vector<std::string>& kv);
  template <typename... S>
    requires(std::convertible_to<const S&, std::string_view> && ...)
  void Set(const S&... kv) {
    const std::array<std::string_view, sizeof...(S)> list = {std::string_view(kv)...};
    Set(std::span<const std::string_view>(list));
  }

  // As Set of one pair, for a key already in its canonical form (CanonicalKey(key) == key, which
  // debug builds check): the framework's own constant keys skip building the form again.
  void SetCanonical(std::string_view key, std::string_view value);

  // The entries themselves, for direct (non-canonicalising) reads and writes. The mutable form
  // aborts on an absent map; the const form of an absent map is an empty map. Either turns a
  // flat map into its unordered_map form (see above); several readers may do so at once.
  Map& Raw();
  const Map& Raw() const;

  // Unordered iteration over the entries (through Raw()).
  Map::const_iterator begin() const { return Raw().begin(); }
  Map::const_iterator end() const { return Raw().end(); }

  // True when both refer to the very same map (or both are absent).
  bool SameMap(const Metadata& other) const { return rep_ == other.rep_; }

 private:
  friend struct detail::MetadataAccess;
  void ForEachEntry(void (*fn)(void*, std::string_view, std::string_view), void* arg) const;

  std::shared_ptr<detail::MetadataRep> rep_;
};

// Walks a map in ascending byte-wise key order over the keys present when it was made, reading
// each value when its key is reached. Keys added later are not visited.
class Iterator {
 public:
  explicit Iterator(Metadata md);

  // Writes the next key and the value stored under it now (empty when the entry has gone) and
  // returns true; false when all keys have been visited, writing nothing.
  bool Next(std::string& key, std::string& value);

 private:
  Metadata md_;
  std::vector<std::string> keys_;
  size_t cur_ = 0;
  size_t cnt_ = 0;
};

// A new empty map with room for `size` entries (0: the default room of 2).
Metadata New(size_t size = 0);

// A new map with every entry of `src` stored through Set (so canonicalised), then each key of
// `exclude` removed as by Del. `src` (which may be absent) is unchanged.
Metadata Copy(const Metadata& src, const std::vector<std::string>& exclude = {});

// The map in the context's incoming (outgoing) slot, not a copy; false when the context is
// absent, has no such slot, or the slot holds no map.
std::pair<Metadata, bool> FromIncomingContext(const orvex::Context& ctx);
std::pair<Metadata, bool> FromOutgoingContext(const orvex::Context& ctx);

// A child of `ctx` (Background() when absent) with a new incoming (outgoing) slot holding `md`
// itself. When the child has no slot of the other direction yet, an empty one is added, so
// code running under it can always fill that slot with Set*Context.
orvex::Context NewIncomingContext(const orvex::Context& ctx, Metadata md);
orvex::Context NewOutgoingContext(const orvex::Context& ctx, Metadata md);
// As NewIncomingContext(ctx, New(size)), returning the new map too. When the child gets the
// outgoing slot as well, the map is kept in the child's own storage (one allocation for the
// map and both slots); the map lives as long as any context or Metadata refers to it.
std::pair<orvex::Context, Metadata> NewIncomingContextWithMap(const orvex::Context& ctx, size_t size = 0);
// Puts a new map with room for `size` entries into the context's empty outgoing slot and
// returns it, as SetOutgoingContext(ctx, New(size)) would; a slot made by
// NewIncomingContextWithMap keeps that map in its own storage. Changes nothing and returns
// false when the context has no outgoing slot or the slot holds a map already. The caller must
// be the only one using the slot meanwhile, as for SetOutgoingContext.
std::pair<Metadata, bool> NewOutgoingMapInSlot(const orvex::Context& ctx, size_t size = 0);

// Puts `md` into the context's existing incoming (outgoing) slot, in place, so every context
// derived from the one that made the slot sees it; false, changing nothing, when the context is
// absent or has no such slot.
bool SetIncomingContext(const orvex::Context& ctx, Metadata md);
bool SetOutgoingContext(const orvex::Context& ctx, Metadata md);

}  // namespace orvex::metadata
