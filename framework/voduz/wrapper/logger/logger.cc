/*
 * Builds the server hook that runs each handler under a context with a logger of its own. For a
 * request, injectLogger takes a base logger from FromIncomingContext, clones it with the request's
 * changes and stores the clone in a new context. The hook passes that context on and, if the
 * handler fails, looks the clone up in it again to report the error.
 */
#include "framework/voduz/wrapper/logger/logger.h"

#include <utility>

#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"

namespace orvex::loggerwrapper {
namespace {

// The pointer refers to the value held by the context, so it must not be used once that context is
// gone.
const std::string* RequestId(const orvex::Context& ctx) {
  return ctx.IsAbsent() ? nullptr : ctx.Value<requestid::RequestIdKey, std::string>();
}

logger::Value RequestIdField(const std::string& id) {
  return logger::Value(logger::Value::Map{{std::string(requestid::lowCaseKey), id}});
}

orvex::Context injectLogger(const orvex::Context& ctx) {
  std::shared_ptr<logger::Logger> base = FromIncomingContext(ctx);
  bool debug = false;
  if (auto [md, ok] = metadata::FromIncomingContext(ctx); ok) {
    // A direct lookup: servers store headers canonically, so "x-debug" arrives as "X-Debug".
    auto v = md.Lookup(DebugHeader());
    debug = v && *v == "true";
  }
  const std::string* id = RequestId(ctx);
  // Even with nothing to change the logger is cloned, so a handler that alters its logger does not
  // alter the shared one.
  if (!debug && id == nullptr) return logger::NewContextWithClone(ctx, *base);
  // One option that captures only a pointer and a flag, so the option function needs no heap
  // storage; it runs inside Clone, while `id` (owned by ctx) is alive.
  std::vector<logger::Option> opts;
  opts.emplace_back([id, debug](logger::Options& o) {
    if (debug) o.Level = logger::DebugLevel;
    if (id != nullptr) {
      // Without a carried logger the base already has this id field from FromIncomingContext, so
      // appending would repeat it. Fields of a carried logger are dropped as well.
      o.Fields.clear();
      o.Fields.push_back(RequestIdField(*id));
    }
  });
  return logger::NewContextWithClone(ctx, *base, opts);
}

}  // namespace

const std::string& DebugHeader() {
  static const std::string key = metadata::CanonicalKey("X-Debug");
  return key;
}

server::HookHandler NewServerHandler(const std::vector<Option>& opts) {
  Options options;
  for (const auto& opt : opts) {
    // Calling an empty std::function throws, so null entries are skipped.
    if (opt) opt(options);
  }
  return [](server::FuncHandler next) -> server::FuncHandler {
    return [next = std::move(next)](const orvex::Context& ctx,
                                    const std::shared_ptr<server::Request>& req,
                                    codec::AnyRef rsp) -> orvex::Error {
      orvex::Context c = injectLogger(ctx);
      orvex::Error err = next(c, req, rsp);
      if (err) {
        // Looked up in c, not ctx: only c holds the clone whose level the debug header may have
        // lowered.
        std::shared_ptr<logger::Logger> l = FromIncomingContext(c);
        if (l->V(logger::DebugLevel)) l->Debugf(c, "handler: {} err: {}", req->Endpoint(), err);
      }
      return err;
    };
  };
}

std::shared_ptr<logger::Logger> FromIncomingContext(const orvex::Context& ctx) {
  if (std::shared_ptr<logger::Logger> l = logger::FromContext(ctx)) return l;
  if (const std::string* id = RequestId(ctx)) {
    return logger::DefaultLogger()->Fields({RequestIdField(*id)});
  }
  return logger::DefaultLogger();
}

}  // namespace orvex::loggerwrapper
