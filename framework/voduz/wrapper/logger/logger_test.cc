/*
 * Drives the logger hook with a recording logger as the process default and checks the request
 * logger that the handler finds in its context. The fixture's Run captures that context, and the
 * tests then read the level, name and fields of its logger, or the records that reached rec_. The
 * last test chains the hook with the request-id hook to pin down how their order affects the
 * fields.
 */
#include "framework/voduz/wrapper/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/server/request_test_util.h"
#include "framework/voduz/wrapper/requestid/requestid.h"

namespace orvex::loggerwrapper {
namespace {

using logger::Value;

using server::testing::FakeRequest;

// The map goes in as given, without Set, so its keys keep their spelling. The "key not canonical"
// case depends on this.
orvex::Context WithIncoming(metadata::Metadata::Map raw) {
  return metadata::NewIncomingContext(Background(), metadata::Metadata(std::move(raw)));
}

orvex::Context WithRequestId(const orvex::Context& ctx, std::string id) {
  return WithValue<requestid::RequestIdKey>(ctx, std::move(id));
}

// The expected shape is one value that is itself a map, not a key followed by a value.
std::vector<Value> IdFields(const std::string& id) {
  return {Value(Value::Map{{"x-request-id", Value(id)}})};
}

class LoggerWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { UseDefault(logger::InfoLevel); }
  // The default logger is global to the process, so it is reset to keep one test's recorder out of
  // the next.
  void TearDown() override { logger::SetDefaultLogger(nullptr); }

  // Installs a new recorder and drops the old one, so a table case that calls this starts with no
  // records.
  void UseDefault(logger::Level level) {
    rec_ = logger::NewRecordingLogger({logger::WithLevel(level)});
    logger::SetDefaultLogger(rec_);
  }

  // Runs the hook around a handler that keeps its context and returns `result`.
  orvex::Error Run(const orvex::Context& ctx, orvex::Error result, orvex::Context* seen) {
    server::FuncHandler inner = [&](const orvex::Context& c, const std::shared_ptr<server::Request>& r,
                                    codec::AnyRef rsp) -> orvex::Error {
      *seen = c;
      // The request must be the same object and the reply the same address, which shows that the
      // hook hands both on untouched.
      EXPECT_EQ(r, req_);
      EXPECT_EQ(rsp.Get<std::string>(), &reply_);
      return result;
    };
    return NewServerHandler()(inner)(ctx, req_, reply_);
  }

