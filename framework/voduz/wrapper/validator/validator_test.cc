/*
 * Exercises the validating wrappers with small bodies that count how often they are validated, and
 * with fake requests and messages that return fixed names. The fixture's Call sends a body and a
 * response through a wrapped handler and counts the handler's runs, so a test can tell a rejected
 * request from one that passed. Errors are compared through the text of the record they carry, and
 * warnings through a recording logger installed as the process default. The last tests cover the
 * default error functions, the order in which options apply, and the choice of logger.
 */
#include "framework/voduz/wrapper/validator/validator.h"

#include <gtest/gtest.h>

#include <regex>

#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"

namespace orvex::validator {
namespace {

using logger::Value;

// A body that validates itself through a const Validate(), counting the calls.
struct Checked {
  std::string fail;  // the validation error's text; empty: valid
  // Mutable so that the const Validate() can count. The tests read it from their own object, which
  // works because the wrappers receive a reference to the body and not a copy.
  mutable int calls = 0;
  orvex::Error Validate() const {
    ++calls;
    return fail.empty() ? orvex::Error() : orvex::Error::New(fail);
  }
};

// The same through a non-const Validate().
struct CheckedMut {
  std::string fail;
  int calls = 0;
  orvex::Error Validate() {
    ++calls;
    return fail.empty() ? orvex::Error() : orvex::Error::New(fail);
  }
};

// Has no Validate(), so HasValidate is false for it and the wrappers must let it through
// unchecked.
struct Plain {
  std::string name;
};

// Its names reappear in the expectations: Service() as the record's Id, Endpoint() in the response
// warning. Stream() returns true so that the client view test can tell a forwarded value from a
// plain false.
class FakeRequest : public server::Request {
 public:
  explicit FakeRequest(codec::AnyRef body) : body_(body) {}
  codec::AnyRef Body() const override { return body_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return "application/json"; }
  std::string Endpoint() const override { return "Greeter.Hello"; }
  metadata::Metadata Header() const override { return {}; }
  std::string Method() const override { return "Greeter.Hello"; }
  orvex::Result<std::string> Read() override { return orvex::Error::New("no body"); }
  std::string Service() const override { return "greeter"; }
  bool Stream() const override { return true; }

 private:
  codec::AnyRef body_;
};

// Topic() is what the default subscribe error uses as the record's Id, hence "orders" in the
// expected texts.
class FakeMessage : public server::Message {
 public:
  explicit FakeMessage(codec::AnyRef body) : body_(body) {}
  codec::AnyRef Body() const override { return body_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return "application/json"; }
  metadata::Metadata Header() const override { return {}; }
  std::string Topic() const override { return "orders"; }

 private:
  codec::AnyRef body_;
};

class FakeClientMessage : public client::Message {
 public:
  std::string ContentType() const override { return "application/json"; }
  metadata::Metadata Metadata() const override { return {}; }
  codec::AnyConstRef Payload() const override { return nullptr; }
  std::string Topic() const override { return "events"; }
};

// Uses the service name "remote" where the server fake says "greeter", so the table of default
// functions shows which request an Id was taken from.
class FakeClientRequest : public client::Request {
 public:
  codec::AnyConstRef Body() const override { return nullptr; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return "application/grpc"; }
  std::string Endpoint() const override { return "Remote.Call"; }
  std::string Method() const override { return "Remote.Call"; }
  std::string Service() const override { return "remote"; }
  bool Stream() const override { return false; }
};

// The record an error carries, compared through its text form.
std::string RecordText(const orvex::Error& err) {
  const errors::Error* rec = err.As<errors::Error>();
  // An error without a record gives a marked text instead of a null dereference, so a failed
  // comparison shows what came back.
  return rec ? rec->String() : "not a record: " + err.Text();
}

// The all-zero UUID does not match, because its third group would have to start with 4. A match
// therefore also rules out the fallback used when generation fails.
bool IsUUID(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The id in a logger's Fields option, which must be the one map {"x-request-id": id}.
std::string FieldId(const std::shared_ptr<logger::Logger>& l) {
  std::vector<Value> fields = l->Options().Fields;
  // Wrong shapes produce marker strings, which equal no expected id and match no UUID. Exactly one
  // field that is a map with one string entry passes: {"x-request-id": "abc"} gives "abc".
  if (fields.size() != 1 || fields[0].AsMap() == nullptr) return "<no field map>";
  const Value::Map& m = *fields[0].AsMap();
  auto it = m.find("x-request-id");
  return it != m.end() && m.size() == 1 && it->second.AsString() ? *it->second.AsString()
                                                                  : "<no id>";
}

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
    // FromIncomingContext builds on the default logger when the context has none, so warnings
    // logged through it end up in rec_.
    logger::SetDefaultLogger(rec_);
  }
  // The default logger is shared by the whole process, so it must not stay set to this test's
  // recorder.
  void TearDown() override { logger::SetDefaultLogger(nullptr); }

