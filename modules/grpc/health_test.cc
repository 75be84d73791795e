// Health checking over real gRPC calls on 127.0.0.1: the statuses through a server's run and
// its stop, unknown services, and watchers that do not hold the stop.
#include "modules/grpc/health.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/internal/health_service.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "framework/sync/sync.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/server.h"
#include "testservice.grpc.pb.h"

namespace htest {

// A handler object whose Hold waits until the test releases it (a call that holds a stop).
class Holder {
 public:
  orvex::Error Hold(const orvex::Context&, const google::protobuf::StringValue&, google::protobuf::StringValue* rsp) {
    started.count_down();
    release.wait();
    rsp->set_value("held");
    return {};
  }
  std::latch started{1};
  std::shared_future<void> release;
};

}  // namespace htest

template <>
struct orvex::reflect::Describe<htest::Holder> {
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hold", &htest::Holder::Hold));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using Status = HealthService::Status;

constexpr const char* kCheck = "/grpc.health.v1.Health/Check";
constexpr const char* kWatch = "/grpc.health.v1.Health/Watch";

class Direct final : public handler::TestService::Service {};

std::string Request(const std::string& service) {
  std::string out;
  if (!service.empty()) out = std::string{'\x0a', static_cast<char>(service.size())} + service;
  return out;
}

::grpc::ByteBuffer Buffer(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The status of a HealthCheckResponse; -1 when the bytes are not one.
int StatusIn(const ::grpc::ByteBuffer& buf) {
  std::vector<::grpc::Slice> slices;
  std::string body;
  if (!buf.Dump(&slices).ok()) return -1;
  for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (body.empty()) return 0;
  if (body.size() != 2 || body[0] != '\x08') return -1;
  return body[1];
}

struct Server {
  explicit Server(std::vector<server::Option> opts) {
    opts.insert(opts.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(opts);
    EXPECT_FALSE(srv->Init());
    holder->release = release.get_future().share();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(holder))));
    EXPECT_FALSE(srv->GRPCServer()->RegisterService(std::make_shared<Direct>()));
    EXPECT_FALSE(srv->Start());
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel = ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
    stub = std::make_unique<::grpc::GenericStub>(channel);
  }
  ~Server() {
    release.set_value();
    EXPECT_FALSE(srv->Stop());
  }

  // Check's status code and, when OK, the status it answered.
  std::pair<::grpc::StatusCode, int> Check(const std::string& request_bytes) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ::grpc::ByteBuffer in = Buffer(request_bytes), out;
    std::promise<::grpc::Status> done;
    stub->UnaryCall(&ctx, kCheck, ::grpc::StubOptions(), &in, &out, [&](::grpc::Status st) { done.set_value(st); });
    const ::grpc::Status st = done.get_future().get();
    return {st.error_code(), st.ok() ? StatusIn(out) : -1};
  }

  std::shared_ptr<grpcserver::Server> srv;
  std::shared_ptr<htest::Holder> holder = std::make_shared<htest::Holder>();
  std::promise<void> release;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
};

// One Watch stream, read message by message.
class Watch {
 public:
  // Watches `service`; with `raw`, sends `service` as the request's bytes.
  Watch(::grpc::GenericStub& stub, const std::string& service, bool raw = false) {
    ctx_.set_deadline(std::chrono::system_clock::now() + 60s);
    call_ = stub.PrepareCall(&ctx_, kWatch, &cq_);
    call_->StartCall(Tag(1));
    Wait();
    ::grpc::ByteBuffer req = Buffer(raw ? service : Request(service));
    call_->Write(req, ::grpc::WriteOptions().set_last_message(), Tag(2));
    Wait();
  }
  ~Watch() {
    ctx_.TryCancel();
    if (!finished_) Finish();
  }
  // The next status sent; -1 once the stream has ended.
  int Next() {
    ::grpc::ByteBuffer out;
    call_->Read(&out, Tag(3));
    return Wait() ? StatusIn(out) : -1;
  }
  ::grpc::Status Finish() {
    ::grpc::Status st;
    call_->Finish(&st, Tag(4));
    Wait();
    finished_ = true;
    return st;
  }

 private:
  static void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  bool Wait() {
    void* tag;
    bool ok = false;
    cq_.Next(&tag, &ok);
    return ok;
  }
  ::grpc::ClientContext ctx_;
  ::grpc::CompletionQueue cq_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
};

constexpr int kServing = static_cast<int>(Status::kServing);
constexpr int kNotServing = static_cast<int>(Status::kNotServing);
constexpr int kServiceUnknown = static_cast<int>(Status::kServiceUnknown);

TEST(Health, CheckAnswersForTheServerAndEachServedService) {
  Server s({Health()});
  struct Case {
    std::string request;
    ::grpc::StatusCode code;
    int status;
  };
  const Case cases[] = {
      {Request(""), ::grpc::StatusCode::OK, kServing},
      {Request("handler.TestService"), ::grpc::StatusCode::OK, kServing},    // registered directly
      {Request("google.protobuf.Holder"), ::grpc::StatusCode::OK, kServing},  // a handler object
      {Request("grpc.health.v1.Health"), ::grpc::StatusCode::OK, kServing},
      {Request("Holder"), ::grpc::StatusCode::NOT_FOUND, -1},  // services go by their full names
      {Request("nope.Nope"), ::grpc::StatusCode::NOT_FOUND, -1},
      {Request("") + "\x10\x05", ::grpc::StatusCode::OK, kServing},  // an unknown field is skipped
      {"\x0a\x05" "ab", ::grpc::StatusCode::INVALID_ARGUMENT, -1},  // cut short
      {"\xff", ::grpc::StatusCode::INVALID_ARGUMENT, -1},            // not even a tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(s.Check(c.request), std::make_pair(c.code, c.status));
  }
}

