// A handler object described with plain reflect::Methods whose method takes the library's
// context: handing it to Serve must fail to compile (framework/voduz/service/CMakeLists.txt).
#include <memory>

#include "framework/voduz/service/serve.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

struct Request {};
struct Reply {};
struct Handler {
  orvex::Error Hello(::grpc::ServerContext*, const Request&, Reply*) { return {}; }
};
template <>
struct orvex::reflect::Describe<Handler> {
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &Handler::Hello));
};

int main() { return orvex::voduz::Serve({.Addr = "127.0.0.1:0"}, std::make_shared<Handler>()); }
