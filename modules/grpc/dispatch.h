// The module's dispatch: the library's generic service, which receives every call to a
// service that is not registered directly on the library server.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/base/result.h"
#include "framework/sync/sync.h"

namespace orvex::grpcserver {

struct ServiceMethod {
  std::string service;
  std::string method;
};

// Splits "/pkg.Service/Method" (service is the last dotted part) or "Service.Method".
// Anything else fails with "malformed method name: \"...\"".
Result<ServiceMethod> SplitServiceMethod(std::string_view full);

// Runs on the library's callback threads; counts each call in `wait` (when set) from its
// arrival until its reactor is done.
class Dispatcher final : public ::grpc::CallbackGenericService {
 public:
  explicit Dispatcher(std::shared_ptr<sync::WaitGroup> wait) : wait_(std::move(wait)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<sync::WaitGroup> wait_;
};

}  // namespace orvex::grpcserver
