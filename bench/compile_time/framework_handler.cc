// The greeter's handler object written against the framework's contract headers, as an
// application writes it: one of the two files that bench/compile_time.sh compiles (the other is
// raw_handler.cc, the same methods on the generated gRPC service).
#include <fmt/format.h>

#include <memory>
#include <string>

#include "examples/greeter/greeter.pb.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/errors/errors.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"

namespace greeter {

class Greeter {
 public:
  orvex::Error Hello(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp);
  orvex::Error Fail(const orvex::Context& ctx, const FailRequest& req, HelloReply* rsp);
  orvex::Error Watch(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> stream);
};

}  // namespace greeter

template <>
struct orvex::reflect::Describe<greeter::Greeter> {
  static constexpr std::string_view kName = "Greeter";
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Fail", &greeter::Greeter::Fail),
                       reflect::Entry("Hello", &greeter::Greeter::Hello),
                       reflect::Entry("Watch", &greeter::Greeter::Watch));
};

namespace greeter {

orvex::Error Greeter::Hello(const orvex::Context&, const HelloRequest& req, HelloReply* rsp) {
  rsp->set_message("Hello " + req.name());
  return {};
}

orvex::Error Greeter::Fail(const orvex::Context&, const FailRequest& req, HelloReply*) {
  return orvex::errors::New("greeter", req.detail(), req.code());
}

orvex::Error Greeter::Watch(const orvex::Context&, std::shared_ptr<orvex::server::Stream> stream) {
  HelloRequest req;
  if (orvex::Error err = stream->Recv(req)) return err;
  for (int i = 1; i <= 3; ++i) {
    HelloReply rsp;
    rsp.set_message(fmt::format("Hello {} {}", req.name(), i));
    if (orvex::Error err = stream->Send(rsp)) return err;
  }
  return {};
}

}  // namespace greeter