  std::shared_ptr<logger::RecordingLogger> rec_;
  std::shared_ptr<server::Request> req_ = std::make_shared<FakeRequest>();
  std::string reply_;
};

TEST(LoggerWrapperKeys, DebugHeaderIsCanonical) { EXPECT_EQ(DebugHeader(), "X-Debug"); }

TEST_F(LoggerWrapperTest, DebugHeaderLowersTheRequestLoggersLevel) {
  const struct {
    const char* name;
    orvex::Context ctx;
    logger::Level want;
  } cases[] = {
      {"no metadata", Background(), logger::InfoLevel},
      {"no header", WithIncoming({{"Other", "true"}}), logger::InfoLevel},
      {"true", WithIncoming({{"X-Debug", "true"}}), logger::DebugLevel},
      {"True", WithIncoming({{"X-Debug", "True"}}), logger::InfoLevel},
      {"1", WithIncoming({{"X-Debug", "1"}}), logger::InfoLevel},
      {"key not canonical", WithIncoming({{"x-debug", "true"}}), logger::InfoLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::Context seen;
    ASSERT_FALSE(Run(c.ctx, {}, &seen));
    std::shared_ptr<logger::Logger> l = logger::FromContext(seen);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(l, rec_);  // a clone per request: the default logger is not changed
    EXPECT_EQ(l->Options().Level, c.want);
    EXPECT_TRUE(l->Options().Fields.empty());
  }
  // Checked after the loop, so a debug case that had lowered the shared logger instead of its
  // clone would show here.
  EXPECT_EQ(rec_->Options().Level, logger::InfoLevel);
}

// Counterpart of the "key not canonical" case above: the same lower-case key is found when it goes
// through Set.
TEST_F(LoggerWrapperTest, HeaderSetThroughMetadataSetIsFound) {
  metadata::Metadata md = metadata::New();
  md.Set("x-debug", "true");
  orvex::Context seen;
  ASSERT_FALSE(Run(metadata::NewIncomingContext(Background(), md), {}, &seen));
  EXPECT_EQ(logger::FromContext(seen)->Options().Level, logger::DebugLevel);
}

TEST_F(LoggerWrapperTest, RequestLoggerCarriesTheRequestIdOfTheContext) {
  orvex::Context seen;
  ASSERT_FALSE(Run(WithRequestId(Background(), "abc"), {}, &seen));
  EXPECT_EQ(logger::FromContext(seen)->Options().Fields, IdFields("abc"));
}

TEST_F(LoggerWrapperTest, StartsFromTheLoggerTheContextCarries) {
  // The level starts at error so that the change to debug is visible, and the name shows that the
  // clone came from this logger and not from the default one.
  auto own = logger::NewRecordingLogger({logger::WithLevel(logger::ErrorLevel),
                                         logger::WithName("own")});
  orvex::Context seen;
  ASSERT_FALSE(Run(logger::NewContext(WithIncoming({{"X-Debug", "true"}}), own), {}, &seen));
  auto l = logger::FromContext(seen);
  EXPECT_EQ(l->Name(), "own");
  EXPECT_EQ(l->Options().Level, logger::DebugLevel);
}

TEST_F(LoggerWrapperTest, HandlerErrorsAreLoggedAtDebugLevel) {
  const orvex::Error boom = orvex::Error::New("boom");
  const struct {
    const char* name;
    logger::Level base;
    orvex::Context ctx;
    orvex::Error result;
    bool logged;
  } cases[] = {
      {"debug base logger", logger::DebugLevel, Background(), boom, true},
      {"x-debug on an info logger", logger::InfoLevel, WithIncoming({{"X-Debug", "true"}}), boom,
       true},
      {"info logger", logger::InfoLevel, Background(), boom, false},
      {"no error", logger::DebugLevel, Background(), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDefault(c.base);
    orvex::Context seen;
    // The comparison also covers the success case: the hook must return the handler's result as it
    // is, logged or not.
    EXPECT_EQ(Run(c.ctx, c.result, &seen), c.result);
    // The hook logs through a clone, yet the record is read from rec_: a clone of the recorder
    // writes to the same list.
    auto records = rec_->Records();
    if (!c.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::DebugLevel);
    EXPECT_EQ(records[0].message, "handler: Greeter.Hello err: boom");
  }
}

TEST_F(LoggerWrapperTest, OptionsAreAppliedOnceToAFreshRecord) {
  // One record, starting at the zero level, changed by each option in list order.
  std::vector<logger::Level> seen_levels;
  Option opt = [&](Options& o) {
    seen_levels.push_back(o.level);
    o.level = logger::DebugLevel;
  };
  // The null option in the middle must be skipped and not called. The first opt sees info and sets
  // debug, so the second sees debug, giving the two levels expected below.
  server::HookHandler hook = NewServerHandler({opt, nullptr, opt});
  EXPECT_EQ(seen_levels, (std::vector<logger::Level>{logger::InfoLevel, logger::DebugLevel}));
  orvex::Context seen;
  server::FuncHandler inner = [&](const orvex::Context& c, const std::shared_ptr<server::Request>&,
                                  codec::AnyRef) -> orvex::Error {
    seen = c;
    return {};
  };
  ASSERT_FALSE(hook(inner)(Background(), req_, nullptr));
  // Still two after wrapping and calling: the options run inside NewServerHandler, not once per
  // handler or request.
  EXPECT_EQ(seen_levels.size(), 2u);
  // Nothing reads the options: the request logger keeps the base logger's level.
  EXPECT_EQ(logger::FromContext(seen)->Options().Level, logger::InfoLevel);
}

TEST_F(LoggerWrapperTest, FromIncomingContext) {
  // With nothing in the context the default logger itself comes back, not a clone, hence the
  // pointer comparison.
  EXPECT_EQ(FromIncomingContext(Background()), rec_);
  EXPECT_EQ(FromIncomingContext(orvex::Context()), rec_);

  std::shared_ptr<logger::Logger> with_id = FromIncomingContext(WithRequestId(Background(), "abc"));
  EXPECT_NE(with_id, rec_);
  EXPECT_EQ(with_id->Options().Fields, IdFields("abc"));

  auto own = logger::NewRecordingLogger();
  // A logger in the context wins over the request id: the same pointer is returned and no id field
  // is added to it.
  EXPECT_EQ(FromIncomingContext(logger::NewContext(WithRequestId(Background(), "abc"), own)), own);
}

// The presets list the request-id hook, then this hook; the server applies them in list order,
// so this one runs outside and its request logger has no request-id field, while records logged
// with the handler's context still get "x-request-id" from the request-id attribute function.
TEST_F(LoggerWrapperTest, PresetOrderWithTheRequestIdHook) {
  requestid::RegisterLogAttributes();
  UseDefault(logger::InfoLevel);  // made after the registration, so it uses the function
  // The first entry is itself a hook, while NewServerHandler here is this wrapper's factory and
  // has to be called to get one.
  std::vector<server::HookHandler> hooks = {requestid::NewServerHandler, NewServerHandler()};
  std::string id;
  server::FuncHandler chain = [&](const orvex::Context& c, const std::shared_ptr<server::Request>&,
                                  codec::AnyRef) -> orvex::Error {
    // Read without a null check because the request-id hook stores an id before it calls the
    // handler.
    id = *c.Value<requestid::RequestIdKey, std::string>();
    auto l = logger::FromContext(c);
    EXPECT_TRUE(l->Options().Fields.empty());
    l->Infof(c, "in handler");
    return {};
  };
  // Each pass wraps the chain built so far, so the last hook in the list is the first to see the
  // call.
  for (const auto& h : hooks) chain = h(chain);
  // The incoming map is empty, so the id is generated during the call; the handler saves it to
  // compare with the record below.
  ASSERT_FALSE(chain(WithIncoming({}), req_, nullptr));

  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  const Value* v = records[0].Field("x-request-id");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, Value(id));
}

}  // namespace
}  // namespace orvex::loggerwrapper
