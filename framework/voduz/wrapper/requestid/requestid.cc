#include "framework/voduz/wrapper/requestid/requestid.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>

#include "framework/metadata/metadata.h"
#include "framework/util/id/id.h"

namespace orvex::requestid {
namespace {

std::atomic<GenerateFunc> g_generate{nullptr};

orvex::Result<std::string> Generate() {
  GenerateFunc f = g_generate.load(std::memory_order_acquire);
  return f ? f() : id::NewUUID();
}

// The longest caller-sent id that is kept.
constexpr size_t kMaxIncomingIdSize = 512;

// A caller's id is kept only when it can go back out unchanged as a header value: printable
// ASCII (0x20-0x7e; HTTP/2 also carries bytes that the gRPC library refuses to send) and of a
// sane length. The empty id keeps its own rule (a fresh id, the entry left as it is).
bool SendableId(std::string_view id) {
  if (id.size() > kMaxIncomingIdSize) return false;
  for (const char ch : id) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

const std::string* ContextId(const orvex::Context& ctx) {
  return ctx.IsAbsent() ? nullptr : ctx.Value<RequestIdKey, std::string>();
}

// A new map with room for one entry in the context's empty incoming slot.
std::pair<metadata::Metadata, bool> NewIncomingMapInSlot(const orvex::Context& ctx, size_t size) {
  metadata::Metadata md = metadata::New(size);
  if (!metadata::SetIncomingContext(ctx, md)) return {metadata::Metadata(), false};
  return {md, true};
}

// Puts `id` into one direction's map, filling an empty holder in place rather than hiding it
// behind a new one: the server that made the holder reads it after the handler returns.
template <auto From, auto NewInSlot, auto NewWith>
orvex::Context SetRequestId(const orvex::Context& ctx, const std::string& id) {
  // The map found is the one the context's slot holds (a shared handle), so it is written in
  // place and the slot sees the entry.
  if (auto [md, ok] = From(ctx); ok) {
    md.SetCanonical(DefaultKey(), id);
    return ctx;
  }
  if (auto [fresh, filled] = NewInSlot(ctx, 1); filled) {
    fresh.SetCanonical(DefaultKey(), id);
    return ctx;
  }
  metadata::Metadata md = metadata::New(1);
  md.SetCanonical(DefaultKey(), id);
  return NewWith(ctx, md);
}

// Request-id resolution: the id from the context, else from the incoming metadata, else a new
// one; then stored wherever it was not found, and always in the outgoing metadata. An incoming
// id that could not be sent back counts as not found, so the fresh id replaces it there too.
std::pair<orvex::Context, orvex::Error> incomingRequestId(const orvex::Context& ctx) {
  std::string id;
  bool in_context = false;
  bool in_incoming = false;
  metadata::Metadata incoming;  // the context's incoming map, once looked up
  bool have_incoming = false;
  if (const std::string* v = ContextId(ctx)) {
    id = *v;
    in_context = true;
  } else {
    std::tie(incoming, have_incoming) = metadata::FromIncomingContext(ctx);
    if (auto v = have_incoming ? incoming.GetView(DefaultKey()) : std::nullopt; v && SendableId(*v)) {
      id.assign(*v);
      in_incoming = true;
    }
  }

  if (id.empty()) {
    orvex::Result<std::string> uuid = Generate();
    auto l = logger::DefaultLogger();
    if (!uuid.ok()) {
      if (l->V(logger::DebugLevel)) l->Debugf(ctx, "requestid generation error {}", uuid.error());
      return {ctx, uuid.error()};
    }
    id = std::move(uuid).value();
    if (l->V(logger::DebugLevel)) l->Debugf(ctx, "requestid genereated {}", id);
  }

  // The context value is set last, so it takes the id itself instead of a copy; the layers hold
  // different keys, so their order changes no lookup.
  orvex::Context out = ctx;
  if (!in_incoming) {
    if (have_incoming) {
      incoming.SetCanonical(DefaultKey(), id);  // in place, as SetIncomingRequestId would
    } else {
      out = SetIncomingRequestId(out, id);
    }
  }
  out = SetOutgoingRequestId(out, id);
  if (!in_context) out = orvex::WithValue<RequestIdKey>(out, std::move(id));
  return {out, {}};
}

}  // namespace

const std::string& DefaultKey() {
  static const std::string key = metadata::CanonicalKey(lowCaseKey);
  return key;
}

server::FuncHandler NewServerHandler(server::FuncHandler next) {
  return [next = std::move(next)](const orvex::Context& ctx,
                                  const std::shared_ptr<server::Request>& req,
                                  codec::AnyRef rsp) -> orvex::Error {
    auto [c, err] = incomingRequestId(ctx);
    if (err) return err;
    return next(c, req, rsp);
  };
}

std::pair<std::string, bool> GetIncomingRequestId(const orvex::Context& ctx) {
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  if (!ok) return {std::string(), false};
  return md.Get(DefaultKey());
}

orvex::Context SetIncomingRequestId(const orvex::Context& ctx, const std::string& id) {
  return SetRequestId<metadata::FromIncomingContext, NewIncomingMapInSlot, metadata::NewIncomingContext>(ctx, id);
}

orvex::Context SetOutgoingRequestId(const orvex::Context& ctx, const std::string& id) {
  return SetRequestId<metadata::FromOutgoingContext, metadata::NewOutgoingMapInSlot, metadata::NewOutgoingContext>(
      ctx, id);
}

std::vector<logger::Value> LogAttributes(const orvex::Context& ctx) {
  const std::string* id = ContextId(ctx);
  if (id == nullptr) return {};
  return {std::string(lowCaseKey), *id};
}

void RegisterLogAttributes() {
  static std::once_flag once;
  std::call_once(once, [] { logger::RegisterContextAttrFunc(LogAttributes); });
}

void SetGenerateForTesting(GenerateFunc f) { g_generate.store(f, std::memory_order_release); }

}  // namespace orvex::requestid
