#include "modules/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "framework/register/register_testing.h"
#include "framework/sync/sync.h"
#include "modules/grpc/internal/dispatch.h"
#include "testservice.grpc.pb.h"

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// DoWork sleeps for `work` (or, when given `release`, waits until the test releases it) and
// ignores cancellation, like the harness's service.
class SlowService final : public handler::TestService::Service {
 public:
  explicit SlowService(std::chrono::milliseconds work) : work_(work) {}
  explicit SlowService(std::shared_future<void> release) : release_(std::move(release)) {}
  ::grpc::Status DoWork(::grpc::ServerContext*, const google::protobuf::Empty*,
                        handler::WorkResponse* resp) override {
    ++started;
    if (release_.valid()) {
      release_.wait();
    } else {
      std::this_thread::sleep_for(work_);
    }
    resp->set_message("Work done");
    ++finished;
    return ::grpc::Status::OK;
  }
  std::atomic<int> started{0};
  std::atomic<int> finished{0};

 private:
  std::chrono::milliseconds work_{0};
  std::shared_future<void> release_;
};

struct Started {
  std::shared_ptr<Server> server;
  std::shared_ptr<SlowService> service;
  std::string addr;
};

Started StartWith(std::shared_ptr<SlowService> svc, std::vector<server::Option> opts = {}) {
  opts.insert(opts.begin(), server::Address("127.0.0.1:0"));
  auto srv = grpcserver::NewServer(opts);
  EXPECT_FALSE(srv->Init());
  EXPECT_FALSE(srv->GRPCServer()->RegisterService(svc));
  EXPECT_FALSE(srv->Start());
  return {srv, svc, srv->Options().Address};
}

Started StartWith(std::chrono::milliseconds work, std::vector<server::Option> opts = {}) {
  return StartWith(std::make_shared<SlowService>(work), std::move(opts));
}

std::shared_ptr<::grpc::Channel> Channel(const std::string& addr) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection of its own: channels in one process otherwise share connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<handler::TestService::Stub> Stub(const std::string& addr) {
  return handler::TestService::NewStub(Channel(addr));
}

::grpc::Status CallDoWork(const std::string& addr, std::string* reply = nullptr) {
  auto stub = Stub(addr);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  google::protobuf::Empty req;
  handler::WorkResponse resp;
  auto st = stub->DoWork(&ctx, req, &resp);
  if (reply) *reply = resp.message();
  return st;
}

void WaitUntil(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + 20s;
  while (!cond()) {
    ASSERT_LT(Clock::now(), deadline) << "condition not reached";
    std::this_thread::sleep_for(5ms);
  }
}

TEST(GrpcServer, StopBeforeStartAndDoubleStart) {
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0")});
  EXPECT_EQ(srv->String(), "grpc");
  EXPECT_FALSE(srv->Stop());  // never started: returns at once
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Start());
  const std::string addr = srv->Options().Address;
  EXPECT_NE(addr, "127.0.0.1:0") << "the chosen port replaces port 0";
  EXPECT_EQ(srv->Options().Advertise, addr);
  EXPECT_FALSE(srv->Start()) << "a second Start while started does nothing";
  EXPECT_EQ(srv->Options().Address, addr);
  EXPECT_FALSE(srv->Stop());
  EXPECT_FALSE(srv->Stop());
}

TEST(GrpcServer, PresetAdvertiseStaysAndTakenPortFails) {
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0")});
  ASSERT_FALSE(srv->Init({[](server::Options& o) { o.Advertise = "10.0.0.5:8080"; }}));
  ASSERT_FALSE(srv->Start());
  EXPECT_EQ(srv->Options().Advertise, "10.0.0.5:8080");
  auto other = grpcserver::NewServer({server::Address(srv->Options().Address)});
  ASSERT_FALSE(other->Init());
  Error err = other->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("listen tcp"), std::string::npos) << err.Text();
  EXPECT_FALSE(srv->Stop());
}

TEST(GrpcServer, CallInFlightCompletesDuringGracefulStop) {
  auto s = StartWith(1500ms);
  auto call = std::async(std::launch::async, [&] {
    std::string reply;
    auto st = CallDoWork(s.addr, &reply);
    return std::make_pair(st.error_code(), reply);
  });
  WaitUntil([&] { return s.service->started == 1; });
  EXPECT_FALSE(s.server->Stop());
  auto [code, reply] = call.get();
  EXPECT_EQ(code, ::grpc::StatusCode::OK);
  EXPECT_EQ(reply, "Work done");
  EXPECT_EQ(s.service->finished, 1) << "Stop returned before the call it waited for finished";
}