  // Runs the handler wrapper made with `opts` around a handler that counts its calls.
  orvex::Error Call(const std::vector<Option>& opts, codec::AnyRef body, codec::AnyRef rsp,
                    orvex::Error handler_result = {}, const orvex::Context& ctx = Background()) {
    // Stored in the fixture so that the handler can check that it receives this very request and
    // not a wrapped one.
    req_ = std::make_shared<FakeRequest>(body);
    server::HandlerFunc inner = [&](const orvex::Context&, const std::shared_ptr<server::Request>& r,
                                    codec::AnyRef got) -> orvex::Error {
      // The count is not reset by Call; a test that calls it repeatedly has to clear it between
      // runs.
      ++handler_calls_;
      EXPECT_EQ(r, req_);
      EXPECT_EQ(got.Type(), rsp.Type());
      return handler_result;
    };
    return NewServerHandlerWrapper(opts)(inner)(ctx, req_, rsp);
  }

  std::shared_ptr<logger::RecordingLogger> rec_;
  std::shared_ptr<server::Request> req_;
  int handler_calls_ = 0;
};

TEST_F(ValidatorTest, FailedRequestCheckIsABadRequestRecord) {
  Checked body{"name must not be empty"};
  std::string reply;
  // The body converts to a reference, so the count checked below is that of the local object.
  orvex::Error err = Call({}, body, reply);
  EXPECT_EQ(handler_calls_, 0);
  EXPECT_EQ(body.calls, 1);
  const errors::Error* rec = err.As<errors::Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, 400);
  EXPECT_EQ(rec->Status, "Bad Request");
  EXPECT_EQ(rec->ID, "greeter");
  EXPECT_EQ(rec->Detail, "name must not be empty");
  // The error's own text is the record in JSON form, not only the validation message.
  EXPECT_EQ(err.Text(),
            R"({"Id":"greeter","Detail":"name must not be empty","Status":"Bad Request","Code":400})");
}

// The table separates failing from unable to validate: only a body whose Validate() reports an
// error is stopped, while one without the method, or no body at all, reaches the handler.
TEST_F(ValidatorTest, RequestBodiesThatPassOrCannotValidateReachTheHandler) {
  Checked valid;
  CheckedMut mut_fail{"bad"};
  CheckedMut mut_valid;
  Plain plain;
  const struct {
    const char* name;
    codec::AnyRef body;
    bool handled;
  } cases[] = {
      {"valid", valid, true},
      {"non-const Validate fails", mut_fail, false},
      {"non-const Validate passes", mut_valid, true},
      {"no Validate", plain, true},
      {"absent body", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_calls_ = 0;
    std::string reply;
    orvex::Error err = Call({}, c.body, reply);
    EXPECT_EQ(handler_calls_, c.handled ? 1 : 0);
    // The handler returns no error in this test, so an error can only come from the check and must
    // appear exactly when the handler was skipped.
    EXPECT_EQ(bool(err), !c.handled);
  }
  EXPECT_EQ(valid.calls, 1);
  // Must come before the next statement, which sends mut_fail through the wrapper again and raises
  // its count to 2.
  EXPECT_EQ(mut_fail.calls, 1);
  EXPECT_EQ(RecordText(Call({}, mut_fail, nullptr)),
            R"({"Id":"greeter","Detail":"bad","Status":"Bad Request","Code":400})");
}

TEST_F(ValidatorTest, HandlerErrorIsReturnedAndTheResponseNotChecked) {
  Checked body;
  // Would fail its check if it were examined, so the zero count and the empty log below show that
  // the check is skipped after a handler error.
  Checked reply{"bad reply"};
  const orvex::Error boom = orvex::Error::New("boom");
  EXPECT_EQ(Call({}, body, reply, boom), boom);
  EXPECT_EQ(handler_calls_, 1);
  EXPECT_EQ(reply.calls, 0);
  EXPECT_TRUE(rec_->Records().empty());
}

TEST_F(ValidatorTest, FailedResponseCheckIsOnlyLogged) {
  Checked body;
  Checked reply{"message too long"};
  metadata::Metadata md = metadata::New();
  // Set in lower case but found under the canonical key, because Set stores keys in canonical
  // form.
  md.Set("x-request-id", "abc");
  // The call has to succeed although the response is invalid: by then the handler has already run,
  // and the failure shows only in the log.
  EXPECT_FALSE(Call({}, body, reply, {}, metadata::NewIncomingContext(Background(), md)));
  EXPECT_EQ(handler_calls_, 1);
  EXPECT_EQ(reply.calls, 1);
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::WarnLevel);
  EXPECT_EQ(records[0].message, "handler: Greeter.Hello rsp validation err: message too long");
  ASSERT_EQ(records[0].fields.size(), 1u);
  // The id arrives as a single map value in the logger's fields, taken from the incoming metadata
  // and not generated.
  EXPECT_EQ(records[0].fields[0], Value(Value::Map{{"x-request-id", Value("abc")}}));
}

