// The two modes of the graceful-shutdown harness and the test service implementation.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "framework/base/context.h"
#include "testservice.grpc.pb.h"

namespace harness {

inline constexpr char kAddress[] = "localhost:1234";

// The generated base answers Unimplemented with an empty message; this base gives the text
// implementations are expected to answer with.
class UnimplementedTestServiceServer : public handler::TestService::Service {
 public:
  ::grpc::Status DoWork(::grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                        handler::WorkResponse* resp) override;
};

// The harness's implementation: four seconds of work, not cut short by cancellation.
class serv final : public UnimplementedTestServiceServer {
 public:
  ::grpc::Status DoWork(::grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                        handler::WorkResponse* resp) override;
};

// Writes one line to standard output; lines from concurrent callers never interleave.
void Println(const std::string& line);

// Renders a status as "rpc error: code = Unimplemented desc = ...".
std::string StatusText(const ::grpc::Status& s);

void TestServer();
void startServer(const orvex::Context& ctx);
void TestClient();

}  // namespace harness
