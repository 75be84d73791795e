#include "framework/voduz/wrapper/logger/logger.h"

#include <utility>

#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"

namespace orvex::loggerwrapper {
namespace {

const std::string* RequestId(const orvex::Context& ctx) {
  return ctx.IsAbsent() ? nullptr : ctx.Value<requestid::RequestIdKey, std::string>();
}

logger::Value RequestIdField(const std::string& id) {
  return logger::Value(logger::Value::Map{{std::string(requestid::lowCaseKey), id}});
}

orvex::Context injectLogger(const orvex::Context& ctx) {
  std::vector<logger::Option> opts;
  opts.reserve(1);
  std::shared_ptr<logger::Logger> base = FromIncomingContext(ctx);
  if (auto [md, ok] = metadata::FromIncomingContext(ctx); ok) {
    // A direct lookup: servers store headers canonically, so "x-debug" arrives as "X-Debug".
    auto it = md.Raw().find(DebugHeader());
    if (it != md.Raw().end() && it->second == "true") {
      opts.push_back(logger::WithLevel(logger::DebugLevel));
    }
  }
  if (const std::string* id = RequestId(ctx)) {
    opts.push_back(logger::WithFields({RequestIdField(*id)}));
  }
  return logger::NewContext(ctx, base->Clone(opts));
}

}  // namespace

const std::string& DebugHeader() {
  static const std::string key = metadata::CanonicalKey("X-Debug");
  return key;
}

server::HookHandler NewServerHandler(const std::vector<Option>& opts) {
  Options options;
  for (const auto& opt : opts) {
    if (opt) opt(options);
  }
  return [](server::FuncHandler next) -> server::FuncHandler {
    return [next = std::move(next)](const orvex::Context& ctx,
                                    const std::shared_ptr<server::Request>& req,
                                    codec::AnyRef rsp) -> orvex::Error {
      orvex::Context c = injectLogger(ctx);
      orvex::Error err = next(c, req, rsp);
      if (err) {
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
