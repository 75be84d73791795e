// The handler registry: handler objects by service name, with the methods that can be called
// for RPCs, found from the objects' type descriptions.
//
//   RServer rpc;
//   Error err = rpc.Register(handler->Object());   // a reflect::Value holding the object
//   auto svc = rpc.Find("Greeter");                 // nullptr when unknown
//
// Register and Find may be called from any thread: registration takes the write lock, lookups
// the read lock. Services are never removed, so a found service stays valid.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::grpcserver {

// One callable method.
struct MethodType {
  const reflect::Method* method = nullptr;
  const reflect::Type* ArgType = nullptr;      // the request (unary) or the stream
  const reflect::Type* ReplyType = nullptr;    // unary only: a pointer to the reply record
  const reflect::Type* ContextType = nullptr;  // as declared; not examined
  bool stream = false;
};

// One registered handler object.
struct RpcService {
  const reflect::Type* typ = nullptr;
  std::map<std::string, MethodType> method;
  reflect::Value rcvr;
  std::string name;
};

// Checks one method: a MethodType when it can serve RPCs, an error with the reason otherwise.
Result<MethodType> prepareEndpoint(const reflect::Method& m);

// Exported (upper-case first letter) or predeclared, after following pointers.
bool isExportedOrBuiltinType(const reflect::Type* t);

class RServer {
 public:
  // Registers the object held by `object` (a reflect::Value, or a registered type). Fails, and
  // registers nothing, when the type has no usable name, is not exported, is already
  // registered, has a public method that cannot serve RPCs, or has none that can.
  Error Register(const std::any& object);
  std::shared_ptr<const RpcService> Find(const std::string& name) const;
  // The services registered so far, by name.
  std::vector<std::shared_ptr<const RpcService>> Services() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RpcService>> serviceMap_;
};

}  // namespace orvex::grpcserver
