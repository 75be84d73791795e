#include "framework/server/handler.h"

#include <utility>

namespace orvex::server {

RpcHandler::RpcHandler(HandlerOptions opts, std::any handler, std::string name,
                       std::vector<std::shared_ptr<registry::Endpoint>> endpoints)
    : opts_(std::move(opts)),
      handler_(std::move(handler)),
      name_(std::move(name)),
      endpoints_(std::move(endpoints)) {}

std::shared_ptr<Handler> NewHandler(std::any handler, const std::vector<HandlerOption>& opts) {
  return NewHandlerWithEndpoints(std::move(handler), std::string(), {}, opts);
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
    ep->Name = type_name + "." + ep->Name;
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