// A context with its own logger takes the warning away from the default one. The body is Plain, so
// the request check cannot interfere.
TEST_F(ValidatorTest, ResponseWarningGoesToTheContextsLogger) {
  auto own = logger::NewRecordingLogger({logger::WithLevel(logger::WarnLevel)});
  Checked reply{"bad"};
  Plain body;
  EXPECT_FALSE(Call({}, body, reply, {}, logger::NewContext(Background(), own)));
  EXPECT_TRUE(rec_->Records().empty());
  ASSERT_EQ(own->Records().size(), 1u);
  // The context's logger is used unchanged, so no request id field is added to its record.
  EXPECT_TRUE(own->Records()[0].fields.empty());
}

TEST_F(ValidatorTest, RemovingTheErrorFunctionSkipsTheCheck) {
  // An invalid body is used for both halves of the test; its count staying at 0 shows that
  // validation itself is skipped, and not only its result ignored.
  Checked body{"bad"};
  std::string reply;
  // Assigning nullptr empties the std::function, which the wrapper reads as the check being
  // switched off.
  Option no_client = [](Options& o) { o.ClientErrorFn = nullptr; };
  EXPECT_FALSE(Call({no_client}, body, reply));
  EXPECT_EQ(handler_calls_, 1);
  EXPECT_EQ(body.calls, 0);

  int sub_next = 0;
  Option no_subscribe = [](Options& o) { o.SubscribeErrorFn = nullptr; };
  auto msg = std::make_shared<FakeMessage>(body);
  server::SubscriberFunc next = [&](const orvex::Context&, const std::shared_ptr<server::Message>&) {
    ++sub_next;
    return orvex::Error();
  };
  EXPECT_FALSE(NewServerSubscriberWrapper({no_subscribe})(next)(Background(), msg));
  EXPECT_EQ(sub_next, 1);
  EXPECT_EQ(body.calls, 0);
}

// Both error functions are replaced, and only the client one may run, even though the wrapper sits
// on the server side. Its return value must come back unchanged.
TEST_F(ValidatorTest, RequestFailureGoesToClientErrorFnWithAClientView) {
  Checked body{"bad"};
  std::string reply;
  int server_calls = 0;
  std::shared_ptr<client::Request> seen;
  bool rsp_absent = false;
  const orvex::Error mine = orvex::Error::New("mine");
  std::vector<Option> opts = {
      [&](Options& o) {
        o.ClientErrorFn = [&](const std::shared_ptr<client::Request>& r, codec::AnyConstRef rsp,
                              const orvex::Error& err) {
          // Keeps the view beyond the call. The checks below still use it, which works because the
          // view shares ownership of the request.
          seen = r;
          rsp_absent = rsp.IsAbsent();
          EXPECT_EQ(err.Text(), "bad");
          return mine;
        };
      },
      [&](Options& o) {
        o.ServerErrorFn = [&](const std::shared_ptr<server::Request>&, codec::AnyConstRef,
                              const orvex::Error&) {
          ++server_calls;
          return orvex::Error();
        };
      },
  };
  EXPECT_EQ(Call(opts, body, reply), mine);
  EXPECT_EQ(server_calls, 0);
  EXPECT_TRUE(rsp_absent);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Service(), "greeter");
  EXPECT_EQ(seen->Endpoint(), "Greeter.Hello");
  EXPECT_EQ(seen->Method(), "Greeter.Hello");
  EXPECT_EQ(seen->ContentType(), "application/json");
  EXPECT_TRUE(seen->Stream());
  // The view must lead to the original body object, so the address is compared and not the
  // content.
  EXPECT_EQ(seen->Body().Get<Checked>(), &body);
}

