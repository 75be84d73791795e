#include "test_server/graceful_shutdown/harness.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {
namespace {

using namespace std::chrono_literals;
namespace gx = ::grpc::experimental;

// What one call did on the server: when its request arrived, and the status its handler answered
// with, seen as it leaves for the caller (also when the caller is gone).
struct CallRecord {
  std::promise<void> started;
  std::promise<::grpc::Status> answered;
};

class Recorder final : public gx::Interceptor {
 public:
  explicit Recorder(CallRecord* r) : r_(r) {}
  void Intercept(gx::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_MESSAGE)) {
      r_->started.set_value();
    }
    if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_STATUS)) {
      r_->answered.set_value(m->GetSendStatus());
    }
    m->Proceed();
  }

 private:
  CallRecord* r_;
};

class RecorderFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit RecorderFactory(CallRecord* r) : r_(r) {}
  // The library takes ownership of what this returns.
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo*) override { return new Recorder(r_); }

 private:
  CallRecord* r_;
};

// A server of `serv` on 127.0.0.1:0 whose one call is recorded in `record`.
struct TestServer {
  TestServer(std::chrono::nanoseconds work, CallRecord* record) : impl(work) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&impl);
    std::vector<std::unique_ptr<gx::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<RecorderFactory>(record));
    b.experimental().SetInterceptorCreators(std::move(factories));
    server = b.BuildAndStart();
  }
  ~TestServer() { server->Shutdown(); }

  serv impl;
  int port = 0;
  std::unique_ptr<::grpc::Server> server;
};

// DoWork answers with its context's own error: a deadline that passed during the work gives
// DEADLINE_EXCEEDED (it used to give CANCELLED for every ended context), a cancelled call
// CANCELLED, a call that is still wanted "Work done".
TEST(DoWork, AnswersWithTheContextsOwnError) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds work;
    std::optional<std::chrono::milliseconds> deadline;  // from the call's start
    bool cancel;                                         // once the request has arrived
    ::grpc::StatusCode want;
    std::string want_message;
  } cases[] = {
      // The work outlasts the deadline by far, so the deadline has passed when DoWork looks. The
      // deadline leaves the handler room to start on a loaded machine: a call whose deadline
      // passes first never reaches it.
      {"deadline", 2s, 500ms, false, ::grpc::StatusCode::DEADLINE_EXCEEDED,
       "context deadline exceeded"},
      {"cancel", 1s, std::nullopt, true, ::grpc::StatusCode::CANCELLED, "context canceled"},
      {"completes", 10ms, 60s, false, ::grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRecord record;
    std::future<void> started = record.started.get_future();
    std::future<::grpc::Status> answered = record.answered.get_future();
    TestServer server(c.work, &record);
    ASSERT_NE(server.server, nullptr);
    auto stub = handler::TestService::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server.port), ::grpc::InsecureChannelCredentials()));

    ::grpc::ClientContext call;
    if (c.deadline) call.set_deadline(std::chrono::system_clock::now() + *c.deadline);
    handler::WorkResponse resp;
    std::future<::grpc::Status> got = std::async(std::launch::async, [&] {
      return stub->DoWork(&call, google::protobuf::Empty(), &resp);
    });
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    if (c.cancel) call.TryCancel();
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    const ::grpc::Status st = answered.get();
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    EXPECT_EQ(st.error_message(), c.want_message);
    EXPECT_EQ(got.get().error_code(), c.want);
    if (c.want == ::grpc::StatusCode::OK) {
      EXPECT_EQ(resp.message(), "Work done");
    }
  }
}

}  // namespace
}  // namespace harness
