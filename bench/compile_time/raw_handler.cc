// The greeter's methods on the generated synchronous gRPC service: the baseline of
// bench/compile_time.sh (see framework_handler.cc for the same methods on the framework).
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "examples/greeter/greeter.grpc.pb.h"

namespace greeter {

class RawGreeter final : public Greeter::Service {
 public:
  grpc::Status Hello(grpc::ServerContext*, const HelloRequest* req, HelloReply* rsp) override {
    rsp->set_message("Hello " + req->name());
    return grpc::Status::OK;
  }
  grpc::Status Fail(grpc::ServerContext*, const FailRequest* req, HelloReply*) override {
    return grpc::Status(static_cast<grpc::StatusCode>(req->code()), req->detail());
  }
  grpc::Status Watch(grpc::ServerContext*, const HelloRequest* req,
                     grpc::ServerWriter<HelloReply>* writer) override {
    for (int i = 1; i <= 3; ++i) {
      HelloReply rsp;
      rsp.set_message(fmt::format("Hello {} {}", req->name(), i));
      if (!writer->Write(rsp)) return grpc::Status(grpc::StatusCode::CANCELLED, "stream closed");
    }
    return grpc::Status::OK;
  }
};

std::unique_ptr<grpc::Service> NewRawGreeter() { return std::make_unique<RawGreeter>(); }

}  // namespace greeter
