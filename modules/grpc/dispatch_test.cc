// Dispatch of framework handler objects over real gRPC calls on 127.0.0.1.
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/tracer/tracer.h"
#include "modules/grpc/server.h"

namespace dtest {

using google::protobuf::StringValue;

// Each method shows one behaviour of processing; the request's value picks variants.
class Probe {
 public:
  // Echoes what dispatch put into the context: metadata, deadline, content type.
  orvex::Error Echo(const orvex::Context& ctx, const StringValue& req, StringValue* rsp) {
    auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
    std::string out;
    if (req.value() == "header") out = md.Get("X-Multi").first;
    if (req.value() == "service") out = md.Get("Voduz-Service").first + "/" + md.Get("Voduz-Endpoint").first;
    if (req.value() == "x-content-type") out = md.Get("X-Content-Type").second ? "kept" : "removed";
    if (req.value() == "deadline") {
      auto d = ctx.Deadline();
      out = d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count())
              : "none";
    }
    if (req.value() == "outgoing") {
      orvex::metadata::SetOutgoingContext(ctx, orvex::metadata::Metadata(orvex::metadata::Metadata::Map{{"X-Answer", "42"}}));
    }
    rsp->set_value(out);
    return {};
  }
  orvex::Error Fail(const orvex::Context&, const StringValue& req, StringValue*) {
    if (req.value() == "404") return orvex::errors::New("probe", "missing", 404);
    if (req.value() == "418") return orvex::errors::New("probe", "teapot", 418);
    if (req.value() == "eof") return orvex::io::ErrEndOfInput();
    if (req.value() == "status") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "gone");
    if (req.value() == "200") return orvex::errors::New("probe", "fine", 200);
    return orvex::Error::New("plain failure");
  }
  orvex::Error Slow(const orvex::Context&, const StringValue& req, StringValue* rsp) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.value())));
    rsp->set_value("slept");
    return {};
  }
  orvex::Error Stream(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    if (req.value() == "status") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "gone");
    for (int i = 1; i <= 2; ++i) {
      StringValue out;
      out.set_value(req.value() + std::to_string(i));
      if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(out))) return err;
    }
    return {};
  }
  std::atomic<int> started{0};
};

}  // namespace dtest

template <>
struct orvex::reflect::Describe<dtest::Probe> {
  static constexpr std::string_view kName = "Probe";
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Echo", &dtest::Probe::Echo), reflect::Entry("Fail", &dtest::Probe::Fail),
      reflect::Entry("Slow", &dtest::Probe::Slow), reflect::Entry("Stream", &dtest::Probe::Stream));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

struct Fixture {
  explicit Fixture(std::vector<server::Option> extra = {}) {
    extra.insert(extra.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(extra);
    EXPECT_FALSE(srv->Init());
    probe = std::make_shared<dtest::Probe>();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(probe))));
    EXPECT_FALSE(srv->Start());
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel = ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
    stub = std::make_unique<::grpc::GenericStub>(channel);
  }
  ~Fixture() { srv->Stop(); }

  struct Reply {
    ::grpc::Status status;
    std::string value;
    std::multimap<std::string, std::string> headers;
  };
  Reply Call(const std::string& method, const std::string& value,
             std::vector<std::pair<std::string, std::string>> md = {}) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    for (auto& [k, v] : md) ctx.AddMetadata(k, v);
    StringValue req;
    req.set_value(value);
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1), out;
    std::promise<::grpc::Status> done;
    stub->UnaryCall(&ctx, method, ::grpc::StubOptions(), &in, &out,
                    [&](::grpc::Status st) { done.set_value(st); });
    Reply r;
    r.status = done.get_future().get();
    std::vector<::grpc::Slice> slices;
    std::string body;
    if (out.Dump(&slices).ok()) {
      for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    StringValue rsp;
    rsp.ParseFromString(body);
    r.value = rsp.value();
    for (const auto& [k, v] : ctx.GetServerInitialMetadata()) r.headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return r;
  }

  std::shared_ptr<Server> srv;
  std::shared_ptr<dtest::Probe> probe;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
};

TEST(Dispatch, MetadataTimeoutAndContentType) {
  Fixture f;
  auto joined = f.Call("/dtest.Probe/Echo", "header", {{"x-multi", "a"}, {"x-multi", "b"}});
  ASSERT_TRUE(joined.status.ok()) << joined.status.error_message();
  EXPECT_EQ(joined.value, "a, b");
  EXPECT_EQ(f.Call("/pkg.sub.Probe/Echo", "service").value, "Probe/Echo");
  // The caller's own deadline (20 s) reaches the handler; "timeout" shortens it.
  EXPECT_GT(std::stoi(f.Call("/dtest.Probe/Echo", "deadline").value), 10000);
  int left = std::stoi(f.Call("/dtest.Probe/Echo", "deadline", {{"timeout", "1000000000"}}).value);
  EXPECT_GT(left, 500);
  EXPECT_LE(left, 1000);
  EXPECT_GT(std::stoi(f.Call("/dtest.Probe/Echo", "deadline", {{"timeout", "1s"}}).value), 10000)
      << "a timeout with a unit letter is ignored";
  EXPECT_EQ(f.Call("/dtest.Probe/Echo", "x-content-type", {{"x-content-type", "application/grpc"}}).value, "removed");
  auto out = f.Call("/dtest.Probe/Echo", "outgoing");
  ASSERT_EQ(out.headers.count("x-answer"), 1u) << "outgoing metadata is sent as response headers";
  EXPECT_EQ(out.headers.find("x-answer")->second, "42");
}

