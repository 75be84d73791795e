// Handler objects for the compile-time shape checks: ORVEX_SHAPE_CASE 0 must compile, every other
// case must fail with the diagnostic its test expects (framework/util/reflect/CMakeLists.txt).
#include <memory>

#include "framework/util/reflect/reflect.h"

namespace grpc {
// A declaration is enough because the handler below takes only a pointer to it, so no gRPC header
// is needed.
class ServerContext;
}  // namespace grpc

namespace shapes {

using orvex::Context;
using orvex::Error;
using StreamPtr = std::shared_ptr<orvex::server::Stream>;

struct Request {};
struct Reply {};
class OwnStream;  // not the server's stream interface

#if ORVEX_SHAPE_CASE == 0
// Every accepted form.
struct Handler {
  Error Unary(const Context&, const Request&, Reply*) { return {}; }
  Error ByValue(Context, Request, Reply*) const { return {}; }
  Error ByPointer(const Context&, const Request*, Reply*) noexcept { return {}; }
  Error Stream(const Context&, StreamPtr) { return {}; }
  Error StreamRef(Context, const StreamPtr&) const { return {}; }
};
// E is defined further down. That works because a macro body is expanded where SHAPE_ENTRIES is
// used, inside Describe.
#define SHAPE_ENTRIES                                                        \
  E("Unary", Unary), E("ByValue", ByValue), E("ByPointer", ByPointer),       \
      E("Stream", Stream), E("StreamRef", StreamRef)
#elif ORVEX_SHAPE_CASE == 1 || ORVEX_SHAPE_CASE == 9
struct Handler {
  // Cases 1 and 9 share this handler, whose fault is the context parameter. They differ in how
  // Describe builds kMethods.
  Error Hello(::grpc::ServerContext*, const Request&, Reply*) { return {}; }
};
#define SHAPE_ENTRIES E("Hello", Hello)
#elif ORVEX_SHAPE_CASE == 2
struct Handler {
  // With the reply passed by value the handler would fill a copy that its caller never sees.
  Error Hello(const Context&, const Request&, Reply) { return {}; }
};
#define SHAPE_ENTRIES E("Hello", Hello)
#elif ORVEX_SHAPE_CASE == 3
struct Handler {
  // A const reply leaves the handler nowhere to write its answer.
  Error Hello(const Context&, const Request&, const Reply*) { return {}; }
};
#define SHAPE_ENTRIES E("Hello", Hello)
#elif ORVEX_SHAPE_CASE == 4
struct Handler {
  // The smart pointer is right, as in case 0's Stream, but the class it points to is not.
  Error Watch(const Context&, std::shared_ptr<OwnStream>) { return {}; }
};
#define SHAPE_ENTRIES E("Watch", Watch)
#elif ORVEX_SHAPE_CASE == 5
struct Handler {
  Error Hello(const Context&, const Request&, Reply*) { return {}; }
  // Hello is well formed, so this case shows that one bad entry is enough to reject the whole
  // list.
  Error Close() { return {}; }
};
#define SHAPE_ENTRIES E("Hello", Hello), E("Close", Close)
#elif ORVEX_SHAPE_CASE == 6
struct Handler {
  // The parameters are an accepted set; only the return type is wrong.
  bool Hello(const Context&, const Request&, Reply*) { return true; }
};
#define SHAPE_ENTRIES E("Hello", Hello)
#elif ORVEX_SHAPE_CASE == 7
struct Handler {
  // Case 0 takes the request by reference, value or raw pointer; a shared_ptr is none of these.
  Error Hello(const Context&, std::shared_ptr<Request>, Reply*) { return {}; }
};
#define SHAPE_ENTRIES E("Hello", Hello)
#endif

}  // namespace shapes

#define E(NAME, M) orvex::reflect::Entry(NAME, &shapes::Handler::M)

#if ORVEX_SHAPE_CASE == 8
// A class that describes nothing.
namespace shapes {
// No Describe specialization follows in this case, so the CheckHandler call in main is what meets
// the undescribed type.
struct Handler {};
}  // namespace shapes
#elif ORVEX_SHAPE_CASE == 9
// Plain Methods compiles; CheckHandler (what the one-call Serve runs) finds the fault.
template <>
struct orvex::reflect::Describe<shapes::Handler> {
  static constexpr auto kMethods = orvex::reflect::Methods(SHAPE_ENTRIES);
};
#else
template <>
struct orvex::reflect::Describe<shapes::Handler> {
  static constexpr auto kMethods = orvex::reflect::HandlerMethods(SHAPE_ENTRIES);
};
#endif

#if ORVEX_SHAPE_CASE == 0
static_assert(orvex::reflect::IsHandler<shapes::Handler>());
#endif

int main() {
  orvex::reflect::CheckHandler<shapes::Handler>();
  return 0;
}