TEST(GrpcServer, CallPastGracefulTimeoutIsCancelledAndStopReturns) {
  // The handler ignores cancellation and outlives the timeout: Stop must not wait for it.
  auto s = StartWith(4000ms, {[](server::Options& o) { o.GracefulTimeout = 500ms; }});
  auto call = std::async(std::launch::async, [&] { return CallDoWork(s.addr).error_code(); });
  WaitUntil([&] { return s.service->started == 1; });
  const auto began = Clock::now();
  EXPECT_FALSE(s.server->Stop());
  const auto took = Clock::now() - began;
  EXPECT_EQ(s.service->finished, 0) << "Stop waited for a handler past the graceful timeout";
  EXPECT_GE(took, 450ms);
  auto code = call.get();
  EXPECT_NE(code, ::grpc::StatusCode::OK);
}

TEST(GrpcServer, ConcurrentStopsAllReturn) {
  auto s = StartWith(800ms);
  auto call = std::async(std::launch::async, [&] { return CallDoWork(s.addr).error_code(); });
  WaitUntil([&] { return s.service->started == 1; });
  std::vector<std::future<Error>> stops;
  for (int i = 0; i < 4; ++i) {
    stops.push_back(std::async(std::launch::async, [&] { return s.server->Stop(); }));
  }
  for (auto& f : stops) EXPECT_FALSE(f.get());
  EXPECT_EQ(call.get(), ::grpc::StatusCode::OK);
  EXPECT_EQ(s.service->finished, 1);
}

// A listener the test hands the server, which tells the test when the server closes it.
class WatchedListener final : public net::Listener {
 public:
  WatchedListener() : inner_(net::Listen("127.0.0.1:0").value()) {}
  Result<net::Conn> Accept() override { return inner_->Accept(); }
  void Close() override {
    inner_->Close();
    std::call_once(once_, [this] { closed_.set_value(); });
  }
  std::string Addr() const override { return inner_->Addr(); }
  void WaitClosed() const { closed_future_.wait(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  std::once_flag once_;
  std::promise<void> closed_;
  std::shared_future<void> closed_future_ = closed_.get_future().share();
};

TEST(GrpcServer, NewConnectionAfterStopBeganIsRefused) {
  // The call in flight is held until the test has made its late call, so the stop is still in
  // its graceful phase then, however slowly the machine runs.
  std::promise<void> release;
  auto svc = std::make_shared<SlowService>(release.get_future().share());
  auto listener = std::make_shared<WatchedListener>();
  auto s = StartWith(svc, {[listener](server::Options& o) {
                             o.Listener = listener;
                             o.GracefulTimeout = 60s;
                           }});
  auto call = std::async(std::launch::async, [&] { return CallDoWork(s.addr).error_code(); });
  WaitUntil([&] { return svc->started == 1; });
  auto stop = std::async(std::launch::async, [&] { return s.server->Stop(); });
  // The graceful stop has begun once it closed the listener: a fresh connection is refused.
  listener->WaitClosed();
  EXPECT_EQ(CallDoWork(s.addr).error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(svc->finished, 0);
  release.set_value();
  EXPECT_FALSE(stop.get());
  EXPECT_EQ(call.get(), ::grpc::StatusCode::OK);
}

TEST(GrpcServer, RacingStartsServeOnce) {
  auto reg = std::make_shared<registry::FakeRegister>();
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::RegisterInterval(0s),
                                    [reg](server::Options& o) { o.Register = reg; }});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->GRPCServer()->RegisterService(std::make_shared<SlowService>(0ms)));
  constexpr int kStarts = 8;
  std::latch go(kStarts);
  std::vector<std::future<Error>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return srv->Start();
    }));
  }
  for (auto& f : starts) EXPECT_FALSE(f.get()) << "every Start returns the one success";
  EXPECT_EQ(reg->Count(registry::FakeRegister::Op::kRegister), 1u) << "one Start did the work";
  EXPECT_EQ(CallDoWork(srv->Options().Address).error_code(), ::grpc::StatusCode::OK);
  EXPECT_FALSE(srv->Stop());
  EXPECT_TRUE(srv->Start().Is(ErrInitRequired())) << "a library server serves one run only";
}

TEST(GrpcServer, FailedStartsShareTheErrorAndInitRetries) {
  auto taken = net::Listen("127.0.0.1:0").value();
  auto srv = grpcserver::NewServer({server::Address(taken->Addr())});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->GRPCServer()->RegisterService(std::make_shared<SlowService>(0ms)));
  constexpr int kStarts = 4;
  std::latch go(kStarts);
  std::vector<std::future<Error>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return srv->Start();
    }));
  }
  std::vector<Error> got;
  for (auto& f : starts) got.push_back(f.get());
  // The Starts that overlapped the failing one return its very error; one that came after it
  // had ended finds the library server used up.
  Error failure;
  for (const Error& e : got) {
    ASSERT_TRUE(e);
    if (e.Is(ErrInitRequired())) continue;
    EXPECT_NE(e.Text().find("listen tcp"), std::string::npos) << e.Text();
    if (!failure) failure = e;
    EXPECT_EQ(e, failure) << "two Starts failed on their own";
  }
  EXPECT_TRUE(failure) << "no Start reported the taken port";
  EXPECT_TRUE(srv->Start().Is(ErrInitRequired()));

  ASSERT_FALSE(srv->Init({server::Address("127.0.0.1:0")}));
  auto svc = std::make_shared<SlowService>(0ms);
  ASSERT_FALSE(srv->GRPCServer()->RegisterService(svc));
  ASSERT_FALSE(srv->Start());
  EXPECT_EQ(CallDoWork(srv->Options().Address).error_code(), ::grpc::StatusCode::OK);
  EXPECT_EQ(svc->finished, 1);
  EXPECT_FALSE(srv->Stop());
}

