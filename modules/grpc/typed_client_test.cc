// The client protoc-gen-orvex generates (typed.orvex_client.h) against the module's server on
// 127.0.0.1: each rpc kind, error records with their codes, and what passes on from the
// caller's context (request id, deadline, metadata).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/client.h"
#include "modules/grpc/handler_code.h"
#include "modules/grpc/server.h"
#include "modules/grpc/testdata/typed.orvex.h"
#include "modules/grpc/testdata/typed.orvex_client.h"

namespace typedtest {

// The error helpers of framework/errors, in the order of its table, with what the caller sees.
struct HelperCase {
  // Every table row shares this one signature. The last parameter is an rvalue reference, so
  // callers pass a temporary: the pointer `c_str()` returns, or a literal that decays to a
  // pointer.
  orvex::Error (*make)(std::string id, fmt::format_string<const char*> format, const char*&& arg);
  int32_t code;
  const char* status;
  ::grpc::StatusCode wire;
};
// Naming the `const char*` instantiation fixes one address for each helper template, which is what
// lets the helpers sit in a plain array.
#define CASE(NAME, CODE, STATUS, WIRE) \
  {&orvex::errors::NAME<const char*>, CODE, STATUS, ::grpc::StatusCode::WIRE}
// Test and handler both index this table, and the index travels in the request as "helper:N", so
// rows can be added without touching either. Several rows share UNKNOWN on the wire (405, 429,
// 502, 504); only the error record tells them apart.
const HelperCase kHelpers[] = {
    CASE(BadRequest, 400, "Bad Request", INVALID_ARGUMENT),
    CASE(Unauthorized, 401, "Unauthorized", UNAUTHENTICATED),
    CASE(Forbidden, 403, "Forbidden", PERMISSION_DENIED),
    CASE(NotFound, 404, "Not Found", NOT_FOUND),
    CASE(MethodNotAllowed, 405, "Method Not Allowed", UNKNOWN),
    CASE(Timeout, 408, "Request Timeout", DEADLINE_EXCEEDED),
    CASE(Conflict, 409, "Conflict", ALREADY_EXISTS),
    CASE(PreconditionFailed, 412, "Precondition Failed", FAILED_PRECONDITION),
    CASE(TooManyRequests, 429, "Too Many Requests", UNKNOWN),
    CASE(InternalServerError, 500, "Internal Server Error", INTERNAL),
    CASE(NotImplemented, 501, "Not Implemented", UNIMPLEMENTED),
    CASE(BadGateway, 502, "Bad Gateway", UNKNOWN),
    CASE(ServiceUnavailable, 503, "Service Unavailable", UNAVAILABLE),
    CASE(GatewayTimeout, 504, "Gateway Timeout", UNKNOWN),
};
#undef CASE

// Get: "missing" fails with a NOT_FOUND record, "header:NAME" answers that incoming header,
// "deadline" whether the call has one, "request-id" the request id; else echoes.
// List: VALUE1..3. Put: the values joined. Chat: each value with "!".
class StoreHandler {
 public:
  orvex::Error Get(const orvex::Context& ctx, const Item& req, Item* rsp) const {
    const std::string& v = req.value();
    if (v == "missing") return orvex::errors::NotFound("store", "no item {}", v);
    if (v.starts_with("helper:")) {
      // "helper:3" leaves "3" after the seven-character prefix and picks the NotFound row. The
      // rest must be a decimal index below the table's size, which the test's loop bound ensures.
      const HelperCase& h = kHelpers[std::stoul(v.substr(7))];
      // The whole request value is the argument, so row 3 gives the detail "case helper:3", the
      // text the test compares with.
      return h.make("store", "case {}", v.c_str());
    }
    if (v.starts_with("header:")) {
      auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
      rsp->set_value(md.Get(v.substr(7)).first);
    } else if (v == "deadline") {
      rsp->set_value(ctx.Deadline().has_value() ? "yes" : "no");
    } else if (v == "request-id") {
      rsp->set_value(orvex::requestid::GetIncomingRequestId(ctx).first);
    } else {
      rsp->set_value(v);
    }
    return {};
  }
  orvex::Error List(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) const {
    Item req;
    if (orvex::Error err = s->Recv(req)) return err;
    // Returned before any Send, so the caller gets the record on its first Recv.
    if (req.value() == "fail") return orvex::errors::PreconditionFailed("store", "not ready");
    for (int i = 1; i <= 3; ++i) {
      Item out;
      out.set_value(req.value() + std::to_string(i));
      if (orvex::Error err = s->Send(out)) return err;
    }
    return {};
  }
  orvex::Error Put(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) const {
    std::string all;
    for (;;) {
      Item in;
      orvex::Error err = s->Recv(in);
      // End of input is itself a true Error, so it has to be recognised before the general check;
      // otherwise a client that finished normally would fail the call.
      if (err == orvex::io::ErrEndOfInput()) break;
      if (err) return err;
      all += in.value();
    }
    Item out;
    out.set_value(all);
    // Reached only after the client has ended its side. With no messages received, the reply holds
    // an empty value.
    return s->Send(out);
  }
  orvex::Error Chat(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) const {
    for (;;) {
      Item in;
      orvex::Error err = s->Recv(in);
      if (err == orvex::io::ErrEndOfInput()) return {};
      if (err) return err;
      // Each message is answered before the next is read, so a client may wait for its reply
      // between sends.
      in.set_value(in.value() + "!");
      if (orvex::Error e = s->Send(in)) return e;
    }
  }
};

}  // namespace typedtest

