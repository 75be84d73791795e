/*
 * Builds handler objects in two stages. NewHandler uses reflection to get the type's name and an
 * endpoint for each method that qualifies, then passes them to NewHandlerWithEndpoints. That
 * function applies the options, gives the endpoints their full names, merges in the configured
 * metadata and moves everything into an RpcHandler.
 */
#include "framework/server/handler.h"

#include <utility>

#include "framework/register/extract.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::server {

RpcHandler::RpcHandler(HandlerOptions opts, std::any handler, std::string name,
                       std::vector<std::shared_ptr<registry::Endpoint>> endpoints)
    : opts_(std::move(opts)),
      handler_(std::move(handler)),
      name_(std::move(name)),
      endpoints_(std::move(endpoints)) {}

std::shared_ptr<Handler> NewHandler(std::any handler, const std::vector<HandlerOption>& opts) {
  const reflect::Value v = reflect::FromAny(handler);
  const reflect::Type* t = v.Type();
  if (t == nullptr) return NewHandlerWithEndpoints(std::move(handler), std::string(), {}, opts);
  // Only the name comes from the type pointed at; the methods are still read from the type of the
  // object as handed over.
  const reflect::Type* named = t->Kind() == reflect::Kind::kPointer && t->Elem() ? t->Elem() : t;
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints;
  for (const reflect::Method& m : t->Methods()) {
    if (auto ep = registry::ExtractEndpoint(m)) endpoints.push_back(std::move(ep));
  }
  return NewHandlerWithEndpoints(std::move(handler), std::string(named->Name()),
                                 std::move(endpoints), opts);
}

std::shared_ptr<Handler> NewHandlerWithEndpoints(
    std::any handler, std::string type_name,
    std::vector<std::shared_ptr<registry::Endpoint>> method_endpoints,
    const std::vector<HandlerOption>& opts) {
  HandlerOptions options = NewHandlerOptions(opts);
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints;
  endpoints.reserve(method_endpoints.size());
  for (auto& ep : method_endpoints) {
    if (!ep) continue;
    // Changes the caller's endpoint in place, and must come before the lookup below, which goes by
    // full name: type "Greeter" with method "Hello" looks up "Greeter.Hello".
    ep->Name = type_name + "." + ep->Name;
    // Gives the entries below a metadata object to be written into, and leaves an endpoint without
    // configured entries with an empty one.
    if (ep->Metadata.IsAbsent()) ep->Metadata = metadata::New();
    if (auto it = options.Metadata.find(ep->Name); it != options.Metadata.end()) {
      for (const auto& [k, v] : it->second) ep->Metadata.Raw()[k] = v;
    }
    endpoints.push_back(std::move(ep));
  }
  return std::make_shared<RpcHandler>(std::move(options), std::move(handler), std::move(type_name),
                                      std::move(endpoints));
}

}  // namespace orvex::server
