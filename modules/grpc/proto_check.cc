/*
 * Checks a handler object against the protobuf service of the same name that is linked into the
 * program and reports the first contradiction as an error. CheckProtoService gathers the reflected
 * methods, derives the service's full name from the package of the unary requests, then compares
 * each method's shape and message types with its descriptor. Where there is nothing to compare
 * with, it returns an empty Error instead of guessing.
 */
#include "modules/grpc/internal/proto_check.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <optional>
#include <string>

#include "framework/util/reflect/reflect.h"
#include "modules/grpc/internal/rserver.h"

namespace orvex::grpcserver {
namespace {

namespace pb = google::protobuf;

// The protobuf descriptor of the message type `t` (or the type it points at); null when it is
// no protobuf message.
const pb::Descriptor* MessageOf(const reflect::Type* t) {
  if (t != nullptr && t->Kind() == reflect::Kind::kPointer) t = t->Elem();
  // A value is made only to ask it for its descriptor. The descriptor belongs to its pool, so it
  // stays valid after `v` is gone.
  reflect::Value v = reflect::New(t);
  const pb::Message* m = v.IsValid() ? v.ConstRef().Proto() : nullptr;
  return m ? m->GetDescriptor() : nullptr;
}

std::string TypeText(const reflect::Type* t) {
  if (t != nullptr && t->Kind() == reflect::Kind::kPointer) t = t->Elem();
  return t ? std::string(t->String()) : "?";
}

const char* Shape(const pb::MethodDescriptor* md) {
  if (md->client_streaming() && md->server_streaming()) return "streams both ways";
  if (md->client_streaming()) return "streams requests";
  if (md->server_streaming()) return "streams replies";
  return "is unary";
}

}  // namespace

Error CheckProtoService(const std::any& object) {
  // The methods as the registry takes them; an object it refuses is left to it.
  reflect::Value rcvr = reflect::FromAny(object);
  const reflect::Type* typ = rcvr.Type();
  if (typ == nullptr) return {};
  const reflect::Type* named = typ->Kind() == reflect::Kind::kPointer ? typ->Elem() : typ;
  const std::string name = named ? std::string(named->Name()) : std::string();
  if (name.empty() || !reflect::IsExported(name)) return {};
  // Sorted by name, so which mismatch is reported first does not depend on the order of the
  // description.
  std::map<std::string, MethodType> methods;
  for (const reflect::Method& m : typ->Methods()) {
    auto mt = prepareEndpoint(m);
    if (!mt.ok()) return {};
    methods.emplace(std::string(m.Name()), *mt);
  }

  // The package the calls are served under: that of every unary request, when they share one.
  std::optional<std::string> package;
  for (const auto& [method, mt] : methods) {
    if (mt.stream) continue;
    const pb::Descriptor* req = MessageOf(mt.ArgType);
    if (req == nullptr || (package && *package != req->file()->package())) return {};
    package = req->file()->package();
  }
  // With streaming methods alone there is no request type to take a package from.
  if (!package) return {};
  const std::string full = package->empty() ? name : *package + "." + name;
  const pb::ServiceDescriptor* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(full);
  if (sd == nullptr) return {};

  // Walks the handler's methods, not the service's, so declared methods that the handler leaves
  // out pass.
  for (const auto& [method, mt] : methods) {
    const pb::MethodDescriptor* md = sd->FindMethodByName(method);
    if (md == nullptr) {
      return Errorf("grpc: handler {}: method {} is not declared in protobuf service {}", name,
                    method, full);
    }
    const bool streams = md->client_streaming() || md->server_streaming();
    if (mt.stream != streams) {
      return Errorf("grpc: handler {}: method {} is {} but {} {}", name, method,
                    mt.stream ? "streaming" : "unary", md->full_name(), Shape(md));
    }
    if (mt.stream) continue;
    // Compared by identity: linked message types have one descriptor each in the generated pool. A
    // type that is no message gives null and so differs too.
    if (MessageOf(mt.ArgType) != md->input_type()) {
      return Errorf("grpc: handler {}: method {} takes {} but {} takes {}", name, method,
                    TypeText(mt.ArgType), md->full_name(), md->input_type()->full_name());
    }
    if (MessageOf(mt.ReplyType) != md->output_type()) {
      return Errorf("grpc: handler {}: method {} replies {} but {} returns {}", name, method,
                    TypeText(mt.ReplyType), md->full_name(), md->output_type()->full_name());
    }
  }
  return {};
}

}  // namespace orvex::grpcserver
