/*
 * Keeps the table of service objects that can be called, keyed by type name. Registration reads an
 * object's type through reflection, checks every listed method for one of two accepted shapes, and
 * adds the finished record only if all of them pass. Lookups return shared pointers to const
 * records, so a caller can go on using one after the lock is released. One reader-writer lock
 * guards the table: registration takes it exclusively, lookups share it.
 */
#include "modules/grpc/internal/rserver.h"

#include <fmt/format.h>

#include "framework/server/server.h"

namespace orvex::grpcserver {

// Pointers are stripped first, so a pointer is judged by what it finally points to. An empty
// package path marks a builtin type, which passes whatever its name.
bool isExportedOrBuiltinType(const reflect::Type* t) {
  while (t != nullptr && t->Kind() == reflect::Kind::kPointer) t = t->Elem();
  if (t == nullptr) return false;
  return reflect::IsExported(t->Name()) || t->PkgPath().empty();
}

Result<MethodType> prepareEndpoint(const reflect::Method& m) {
  if (!m.IsExported()) return Error::New("Endpoint must be exported");
  const reflect::Type* ft = m.Type();
  MethodType mt;
  // Only the address is stored, so the method passed in must outlive the returned MethodType.
  mt.method = &m;
  const size_t ins = ft->NumIn();
  // The receiver counts as input 0. Three inputs are therefore receiver, context and stream; four
  // are receiver, context, request and reply. ReplyType is left unset for a stream.
  if (ins == 3) {
    mt.stream = true;
    mt.ContextType = ft->In(1);
    mt.ArgType = ft->In(2);
  } else if (ins == 4) {
    mt.ContextType = ft->In(1);
    mt.ArgType = ft->In(2);
    mt.ReplyType = ft->In(3);
  } else {
    return Errorf("method {} of {} has wrong number of ins: {}", m.Name(), ft->String(), ins);
  }
  if (mt.stream) {
    // The stream is handed over as std::shared_ptr<server::Stream>: a parameter of that very
    // type is the one a call can bind.
    static const reflect::Type* const stream_type = reflect::TypeOf<server::Stream>();
    if (!mt.ArgType->Implements(stream_type) || mt.ArgType != stream_type) {
      return Errorf("{} argument does not implement Streamer interface: {}", m.Name(),
                    mt.ArgType->String());
    }
  } else {
    if (!isExportedOrBuiltinType(mt.ArgType)) {
      return Errorf("{} argument type not exported: {}", m.Name(), mt.ArgType->String());
    }
    // The handler writes its answer through this parameter, and a reply taken by value would be
    // lost to the caller.
    if (mt.ReplyType->Kind() != reflect::Kind::kPointer) {
      return Errorf("method {} reply type not a pointer: {}", m.Name(), mt.ReplyType->String());
    }
    if (!isExportedOrBuiltinType(mt.ReplyType)) {
      return Errorf("method {} reply type not exported: {}", m.Name(), mt.ReplyType->String());
    }
  }
  if (ft->NumOut() != 1) {
    return Errorf("method {} has wrong number of outs: {}", m.Name(), ft->NumOut());
  }
  if (ft->Out(0) != reflect::ErrorType()) {
    return Errorf("method {} returns {} not error", m.Name(), ft->Out(0)->String());
  }
  return mt;
}

// Returns an empty Error on success. The lock is held from the start, so the duplicate check and
// the insertion act as one step.
Error RServer::Register(const std::any& object) {
  std::unique_lock lk(mu_);
  auto svc = std::make_shared<RpcService>();
  svc->rcvr = reflect::FromAny(object);
  svc->typ = svc->rcvr.Type();
  if (svc->typ == nullptr) {
    return Errorf("rpc: no service name for type {}", reflect::Arg::Held(object).TypeText());
  }
  // A pointer type is named after its pointee, one level down.
  const reflect::Type* named = svc->typ->Kind() == reflect::Kind::kPointer ? svc->typ->Elem() : svc->typ;
  svc->name = named ? std::string(named->Name()) : std::string();
  if (svc->name.empty()) return Errorf("rpc: no service name for type {}", svc->typ->String());
  if (!reflect::IsExported(svc->name)) return Errorf("rpc Register: type {} is not exported", svc->name);
  if (serviceMap_.count(svc->name) > 0) return Error::New("rpc: service already defined: " + svc->name);
  // One unsuitable method refuses the whole object; the record has not reached the table yet and
  // is simply dropped.
  for (const reflect::Method& m : svc->typ->Methods()) {
    auto mt = prepareEndpoint(m);
    if (!mt.ok()) return mt.error();
    svc->method.emplace(std::string(m.Name()), *mt);
  }
  if (svc->method.empty()) {
    return Errorf("rpc Register: type {} has no exported methods of suitable type", svc->name);
  }
  // std::move is only a cast, so svc->name can still be read here; the string lives in the record,
  // which the map then holds.
  serviceMap_.emplace(svc->name, std::move(svc));
  return {};
}

// Returns null for an unknown name.
std::shared_ptr<const RpcService> RServer::Find(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = serviceMap_.find(name);
  return it == serviceMap_.end() ? nullptr : it->second;
}

// The result is a snapshot: services registered later do not appear in it.
std::vector<std::shared_ptr<const RpcService>> RServer::Services() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<const RpcService>> out;
  out.reserve(serviceMap_.size());
  for (const auto& [name, svc] : serviceMap_) out.push_back(svc);
  return out;
}

}  // namespace orvex::grpcserver
