// Your first service: hello.Greeter served by a plain C++ class.
#include <memory>
#include <string>

#include "framework/voduz/service/serve.h"
#include "hello.pb.h"

// Any class name: kName below names the service (so it need not clash with generated code).
class GreeterHandler {
 public:
  orvex::Error SayHello(const orvex::Context&, const hello::HelloRequest& req,
                        hello::HelloReply* rsp) {
    rsp->set_message("Hello " + req.name());
    return {};
  }
};

// The service name (hello.Greeter: the package comes from the request type) and its methods.
template <>
struct orvex::reflect::Describe<GreeterHandler> {
  static constexpr std::string_view kName = "Greeter";
  static constexpr auto kMethods =
      reflect::HandlerMethods(reflect::Entry("SayHello", &GreeterHandler::SayHello));
};

int main(int argc, char** argv) {
  orvex::voduz::ServerConfig config{.Name = "hello", .Addr = argc > 1 ? argv[1] : "127.0.0.1:50051"};
  return orvex::voduz::Serve(config, std::make_shared<GreeterHandler>());
}
