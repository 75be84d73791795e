/*
 * Checks how a request id is resolved around a server handler, how it is read from and written to
 * call metadata, and how it reaches log records. The fixture wraps a capturing handler with
 * NewServerHandler, and the tests then compare the id in three places: the RequestIdKey value, the
 * incoming metadata and the outgoing metadata. Several tests also read the context that was passed
 * in, because the id has to show up in the metadata maps it already holds. The default logger and
 * the id generator are shared by the whole process, so the fixture sets the logger before a test
 * and resets both afterwards.
 */
#include "framework/voduz/wrapper/requestid/requestid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/server/request_test_util.h"

namespace orvex::requestid {
namespace {

using ::testing::ElementsAre;

using server::testing::FakeRequest;

// Accepts only the lower-case version-4 form: the third group must start with 4 and the fourth
// with 8, 9, a or b.
bool IsUUID(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Gives nullopt both when there is no metadata and when the header is absent, but an empty string
// when the header is present and empty. The raw map is searched by exact spelling, so an id stored
// under "x-request-id" would count as missing.
std::optional<std::string> Incoming(const orvex::Context& ctx) {
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  if (!ok) return std::nullopt;
  auto it = md.Raw().find("X-Request-Id");
  return it == md.Raw().end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> Outgoing(const orvex::Context& ctx) {
  auto [md, ok] = metadata::FromOutgoingContext(ctx);
  if (!ok) return std::nullopt;
  auto it = md.Raw().find("X-Request-Id");
  return it == md.Raw().end() ? std::nullopt : std::optional(it->second);
}

// Keeps an absent id (nullopt) apart from an empty one, which the "empty id in the context" row
// depends on.
std::optional<std::string> InContext(const orvex::Context& ctx) {
  const std::string* v = ctx.Value<RequestIdKey, std::string>();
  return v ? std::optional(*v) : std::nullopt;
}

// The context a server hands to its hooks: the request headers as incoming metadata (stored
// through Set, so canonical), and the empty outgoing holder that NewIncomingContext adds.
orvex::Context ServerContext(const std::vector<std::string>& headers) {
  // The headers are a flat list of alternating keys and values: {"x-request-id", "abc"} is one
  // header.
  metadata::Metadata md = metadata::New();
  md.Set(headers);
  return metadata::NewIncomingContext(Background(), md);
}

class RequestIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level is needed because the hook's generation failure is logged at that level.
    rec_ = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
    logger::SetDefaultLogger(rec_);
  }
  void TearDown() override {
    logger::SetDefaultLogger(nullptr);
    // Without this, the failing generator of GenerationFailureSkipsTheHandler would stay in force
    // for later tests.
    SetGenerateForTesting(nullptr);
  }

  // Runs the hook around a handler that keeps the context it was given.
  orvex::Error RunHook(const orvex::Context& ctx, orvex::Context* seen, int* calls) {
    // The lambda refers to this call's arguments, which is enough because the wrapped handler runs
    // before RunHook returns.
    server::FuncHandler inner = [&](const orvex::Context& c, const std::shared_ptr<server::Request>& r,
                                    codec::AnyRef rsp) -> orvex::Error {
      ++*calls;
      *seen = c;
      // Comparing addresses, here and for the reply, proves that the hook hands on the caller's
      // own objects and not copies.
      EXPECT_EQ(r, req_);
      EXPECT_EQ(rsp.Get<std::string>(), &reply_);
      return handler_err_;
    };
    return NewServerHandler(inner)(ctx, req_, reply_);
  }

  std::shared_ptr<logger::RecordingLogger> rec_;
  std::shared_ptr<server::Request> req_ = std::make_shared<FakeRequest>();
  std::string reply_;
  orvex::Error handler_err_;
};

TEST(RequestIdKeys, DefaultKeyIsCanonical) {
  EXPECT_EQ(DefaultKey(), "X-Request-Id");
  EXPECT_EQ(lowCaseKey, "x-request-id");
}

TEST_F(RequestIdTest, ResolutionPutsTheIdWhereItWasMissing) {
  // Two rows keep an empty id where it was found: an empty header stays "" in the incoming
  // metadata, and an empty context value stays "" in the context, while the other two places get
  // the fresh id.
  const struct {
    const char* name;
    orvex::Context ctx;
    // Expected afterwards; "*" means a fresh UUID, the same in every place that expects "*".
    std::optional<std::string> context, incoming, outgoing;
    bool generated;
  } cases[] = {
      {"no header", ServerContext({}), "*", "*", "*", true},
      {"header abc", ServerContext({"x-request-id", "abc"}), "abc", "abc", "abc", false},
      {"empty header", ServerContext({"X-Request-Id", ""}), "*", "", "*", true},
      {"no metadata at all", Background(), "*", "*", "*", true},
      {"empty id in the context",
       WithValue<RequestIdKey>(ServerContext({}), std::string()), "", "*", "*", true},
      {"id in the context wins",
       WithValue<RequestIdKey>(ServerContext({"x-request-id", "abc"}), std::string("ctx-id")),
       "ctx-id", "ctx-id", "ctx-id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder serves all rows, so a message left from an earlier row would break the checks
    // on the records.
    rec_->Clear();
    orvex::Context seen;
    int calls = 0;
    ASSERT_FALSE(RunHook(c.ctx, &seen, &calls));
    ASSERT_EQ(calls, 1);

    // The outgoing metadata serves as the reference since no row expects it to be empty: it holds
    // either the fresh id or the caller's.
    std::optional<std::string> fresh = Outgoing(seen);
    ASSERT_TRUE(fresh.has_value());
    if (c.generated) {
      EXPECT_TRUE(IsUUID(*fresh)) << *fresh;
      EXPECT_THAT(rec_->Records(), ElementsAre(::testing::Field(
                                       &logger::RecordedEntry::message,
                                       "requestid genereated " + *fresh)));
    } else {
      EXPECT_TRUE(rec_->Records().empty());
    }
    // Replaces "*" by the id just read. For "empty header" the three checks become fresh, "" and
    // fresh.
    auto expect = [&](const std::optional<std::string>& want) {
      return want == "*" ? fresh : want;
    };
    EXPECT_EQ(InContext(seen), expect(c.context));
    EXPECT_EQ(Incoming(seen), expect(c.incoming));
    EXPECT_EQ(Outgoing(seen), expect(c.outgoing));
  }
}

// The id goes back out in the response headers, so a caller's id the gRPC library would refuse
// to send is replaced everywhere by a fresh one; every sendable id stays.
TEST_F(RequestIdTest, CallerIdsThatCannotBeSentBackAreReplaced) {
  // The rows probe both limits: bytes 0x20 to 0x7e are kept while 0x7f and 0x80 are not, and 512
  // bytes pass while 513 do not. The NUL row gives its length, 5, because a plain literal would
  // end at "ab", an id that would be kept.
  const struct {
    const char* name;
    std::string id;
    bool kept;
  } cases[] = {
      {"tab", "abc\tdef", false},
      {"DEL 0x7f", "abc\x7f", false},
      {"byte 0x80", "abc\x80", false},
      {"byte 0xff", "\xff", false},
      {"UTF-8 text", "caf\xc3\xa9", false},
      {"NUL", std::string("ab\0cd", 5), false},
      {"CR LF", "abc\r\nx-injected: 1", false},
      {"513 bytes", std::string(513, 'a'), false},
      {"512 bytes", std::string(512, 'a'), true},
      {"UUID", "3f2b8c1e-9d4a-4e6f-8b7c-2a1d0e9f8c7b", true},
      {"spaces inside", "order 42 / retry 1", true},
      {"all printable ASCII", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->Clear();
    orvex::Context dispatch = ServerContext({"x-request-id", c.id});
    orvex::Context seen;
    int calls = 0;
    ASSERT_FALSE(RunHook(dispatch, &seen, &calls));
    ASSERT_EQ(calls, 1);

    const std::optional<std::string> id = InContext(seen);
    ASSERT_TRUE(id.has_value());
    if (c.kept) {
      EXPECT_EQ(*id, c.id);
      EXPECT_TRUE(rec_->Records().empty());
    } else {
      EXPECT_TRUE(IsUUID(*id)) << *id;
      EXPECT_EQ(rec_->Records().size(), 1u);
    }
    // One id everywhere, also in the holders the server reads after the chain.
    EXPECT_EQ(Incoming(seen), id);
    EXPECT_EQ(Outgoing(seen), id);
    // Reads the context passed in, not the one the handler saw, so the id must have been written
    // into the existing holder.
    EXPECT_EQ(Outgoing(dispatch), id);
  }
}

TEST_F(RequestIdTest, EachRequestGetsItsOwnId) {
  orvex::Context a, b;
  int calls = 0;
  ASSERT_FALSE(RunHook(ServerContext({}), &a, &calls));
  ASSERT_FALSE(RunHook(ServerContext({}), &b, &calls));
  // Also fails when neither context has an id, since two nullopts are equal.
  EXPECT_NE(InContext(a), InContext(b));
}

TEST_F(RequestIdTest, TheServersOutgoingHolderReceivesTheId) {
  // The server reads the outgoing metadata from the context it passed in, after the chain.
  orvex::Context dispatch = ServerContext({});
  orvex::Context seen;
  int calls = 0;
  ASSERT_FALSE(RunHook(dispatch, &seen, &calls));
  // Needed before the comparisons: two missing ids would compare equal and hide a failure.
  ASSERT_TRUE(Outgoing(dispatch).has_value());
  EXPECT_EQ(Outgoing(dispatch), InContext(seen));
  EXPECT_EQ(Incoming(dispatch), InContext(seen));
}

TEST_F(RequestIdTest, ReturnsTheHandlersResultUnchanged) {
  handler_err_ = orvex::Error::New("boom");
  orvex::Context seen;
  int calls = 0;
  // The handler's error must come back as it is, without being wrapped.
  EXPECT_EQ(RunHook(ServerContext({}), &seen, &calls), handler_err_);
  EXPECT_EQ(calls, 1);
}

TEST_F(RequestIdTest, GenerationFailureSkipsTheHandler) {
  SetGenerateForTesting([]() -> orvex::Result<std::string> {
    static const orvex::Error err = orvex::Error::New("no entropy");
    return err;
  });
  orvex::Context seen;
  int calls = 0;
  orvex::Error err = RunHook(ServerContext({}), &seen, &calls);
  EXPECT_EQ(err.Text(), "no entropy");
  // The count stays 0 because the hook returns the generator's error before it reaches the
  // handler.
  EXPECT_EQ(calls, 0);
  auto records = rec_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::DebugLevel);
  EXPECT_EQ(records[0].message, "requestid generation error no entropy");
}

TEST(RequestIdMetadata, GetIncomingRequestId) {
  EXPECT_EQ(GetIncomingRequestId(Background()), std::pair(std::string(), false));
  // Metadata without the header gives the same answer as no metadata.
  EXPECT_EQ(GetIncomingRequestId(ServerContext({"other", "x"})), std::pair(std::string(), false));
  EXPECT_EQ(GetIncomingRequestId(ServerContext({"x-request-id", "abc"})),
            std::pair(std::string("abc"), true));
}

TEST(RequestIdMetadata, SetWritesTheExistingMapInPlace) {
  metadata::Metadata md = metadata::New();
  orvex::Context ctx = metadata::NewOutgoingContext(Background(), md);
  orvex::Context out = SetOutgoingRequestId(ctx, "id-1");
  // The write went through ctx, yet md shows it: both share one map.
  EXPECT_EQ(md.Raw().at("X-Request-Id"), "id-1");
  auto [got, ok] = metadata::FromOutgoingContext(out);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(got.SameMap(md));
}

TEST(RequestIdMetadata, SetWithoutAnyHolderDerivesAContext) {
  orvex::Context base = WithValue<RequestIdKey>(Background(), std::string("kept"));
  orvex::Context in = SetIncomingRequestId(base, "id-2");
  EXPECT_EQ(Incoming(in), "id-2");
  EXPECT_EQ(InContext(in), "kept");
  // The base context must stay without metadata; only the returned context has the new holder.
  EXPECT_FALSE(metadata::FromIncomingContext(base).second);

  // A default-constructed context is accepted as a base too.
  orvex::Context out = SetOutgoingRequestId(orvex::Context(), "id-3");
  EXPECT_EQ(Outgoing(out), "id-3");
  EXPECT_EQ(metadata::FromOutgoingContext(out).first.Len(), 1u);
}

TEST(RequestIdLogAttributes, AddsTheIdFromTheContext) {
  EXPECT_TRUE(LogAttributes(Background()).empty());
  // A value of another type under the same key adds no attribute.
  EXPECT_TRUE(LogAttributes(WithValue<RequestIdKey>(Background(), 42)).empty());
  EXPECT_THAT(LogAttributes(WithValue<RequestIdKey>(Background(), std::string("abc"))),
              ElementsAre(logger::Value("x-request-id"), logger::Value("abc")));
}

TEST(RequestIdLogAttributes, RegistersOnceAndLoggersMadeLaterUseIt) {
  RegisterLogAttributes();
  // Counted after the first call and compared with itself, so other registered functions do not
  // matter.
  const size_t registered = logger::DefaultContextAttrFuncs().size();
  RegisterLogAttributes();
  EXPECT_EQ(logger::DefaultContextAttrFuncs().size(), registered);

  // Made after the registration, so that it picks up the attribute function.
  auto rec = logger::NewRecordingLogger();
  rec->Infof(WithValue<RequestIdKey>(Background(), std::string("abc")), "served");
  rec->Infof(Background(), "no id");
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 2u);
  const logger::Value* v = records[0].Field("x-request-id");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, logger::Value("abc"));
  EXPECT_EQ(records[1].Field("x-request-id"), nullptr);
}

}  // namespace
}  // namespace orvex::requestid