TEST(Dispatch, HandlerErrorsBecomeStatuses) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  Fixture f({server::Logger(log)});
  struct Case { const char* value; ::grpc::StatusCode code; const char* message; };
  const Case cases[] = {
      {"404", ::grpc::StatusCode::NOT_FOUND, R"({"Id":"probe","Detail":"missing","Status":"Not Found","Code":404})"},
      {"418", ::grpc::StatusCode::UNKNOWN, nullptr},
      {"eof", ::grpc::StatusCode::OUT_OF_RANGE, "EOF"},
      {"status", ::grpc::StatusCode::NOT_FOUND, "gone"},
      {"plain", ::grpc::StatusCode::UNKNOWN, "plain failure"},
  };
  for (const Case& c : cases) {
    auto r = f.Call("/dtest.Probe/Fail", c.value);
    EXPECT_EQ(r.status.error_code(), c.code) << c.value;
    if (c.message) {
      EXPECT_EQ(r.status.error_message(), c.message) << c.value;
    }
  }
  auto ok = f.Call("/dtest.Probe/Fail", "200");
  EXPECT_NE(ok.status.error_code(), ::grpc::StatusCode::NOT_FOUND) << "code 200 ends the call without error";
  int unsupported = 0;
  for (const auto& r : log->Records()) {
    unsupported += r.message == "handler error will not be transferred properly, must return *errors.Error or proto.Message";
  }
  EXPECT_EQ(unsupported, 2) << "the EOF and plain errors are logged once each";
  auto tracer = std::dynamic_pointer_cast<tracer::NoopTracer>(f.srv->Options().Tracer);
  ASSERT_TRUE(tracer);
  bool failed_span = false;
  for (const auto& span : tracer->Spans()) {
    auto noop = std::dynamic_pointer_cast<tracer::NoopSpan>(span);
    if (noop && noop->Name() == "/dtest.Probe/Fail rpc-server" &&
        span->Status().first == tracer::SpanStatusError) {
      failed_span = true;
    }
  }
  EXPECT_TRUE(failed_span) << "a failing call marks its server span as error";
}

TEST(Dispatch, StreamsSendRepliesAndMapStatusErrorsAsUnknown) {
  Fixture f;
  auto run = [&](const std::string& value, std::vector<std::string>* got) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ::grpc::CompletionQueue cq;
    auto call = f.stub->PrepareCall(&ctx, "/dtest.Probe/Stream", &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    StringValue req;
    req.set_value(value);
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1);
    call->WriteLast(in, ::grpc::WriteOptions(), reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    for (;;) {
      ::grpc::ByteBuffer out;
      call->Read(&out, reinterpret_cast<void*>(3));
      cq.Next(&tag, &ok);
      if (!ok) break;
      std::vector<::grpc::Slice> slices;
      out.Dump(&slices);
      std::string body;
      for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
      StringValue rsp;
      rsp.ParseFromString(body);
      got->push_back(rsp.value());
    }
    ::grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    return st;
  };
  std::vector<std::string> got;
  EXPECT_TRUE(run("x", &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"x1", "x2"}));
  std::vector<std::string> none;
  auto st = run("status", &none);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN) << "a status error from a stream is not passed through";
  EXPECT_NE(st.error_message().find("gone"), std::string::npos);
}

TEST(Dispatch, HooksWrapInListOrder) {
  std::vector<std::string> order;
  std::mutex mu;
  auto hook = [&](std::string name) {
    return server::HookHandler([&, name](server::FuncHandler next) {
      return server::FuncHandler([&, name, next](const Context& ctx, const std::shared_ptr<server::Request>& req,
                                                   codec::AnyRef rsp) {
        {
          std::lock_guard lk(mu);
          order.push_back(name);
        }
        return next(ctx, req, rsp);
      });
    });
  };
  Fixture f({server::Hooks({hook("A"), hook("B")})});
  ASSERT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"})) << "the last hook listed runs outermost";
}

TEST(Dispatch, SlowHandlersRunSideBySideAndDelayTheStop) {
  Fixture f({server::Wait()});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return f.Call("/dtest.Probe/Slow", "1500").value; }));
  }
  // All forty are in their handlers at once: none waits for another.
  while (f.probe->started < 40) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f.srv->Stop()) << "Stop waits for the dispatched calls";
  for (auto& c : calls) EXPECT_EQ(c.get(), "slept");
}

TEST(Dispatch, FallbackHandlerGetsUnknownCalls) {
  std::atomic<int> reached{0};
  Fixture f({UnknownServiceHandler([&](const Context&, std::shared_ptr<server::Stream> s) {
    ++reached;
    codec::Frame frame;
    if (Error err = s->Recv(codec::AnyRef(frame))) return err;
    return s->Send(codec::AnyConstRef(frame));  // echoes the raw request bytes
  })});
  auto r = f.Call("/other.Svc/Any", "raw");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.value, "raw");
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok()) << "known calls still go to the handler";
  EXPECT_EQ(reached, 1);
}

TEST(Dispatch, UnknownAndMalformed) {
  Fixture f;
  auto unknown = f.Call("/dtest.Nope/Echo", "");
  EXPECT_EQ(unknown.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(), "unknown service Nope");
  auto method = f.Call("/dtest.Probe/Nope", "");
  EXPECT_EQ(method.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(method.status.error_message(), "unknown service method Probe.Nope");
}

}  // namespace
}  // namespace orvex::grpcserver