TEST(GrpcServer, DirectRegistrationOnlyBetweenInitAndStart) {
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0")});
  auto fresh = [] { return std::make_shared<SlowService>(0ms); };
  Registrar* before_init = srv->GRPCServer();
  ASSERT_NE(before_init, nullptr);
  EXPECT_EQ(before_init->RegisterService(fresh()).Text(), "grpc server: RegisterService before Init");
  ASSERT_FALSE(srv->Init());
  Registrar* first_init = srv->GRPCServer();
  ASSERT_FALSE(srv->Init());
  Registrar* current = srv->GRPCServer();

  const std::string earlier = "grpc server: RegisterService through the registrar of an earlier Init";
  struct Case {
    const char* name;
    Registrar* registrar;
    std::shared_ptr<::grpc::Service> service;
    std::string error;
  };
  const Case wrong[] = {
      {"kept from before Init", before_init, fresh(), earlier},
      {"kept from before the second Init", first_init, fresh(), earlier},
      {"a null service", current, nullptr, "grpc server: RegisterService of a nil service"},
  };
  for (const Case& c : wrong) EXPECT_EQ(c.registrar->RegisterService(c.service).Text(), c.error) << c.name;

  auto svc = fresh();
  ASSERT_FALSE(current->RegisterService(svc));
  ASSERT_FALSE(srv->Start());
  const std::string after_start =
      "grpc server: RegisterService after Start; Init builds a new library server";
  EXPECT_EQ(current->RegisterService(fresh()).Text(), after_start);
  EXPECT_EQ(CallDoWork(srv->Options().Address).error_code(), ::grpc::StatusCode::OK);
  EXPECT_EQ(svc->finished, 1);
  EXPECT_FALSE(srv->Stop());
  EXPECT_EQ(current->RegisterService(fresh()).Text(), after_start);
}

// A raw TCP connection: the server speaks first (its HTTP/2 settings) once it serves one.
struct RawConn {
  explicit RawConn(const std::string& addr) {
    auto hp = net::SplitHostPort(addr).value();
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
    inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawConn() { ::close(fd); }
  bool ServedWithin(std::chrono::milliseconds d) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 1;
  }
  int fd;
};

TEST(GrpcServer, MaxConnServesOneConnectionAtATime) {
  auto s = StartWith(10ms, {[](server::Options& o) { o.MaxConn = 1; }});
  auto first = std::make_unique<RawConn>(s.addr);
  ASSERT_TRUE(first->ServedWithin(10s));
  RawConn second(s.addr);  // completes in the kernel's backlog, but is not served
  EXPECT_FALSE(second.ServedWithin(300ms)) << "a second connection was served beyond MaxConn 1";
  first.reset();  // closing the first frees its place
  EXPECT_TRUE(second.ServedWithin(10s));
  EXPECT_FALSE(s.server->Stop());
}

