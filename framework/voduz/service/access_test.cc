#include "framework/voduz/service/access.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/tracer/tracer.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"
#include "modules/grpc/handler_code.h"
#include "modules/grpc/status.h"
#include "modules/prometheus/prometheus.h"

namespace atest {

using google::protobuf::StringValue;

// Answers by the request's value: each value ends the call in one way.
class Ends {
 public:
  orvex::Error Unary(const orvex::Context&, const StringValue& req, StringValue* rsp) {
    const std::string& v = req.value();
    if (v == "404") return orvex::errors::New("ends", "gone", 404);
    if (v == "aborted") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::ABORTED, "no");
    if (v == "plain") return orvex::Error::New("boom");
    if (v == "throw") throw std::runtime_error("thrown");
    rsp->set_value("fine");
    return {};
  }
  std::promise<void> entered;
  orvex::Error Stream(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    if (req.value() == "wait") {  // until the caller goes away or a stop ends the call
      entered.set_value();
      ctx.Wait();
      return ctx.Err();
    }
    if (req.value() == "aborted") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::ABORTED, "no");
    if (req.value() == "deadline") return orvex::DeadlineExceeded();
    return {};
  }
};

}  // namespace atest

template <>
struct orvex::reflect::Describe<atest::Ends> {
  static constexpr std::string_view kName = "Ends";
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Stream", &atest::Ends::Stream), reflect::Entry("Unary", &atest::Ends::Unary));
};

namespace orvex::voduz {
namespace {

using namespace std::chrono_literals;

// The sum of every "server_request_total" series in the meter's text.
double RequestTotal(meter::Meter& m) {
  std::ostringstream out;
  EXPECT_FALSE(m.Write(out));
  double sum = 0;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    if (line.find("server_request_total{") != std::string::npos && line[0] != '#') sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// Every call writes exactly one access line with the code its caller got, and is counted once,
// whatever ends it: the handler's result, an exception, an unknown service or method, a request
// that does not decode, a stream's error (a StatusError from a stream's handler is carried as a
// plain error: UNKNOWN, as the caller gets it).
TEST(AccessLogTest, OneLinePerCallWithTheCodeTheCallerGot) {
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  auto prom = prometheusmeter::NewMeter();
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::Logger(logger::NewRecordingLogger()),
                                    [&](server::Options& o) { o.Meter = prom; },
                                    server::Hooks({AccessLog(rec)})});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<atest::Ends>()))));
  ASSERT_FALSE(srv->Start());
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  ::grpc::GenericStub stub(::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args));

  struct Case {
    std::string method;
    std::string value;  // empty with `undecodable`
    bool stream;
    std::string code;
    bool undecodable = false;
  };
  const Case cases[] = {
      {"/google.protobuf.Ends/Unary", "ok", false, "OK"},
      {"/google.protobuf.Ends/Unary", "404", false, "NOT_FOUND"},
      {"/google.protobuf.Ends/Unary", "aborted", false, "ABORTED"},
      {"/google.protobuf.Ends/Unary", "plain", false, "UNKNOWN"},
      {"/google.protobuf.Ends/Unary", "throw", false, "INTERNAL"},
      {"/other.Ends/Unary", "throw", false, "INTERNAL"},
      {"/google.protobuf.Ends/Unary", "", false, "INTERNAL", true},
      {"/other.Ends/Unary", "", false, "INTERNAL", true},
      {"/google.protobuf.Ends/Nope", "ok", false, "UNIMPLEMENTED"},
      {"/google.protobuf.Nobody/Unary", "ok", false, "UNIMPLEMENTED"},
      {"/a/b/c", "ok", false, "INVALID_ARGUMENT"},
      {"/google.protobuf.Ends/Stream", "ok", true, "OK"},
      {"/google.protobuf.Ends/Stream", "aborted", true, "UNKNOWN"},
      {"/google.protobuf.Ends/Stream", "deadline", true, "DEADLINE_EXCEEDED"},
  };
  size_t lines = 0;
  double total = RequestTotal(*prom);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.value);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    std::string bytes = "\xff\xff\xff";  // not a protobuf message
    if (!c.undecodable) {
      google::protobuf::StringValue req;
      req.set_value(c.value);
      bytes = req.SerializeAsString();
    }
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1), out;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, c.method, ::grpc::StubOptions(), &in, &out, [&](::grpc::Status st) { done.set_value(st); });
    const ::grpc::Status st = done.get_future().get();
    EXPECT_EQ(std::string(grpcserver::StatusCodeName(st.error_code())), c.code) << st.error_message();
    // The line is written and the call counted before the status goes out.
    auto records = rec->Records();
    ASSERT_EQ(records.size(), lines + 1);
    const logger::RecordedEntry& line = records.back();
    ++lines;
    ASSERT_NE(line.Field("code"), nullptr);
    EXPECT_EQ(line.Field("code")->String(), c.code);
    ASSERT_NE(line.Field("method"), nullptr);
    EXPECT_EQ(line.Field("method")->String(), c.method);
    EXPECT_EQ(RequestTotal(*prom), total + 1);
    total += 1;
  }
  // One server span per call, marked as failed exactly when the caller got an error.
  auto tr = std::dynamic_pointer_cast<tracer::NoopTracer>(srv->Options().Tracer);
  ASSERT_TRUE(tr);
  const auto spans = tr->Spans();
  ASSERT_EQ(spans.size(), lines);
  for (size_t i = 0; i < lines; ++i) {
    EXPECT_EQ(spans[i]->Status().first == tracer::SpanStatusError, cases[i].code != "OK") << cases[i].method;
  }
  EXPECT_FALSE(srv->Stop());
  EXPECT_EQ(rec->Records().size(), lines);
  EXPECT_GT(total, 0) << "no series found";
}

// A call its caller cancels, and one a stop ends at the graceful timeout, each leave one line
// with the code they ended with.
TEST(AccessLogTest, CallsEndedByTheCallerOrAStopLeaveOneLine) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "caller");
    auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
    auto ends = std::make_shared<atest::Ends>();
    auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::Logger(logger::NewRecordingLogger()),
                                      [](server::Options& o) { o.GracefulTimeout = 200ms; },
                                      server::Hooks({AccessLog(rec)})});
    ASSERT_FALSE(srv->Init());
    ASSERT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(ends))));
    ASSERT_FALSE(srv->Start());
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    ::grpc::GenericStub stub(
        ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args));
    ::grpc::ClientContext ctx;
    google::protobuf::StringValue req;
    req.set_value("wait");
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1), out;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, "/google.protobuf.Ends/Stream", ::grpc::StubOptions(), &in, &out,
                   [&](::grpc::Status st) { done.set_value(st); });
    ends->entered.get_future().wait();
    if (by_stop) {
      EXPECT_FALSE(srv->Stop());
    } else {
      ctx.TryCancel();
    }
    done.get_future().wait();
    const std::string want = by_stop ? "UNAVAILABLE" : "CANCELLED";
    ASSERT_TRUE(rec->WaitFor([](const auto& rs) { return !rs.empty(); }, 20s));
    if (!by_stop) {
      EXPECT_FALSE(srv->Stop());
    }
    const auto records = rec->Records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].Field("code"), nullptr);
    EXPECT_EQ(records[0].Field("code")->String(), want);
  }
}

}  // namespace
}  // namespace orvex::voduz
