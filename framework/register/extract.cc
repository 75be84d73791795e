/*
 * Turns type descriptions into the names an endpoint advertises. ExtractEndpoint chooses request
 * and response by parameter count, ExtractSubValue chooses a subscriber's last parameter, and both
 * leave the naming to ExtractValue. An empty name from there means the type is not usable, and
 * ExtractEndpoint then returns nullptr.
 */
#include "framework/register/extract.h"

namespace orvex::registry {

std::string ExtractValue(const reflect::Type* t, int depth) {
  if (depth == 3 || t == nullptr) return {};
  // Following the pointer first makes the checks below judge the pointee: Request* gives
  // "Request", while Request** leaves a pointer without a usable name.
  if (t->Kind() == reflect::Kind::kPointer) t = t->Elem();
  if (t == nullptr) return {};
  if (t->Kind() == reflect::Kind::kSlice || t->Kind() == reflect::Kind::kMap) return {};
  std::string_view name = t->Name();
  if (name.empty()) return {};
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (first >= 'a' && first <= 'z') return {};
  return std::string(name);
}

std::shared_ptr<Endpoint> ExtractEndpoint(const reflect::Method& m) {
  if (!m.IsExported()) return nullptr;
  const reflect::Type* ft = m.Type();
  const reflect::Type* req = nullptr;
  const reflect::Type* rsp = nullptr;
  if (ft->NumIn() == 3) {
    req = ft->In(1);
    rsp = ft->In(2);
  } else if (ft->NumIn() == 4) {
    req = ft->In(2);
    rsp = ft->In(3);
  } else {
    return nullptr;
  }
  // Judged on the type as declared, before ExtractValue follows a pointer. The flag alone does not
  // make an endpoint: the name check below still applies.
  const bool stream =
      rsp->Kind() == reflect::Kind::kFunc || rsp->Kind() == reflect::Kind::kInterface;
  std::string req_name = ExtractValue(req);
  std::string rsp_name = ExtractValue(rsp);
  if (req_name.empty() || rsp_name.empty()) return nullptr;
  auto ep = std::make_shared<Endpoint>();
  ep->Name = std::string(m.Name());
  ep->Request = std::move(req_name);
  ep->Response = std::move(rsp_name);
  ep->Metadata = metadata::New();
  if (stream) ep->Metadata.Set("stream", "true");
  return ep;
}

std::string ExtractSubValue(const reflect::Type* ft) {
  if (ft == nullptr) return {};
  const size_t n = ft->NumIn();
  if (n < 1 || n > 3) return {};
  return ExtractValue(ft->In(n - 1));
}

}  // namespace orvex::registry