// The specialisation stands outside `typedtest` because it must be declared in a namespace
// enclosing `orvex::reflect`, and ahead of SetUp, where ValueOf is given the handler.
template <>
struct orvex::reflect::Describe<typedtest::StoreHandler>
    : typedtest::StoreDescription<typedtest::StoreHandler> {};

namespace orvex::grpcclient {
namespace {

using namespace std::chrono_literals;
using typedtest::Item;

Item Of(const std::string& v) {
  Item i;
  i.set_value(v);
  return i;
}

// Each test gets its own server and client, so no state passes from one test to the next. An Error
// converts to true on failure, hence ASSERT_FALSE around the calls that must succeed.
class TypedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so the client takes its address from the server's
    // options only after Start.
    srv_ = grpcserver::NewServer({server::Address("127.0.0.1:0")});
    ASSERT_FALSE(srv_->Init());
    ASSERT_FALSE(srv_->Handle(srv_->NewHandler(reflect::ValueOf(std::make_shared<typedtest::StoreHandler>()))));
    ASSERT_FALSE(srv_->Start());
    auto c = NewClient({client::Proxy(srv_->Options().Address)});
    ASSERT_FALSE(c->Init());
    store_.emplace(c, "store");
  }
  void TearDown() override { EXPECT_FALSE(srv_->Stop()); }

  std::shared_ptr<grpcserver::Server> srv_;
  // Optional because the client it wraps exists only once SetUp has started the server.
  std::optional<typedtest::StoreClient> store_;
};

TEST_F(TypedClientTest, UnaryReturnsTheReplyOrTheRecordWithItsCode) {
  auto ok = store_->Get(Background(), Of("apple"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->value(), "apple");

  auto missing = store_->Get(Background(), Of("missing"));
  ASSERT_FALSE(missing.ok());
  const auto* rec = missing.error().As<errors::Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ID, "store");
  EXPECT_EQ(rec->Code, 404);
  EXPECT_EQ(rec->Status, "Not Found");
  EXPECT_EQ(rec->Detail, "no item missing");
}

// Each row is checked twice: first the helper's error locally, for its status text and gRPC code,
// then the same helper through a real call.
TEST_F(TypedClientTest, EveryErrorHelperReachesTheCallerWithItsCodeAndStatus) {
  for (size_t i = 0; i < std::size(typedtest::kHelpers); ++i) {
    const typedtest::HelperCase& h = typedtest::kHelpers[i];
    SCOPED_TRACE(h.status);
    const Error made = h.make("store", "case {}", "x");
    EXPECT_EQ(errors::StatusText(h.code), h.status);
    EXPECT_EQ(grpcserver::HandlerCode(made, false), h.wire);
    auto r = store_->Get(Background(), Of("helper:" + std::to_string(i)));
    ASSERT_FALSE(r.ok());
    const auto* rec = r.error().As<errors::Error>();
    ASSERT_NE(rec, nullptr);
    // Comparing the whole record also covers the rows whose wire code is UNKNOWN, where that code
    // alone could not give back 405 or 429.
    EXPECT_EQ(*rec, errors::Error("store", "case helper:" + std::to_string(i), h.status, h.code));
  }
}

