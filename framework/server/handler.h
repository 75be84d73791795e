// The described handler object that NewHandler of every server returns, and the steps that turn
// a handler object's method descriptions into its endpoints.
//
// Type and method descriptions come from the reflection facility (framework/util/reflect): hand
// the object over as a reflect::Value, or as a std::any of a registered type. Handlers are
// immutable once built and may be shared between threads; building one touches no server state.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "framework/server/server.h"

namespace orvex::server {

class RpcHandler final : public Handler {
 public:
  RpcHandler(HandlerOptions opts, std::any handler, std::string name,
             std::vector<std::shared_ptr<registry::Endpoint>> endpoints);

  std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const override { return endpoints_; }
  const std::any& Object() const override { return handler_; }
  std::string Name() const override { return name_; }
  HandlerOptions Options() const override { return opts_; }

 private:
  HandlerOptions opts_;
  std::any handler_;
  std::string name_;
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints_;
};

// Describes `handler` with NewHandlerOptions(opts): its type's name (of the type pointed at, for a
// pointer) and, for each exported method in ascending order of name that registry's
// ExtractEndpoint accepts, one endpoint (see NewHandlerWithEndpoints). An object whose type is
// not described gets an empty name and no endpoints (a handler without endpoints is valid).
std::shared_ptr<Handler> NewHandler(std::any handler, const std::vector<HandlerOption>& opts = {});

// Builds the handler from what describing its type gave: `type_name` and, in ascending method
// order, the endpoint of each method that is an RPC method (Name = the method name, Request,
// Response, Metadata, as registry's endpoint extraction yields them). Each endpoint's Name
// becomes type_name + "." + method name, and the entries that the options' Metadata lists under
// that full name are assigned into the endpoint's metadata (keys as given, replacing). Metadata
// listed under names that match no endpoint is ignored. The endpoints are taken over, not copied.
std::shared_ptr<Handler> NewHandlerWithEndpoints(
    std::any handler, std::string type_name,
    std::vector<std::shared_ptr<registry::Endpoint>> method_endpoints,
    const std::vector<HandlerOption>& opts = {});

}  // namespace orvex::server
