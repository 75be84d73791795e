/*
 * Carries the verified caller in a context under a key type local to this file, so other code must
 * use these two functions.
 */
#include "framework/auth/peer.h"

#include <utility>

namespace orvex::auth {
namespace {
struct PeerKey {};
}  // namespace

Peer PeerFromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return {};
  if (const auto* p = ctx.Value<PeerKey, Peer>()) return *p;
  return {};
}

orvex::Context NewPeerContext(const orvex::Context& ctx, Peer peer) {
  return WithValue<PeerKey>(ctx.IsAbsent() ? Background() : ctx, std::move(peer));
}

}  // namespace orvex::auth