TEST_F(TypedClientTest, TheCallersContextPassesOn) {
  Context ctx = WithValue<requestid::RequestIdKey>(Background(), std::string("rid-7"));
  ctx = metadata::NewOutgoingContext(ctx, metadata::Metadata(metadata::Metadata::Map{{"X-Tenant", "acme"}}));
  // The timeout wraps the context that already holds the request id and metadata, so `dctx`
  // carries all three.
  auto [dctx, cancel] = WithTimeout(ctx, 20s);
  EXPECT_EQ(store_->Get(dctx, Of("request-id"))->value(), "rid-7");
  EXPECT_EQ(store_->Get(dctx, Of("header:X-Tenant"))->value(), "acme");
  EXPECT_EQ(store_->Get(dctx, Of("deadline"))->value(), "yes");
  // Cancelled long before the 20 seconds are over; the call after it must still report 408.
  cancel();
  auto ended = store_->Get(dctx, Of("apple"));
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().As<errors::Error>()->Code, 408);
}

TEST_F(TypedClientTest, ServerStreamReadsTheRepliesThenItsEnd) {
  auto s = store_->List(Background(), Of("v"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  std::vector<std::string> got;
  Item it;
  // The loop below stops at any error, a normal end included, so the check after it must tell
  // which one came.
  Error err;
  while (!(err = s->Recv(it))) got.push_back(it.value());
  EXPECT_TRUE(err.Is(io::ErrEndOfInput())) << err.Text();
  EXPECT_EQ(got, (std::vector<std::string>{"v1", "v2", "v3"}));
  EXPECT_FALSE(s->Close());

  auto failing = store_->List(Background(), Of("fail"));
  // Opening succeeds although the handler refuses the request; the 412 shows up only when reading.
  ASSERT_TRUE(failing.ok());
  err = failing->Recv(it);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<errors::Error>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<errors::Error>()->Code, 412);
}

TEST_F(TypedClientTest, ClientStreamSendsThenReceivesTheOneReply) {
  auto s = store_->Put(Background());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  for (const char* v : {"a", "b", "c"}) ASSERT_FALSE(s->Send(Of(v)));
  // Ending the send side is what lets the handler's loop finish and send "abc".
  auto rsp = s->CloseAndRecv();
  ASSERT_TRUE(rsp.ok()) << rsp.error().Text();
  EXPECT_EQ(rsp->value(), "abc");
}

TEST_F(TypedClientTest, BidiStreamSendsAndReceivesInTurn) {
  auto s = store_->Chat(Background());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  for (const char* v : {"x", "y"}) {
    ASSERT_FALSE(s->Send(Of(v)));
    Item in;
    ASSERT_FALSE(s->Recv(in));
    EXPECT_EQ(in.value(), std::string(v) + "!");
  }
  // The handler then sees end of input and returns success, which arrives here as the end of the
  // stream.
  ASSERT_FALSE(s->CloseSend());
  Item in;
  EXPECT_TRUE(s->Recv(in).Is(io::ErrEndOfInput()));
}

TEST(TypedClient, AServerThatIsDownGivesTheUnavailableRecord) {
  // Nothing is expected to listen on port 1, and Init still succeeds: the failure belongs to the
  // calls.
  auto c = NewClient({client::Proxy("127.0.0.1:1"), client::RequestTimeout(5s)});
  ASSERT_FALSE(c->Init());
  typedtest::StoreClient store(c, "store");
  auto r = store.Get(Background(), Of("x"));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<errors::Error>(), nullptr);
  EXPECT_EQ(r.error().As<errors::Error>()->Code, 503);
  auto s = store.Put(Background());
  // Here opening the stream already fails, unlike a handler's own error, which waits for the first
  // Recv.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().As<errors::Error>()->Code, 503);
}

}  // namespace
}  // namespace orvex::grpcclient