TEST(GrpcServer, UnknownServiceAndMessageLimit) {
  auto s = StartWith(10ms, {MaxMsgSize(1024)});
  auto channel = ::grpc::CreateChannel(s.addr, ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub generic(channel);
  auto call = [&](const std::string& method, size_t bytes) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    std::string body(bytes, 'x');
    ::grpc::Slice slice(body);
    ::grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<::grpc::Status> done;
    generic.UnaryCall(&ctx, method, ::grpc::StubOptions(), &req, &resp,
                      [&](::grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  };
  auto unknown = call("/pkg.Missing/Call", 0);
  EXPECT_EQ(unknown.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.error_message(), "unknown service Missing");
  EXPECT_EQ(call("/handler.TestService/DoWork", 2000).error_code(),
            ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(s.server->Stop());
}

// Compressed requests are refused unless the Compression option enables their algorithm, since
// the library inflates a message in full before it checks its size.
TEST(GrpcServer, CompressedRequestsOnlyWhereEnabled) {
  struct Case {
    std::string name;
    std::vector<server::Option> opts;
    grpc_compression_algorithm sent;
    ::grpc::StatusCode want;
  };
  const std::vector<Case> cases = {
      {"default: none", {}, GRPC_COMPRESS_GZIP, ::grpc::StatusCode::UNIMPLEMENTED},
      {"default: none", {}, GRPC_COMPRESS_DEFLATE, ::grpc::StatusCode::UNIMPLEMENTED},
      {"gzip enabled", {Compression({"gzip"})}, GRPC_COMPRESS_GZIP, ::grpc::StatusCode::OK},
      {"gzip enabled", {Compression({"gzip"})}, GRPC_COMPRESS_DEFLATE, ::grpc::StatusCode::UNIMPLEMENTED},
      {"unknown name ignored", {Compression({"brotli", "deflate"})}, GRPC_COMPRESS_DEFLATE, ::grpc::StatusCode::OK},
      {"identity", {}, GRPC_COMPRESS_NONE, ::grpc::StatusCode::OK},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + " / " + std::to_string(tc.sent));
    auto s = StartWith(0ms, tc.opts);
    ::grpc::GenericStub generic(Channel(s.addr));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ctx.set_compression_algorithm(tc.sent);
    const std::string body(1000, 'x');  // field 15 = 120, again and again: an Empty with unknown fields
    ::grpc::Slice slice(body);
    ::grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<::grpc::Status> done;
    generic.UnaryCall(&ctx, "/handler.TestService/DoWork", ::grpc::StubOptions(), &req, &resp,
                      [&](::grpc::Status st) { done.set_value(st); });
    const ::grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.error_code(), tc.want) << st.error_message();
    EXPECT_FALSE(s.server->Stop());
  }
}

// A self-signed certificate for localhost and 127.0.0.1, made for these tests only.
constexpr char kTestCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUQUlNcL+GddYZHiAtiwLiV5JzdJAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIyMDA1NTExMVoYDzIxMjYxMTI2
MDU1MTExWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQDtHDzKt/YpwcXgcj93ui42hxg0brbRuQFl5k0l0pMTJ3OfJG8AZsI
GLjq3S/fC9sf8BBErcEnI6jHnJzNvsZzo28wbTAdBgNVHQ4EFgQU/IiWQI+4FqS6
Zh/Mbq9KwX/jjaAwHwYDVR0jBBgwFoAU/IiWQI+4FqS6Zh/Mbq9KwX/jjaAwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSAAwRQIgWEARo+OoYusR4G5eiSPNDFRTqCiGap5Hr1+gipeE2gQCIQCG
IXlXqdZnCjo0DfYdf3qOOvwV1rjnboQdBELZXv3Ksg==
-----END CERTIFICATE-----
)";
constexpr char kTestKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZkPjRJuwiWlbjNr3
+SxiF48UJLZFUWCK8HPbx+FX54ahRANCAAQDtHDzKt/YpwcXgcj93ui42hxg0brb
RuQFl5k0l0pMTJ3OfJG8AZsIGLjq3S/fC9sf8BBErcEnI6jHnJzNvsZz
-----END PRIVATE KEY-----
)";

TEST(GrpcServer, TlsListenerServesTlsClientsOnly) {
  auto tls = std::make_shared<net::TLSConfig>();
  tls->cert_chain = kTestCert;
  tls->private_key = kTestKey;
  auto s = StartWith(10ms, {[tls](server::Options& o) { o.TLSConfig = tls; }});
  ::grpc::SslCredentialsOptions creds;
  creds.pem_root_certs = kTestCert;
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto secure = handler::TestService::NewStub(
      ::grpc::CreateCustomChannel(s.addr, ::grpc::SslCredentials(creds), args));
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty req;
    handler::WorkResponse resp;
    auto st = secure->DoWork(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.message(), "Work done");
  }
  {
    auto plain = Stub(s.addr);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    google::protobuf::Empty req;
    handler::WorkResponse resp;
    EXPECT_FALSE(plain->DoWork(&ctx, req, &resp).ok()) << "a plain-text client was served";
  }
  EXPECT_FALSE(s.server->Stop());
}

TEST(SplitServiceMethod, Cases) {
  struct Case { const char* in; const char* service; const char* method; };
  const Case cases[] = {
      {"/helloworld.Greeter/SayHello", "Greeter", "SayHello"},
      {"/pkg.sub.Greeter/Hello", "Greeter", "Hello"},
      {"Greeter.SayHello", "Greeter", "SayHello"},
      {"", nullptr, nullptr},
      {"/a/b/c", nullptr, nullptr},
      {"/x/", nullptr, nullptr},
      {"a.b.c", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = SplitServiceMethod(c.in);
    if (!c.service) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), std::string("malformed method name: \"") + c.in + "\"");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->service, c.service);
    EXPECT_EQ(r->method, c.method);
  }
}

}  // namespace
}  // namespace orvex::grpcserver
