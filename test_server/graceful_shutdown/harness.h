// The two modes of the graceful-shutdown harness and the test service implementation.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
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

// The harness's implementation: four seconds of work, not cut short by cancellation. A call
// whose context ended by then answers with that context's own error (ContextStatus).
class serv final : public UnimplementedTestServiceServer {
 public:
  // `work` is how long each call works; tests shorten it.
  explicit serv(std::chrono::nanoseconds work = std::chrono::seconds(4)) : work_(work) {}
  ::grpc::Status DoWork(::grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                        handler::WorkResponse* resp) override;

 private:
  const std::chrono::nanoseconds work_;
};

// The error of a call's context, looked at once: orvex::DeadlineExceeded() once its deadline has
// passed, else orvex::Canceled() once the call was cancelled, else no error. (The call cannot
// tell which came first when both happened; the deadline is reported then.)
orvex::Error CallContextErr(const ::grpc::ServerContext& ctx);

// The status a call answers with when its context ended with `err`, as the gRPC library makes it
// of a context error: DEADLINE_EXCEEDED "context deadline exceeded" for a deadline, CANCELLED
// "context canceled" otherwise.
::grpc::Status ContextStatus(const orvex::Error& err);

// Writes one line to standard output; lines from concurrent callers never interleave.
void Println(const std::string& line);

// Renders a status as "rpc error: code = Unimplemented desc = ...".
std::string StatusText(const ::grpc::Status& s);

void TestServer();
void startServer(const orvex::Context& ctx);
void TestClient();

}  // namespace harness