// The threads of this process, by name.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Health and reflection are answered on the generic route's queue: they give the library server
// no callback queue, whose polling threads ("nexting_thread", started with the server) would
// cost every call of the server. Each test runs in a process of its own, and this one makes no
// call (the library's callback client starts the same threads).
TEST(Health, HealthAndReflectionAddNoCallbackQueue) {
  Server s({Health(), Reflection()});
  const std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "nexting_thread"), 0);
}

TEST(Health, OffUnlessAsked) {
  for (bool take_back : {false, true}) {
    std::vector<server::Option> opts;
    if (take_back) opts = {Health(), Health(false)};
    Server s(opts);
    EXPECT_EQ(s.Check(Request("")).first, ::grpc::StatusCode::UNIMPLEMENTED) << take_back;
  }
}

// A stop held by a call in flight: health turns NOT_SERVING at its start, while the call still
// runs, and the watchers' streams end with the stop instead of holding it.
TEST(Health, NotServingAsSoonAsTheStopBeginsAndWatchersDoNotHoldIt) {
  Server s({Health(), server::Wait(), [](server::Options& o) { o.GracefulTimeout = std::chrono::hours(1); }});
  Watch whole(*s.stub, ""), unknown(*s.stub, "nope.Nope");
  EXPECT_EQ(whole.Next(), kServing);
  EXPECT_EQ(unknown.Next(), kServiceUnknown);

  // The call, counted in the wait group, holds the stop before its drain.
  ::grpc::ClientContext call_ctx;
  ::grpc::ByteBuffer in = Buffer(""), out;
  std::promise<::grpc::Status> call_done;
  s.stub->UnaryCall(&call_ctx, "/google.protobuf.Holder/Hold", ::grpc::StubOptions(), &in, &out,
                    [&](::grpc::Status st) { call_done.set_value(st); });
  s.holder->started.wait();
  auto stopped = std::async(std::launch::async, [&] { return s.srv->Stop(); });

  EXPECT_EQ(whole.Next(), kNotServing);
  EXPECT_EQ(s.Check(Request("")), std::make_pair(::grpc::StatusCode::OK, kNotServing));
  EXPECT_EQ(s.Check(Request("handler.TestService")), std::make_pair(::grpc::StatusCode::OK, kNotServing));
  Watch late(*s.stub, "");
  EXPECT_EQ(late.Next(), kNotServing);

  s.release.set_value();
  EXPECT_TRUE(call_done.get_future().get().ok());
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "a watcher holds the stop";
  EXPECT_FALSE(stopped.get());
  for (Watch* w : {&whole, &unknown, &late}) {
    EXPECT_EQ(w->Next(), -1);
    EXPECT_EQ(w->Finish().error_code(), ::grpc::StatusCode::UNAVAILABLE);
  }
  s.release = std::promise<void>();  // the destructor's release
}

// Watchers whose callers go away, and refused ones, end their calls on the server: the service
// goes on answering, and the stop (which waits for the service's calls before it tears the
// server down) is not held by any of them.
TEST(Health, WatchersThatGoAwayOrAreRefusedEndTheirCalls) {
  Server s({Health(), server::Wait(), [](server::Options& o) { o.GracefulTimeout = std::chrono::hours(1); }});
  std::vector<std::unique_ptr<Watch>> watches;
  for (int i = 0; i < 8; ++i) {
    watches.push_back(std::make_unique<Watch>(*s.stub, i % 2 == 0 ? "" : "nope.Nope"));
    EXPECT_EQ(watches.back()->Next(), i % 2 == 0 ? kServing : kServiceUnknown);
  }
  watches.resize(3);  // the others' callers cancel
  for (const std::string& bad : {std::string("\xff"), std::string("\x0a\x05" "ab")}) {
    Watch refused(*s.stub, bad, /*raw=*/true);
    EXPECT_EQ(refused.Next(), -1);
    EXPECT_EQ(refused.Finish().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(s.Check(Request("")), std::make_pair(::grpc::StatusCode::OK, kServing));
  Watch later(*s.stub, "");
  EXPECT_EQ(later.Next(), kServing);

  s.release.set_value();
  auto stopped = std::async(std::launch::async, [&] { return s.srv->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "a health call holds the stop";
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(later.Next(), kNotServing);
  s.release = std::promise<void>();  // the destructor's release
}

// Each run has its own statuses: after a stop, Init and Start serve again.
TEST(Health, ServingAgainAfterARestart) {
  Server s({Health()});
  EXPECT_FALSE(s.srv->Stop());
  ASSERT_FALSE(s.srv->Init());
  ASSERT_FALSE(s.srv->Start());
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  s.channel = ::grpc::CreateCustomChannel(s.srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
  s.stub = std::make_unique<::grpc::GenericStub>(s.channel);
  EXPECT_EQ(s.Check(Request("")), std::make_pair(::grpc::StatusCode::OK, kServing));
  EXPECT_EQ(s.Check(Request("google.protobuf.Holder")), std::make_pair(::grpc::StatusCode::OK, kServing));
}

}  // namespace
}  // namespace orvex::grpcserver
