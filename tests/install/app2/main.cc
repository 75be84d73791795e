// hello.Greeter served by a plain C++ class described by the description generated from
// hello.proto: the methods are listed once, in the .proto.
#include <memory>
#include <string>

#include "framework/voduz/service/serve.h"
#include "hello.orvex.h"

class GreeterHandler {
 public:
  orvex::Error SayHello(const orvex::Context&, const hello::HelloRequest& req,
                        hello::HelloReply* rsp) const {
    rsp->set_message("Hello " + req.name());
    return {};
  }
  // Reads the one request and sends "Hello NAME 1" and "Hello NAME 2".
  orvex::Error SayHellos(const orvex::Context&,
                         std::shared_ptr<orvex::server::Stream> stream) const {
    hello::HelloRequest req;
    if (orvex::Error err = stream->Recv(req)) return err;
    for (int i = 1; i <= 2; ++i) {
      hello::HelloReply rsp;
      rsp.set_message("Hello " + req.name() + " " + std::to_string(i));
      if (orvex::Error err = stream->Send(rsp)) return err;
    }
    return {};
  }
};

// The service name "Greeter" and every rpc of hello.Greeter, from hello.proto.
template <>
struct orvex::reflect::Describe<GreeterHandler> : hello::GreeterDescription<GreeterHandler> {};

int main(int argc, char** argv) {
  orvex::voduz::ServerConfig config{.Name = "hello2", .Addr = argc > 1 ? argv[1] : "127.0.0.1:50051"};
  return orvex::voduz::Serve(config, std::make_shared<GreeterHandler>());
}