TEST_F(ValidatorTest, SubscriberWrapper) {
  Checked valid;
  Checked invalid{"no order id"};
  Plain plain;
  // The next function returns an error so that its result can be told apart from a success made up
  // by the wrapper.
  const orvex::Error next_err = orvex::Error::New("next failed");
  const struct {
    const char* name;
    codec::AnyRef body;
    std::string want;  // record text, or "next"
  } cases[] = {
      {"invalid", invalid, R"({"Id":"orders","Detail":"no order id","Status":"Bad Request","Code":400})"},
      {"valid", valid, "next"},
      {"no Validate", plain, "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto msg = std::make_shared<FakeMessage>(c.body);
    server::SubscriberFunc next = [&](const orvex::Context&, const std::shared_ptr<server::Message>& m) {
      ++calls;
      EXPECT_EQ(m, msg);
      return next_err;
    };
    orvex::Error err = NewServerSubscriberWrapper()(next)(Background(), msg);
    if (c.want == "next") {
      // A body that passes, or has no check, must leave the subscriber's own result untouched,
      // here its error.
      EXPECT_EQ(err, next_err);
      EXPECT_EQ(calls, 1);
    } else {
      EXPECT_EQ(RecordText(err), c.want);
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(ValidatorDefaults, ErrorFunctions) {
  const orvex::Error verr = orvex::Error::New("invalid data");
  // Stands for a response that is present. It cannot validate itself, which shows that the default
  // functions choose 502 by presence alone and not by checking the response.
  Plain rsp;
  auto creq = std::make_shared<FakeClientRequest>();
  Plain body;
  std::shared_ptr<server::Request> sreq = std::make_shared<FakeRequest>(body);
  // The errors are produced while the table is built; the loop only compares their texts. The rows
  // pair the calls with and without a response, so each pair differs only in status and code: 400
  // against 502.
  const struct {
    const char* name;
    orvex::Error got;
    const char* want;
  } cases[] = {
      {"client, no response", DefaultClientErrorFunc(creq, nullptr, verr),
       R"({"Id":"remote","Detail":"invalid data","Status":"Bad Request","Code":400})"},
      {"client, response", DefaultClientErrorFunc(creq, rsp, verr),
       R"({"Id":"remote","Detail":"invalid data","Status":"Bad Gateway","Code":502})"},
      {"server, no response", DefaultServerErrorFunc(sreq, nullptr, verr),
       R"({"Id":"greeter","Detail":"invalid data","Status":"Bad Request","Code":400})"},
      {"server, response", DefaultServerErrorFunc(sreq, rsp, verr),
       R"({"Id":"greeter","Detail":"invalid data","Status":"Bad Gateway","Code":502})"},
      {"publish", DefaultPublishErrorFunc(std::make_shared<FakeClientMessage>(), verr),
       R"({"Id":"events","Detail":"invalid data","Status":"Bad Request","Code":400})"},
      {"subscribe", DefaultSubscribeErrorFunc(std::make_shared<FakeMessage>(body), verr),
       R"({"Id":"orders","Detail":"invalid data","Status":"Bad Request","Code":400})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordText(c.got), c.want) << c.name;
}

TEST(ValidatorDefaults, NewOptionsStartsFromTheDefaultsThenAppliesInOrder) {
  Options o = NewOptions();
  EXPECT_TRUE(o.ClientErrorFn && o.ServerErrorFn && o.PublishErrorFn && o.SubscribeErrorFn);

  std::vector<std::string> order;
  // The middle option is null and must be skipped without disturbing the others. The first empties
  // PublishErrorFn and the last sees it empty, which shows that options act on the same object in
  // list order.
  o = NewOptions({[&](Options& x) { order.push_back("a"); x.PublishErrorFn = nullptr; },
                  nullptr, [&](Options& x) {
                    order.push_back("b");
                    EXPECT_FALSE(x.PublishErrorFn);
                  }});
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.PublishErrorFn);
  // Fields that no option touches keep their default function.
  EXPECT_TRUE(o.ClientErrorFn);
}

TEST_F(ValidatorTest, FromIncomingContext) {
  auto own = logger::NewRecordingLogger();
  // Compares the pointers: a logger carried by the context comes back itself, not a derived one.
  EXPECT_EQ(FromIncomingContext(logger::NewContext(Background(), own)), own);

  metadata::Metadata md = metadata::New();
  md.Set("x-request-id", "abc");
  EXPECT_EQ(FieldId(FromIncomingContext(metadata::NewIncomingContext(Background(), md))), "abc");

  // No incoming id: a fresh one each time.
  std::string a = FieldId(FromIncomingContext(Background()));
  // A default-constructed context, with nothing stored in it, must be accepted just like
  // Background().
  std::string b = FieldId(FromIncomingContext(orvex::Context()));
  EXPECT_TRUE(IsUUID(a)) << a;
  EXPECT_TRUE(IsUUID(b)) << b;
  // Two calls without an incoming id must not share one, so a cached or constant fallback would
  // fail here.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvex::validator
