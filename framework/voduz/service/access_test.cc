/*
 * Checks the status code in the access record against a table of handler results. Each case puts
 * the hook around a stub handler that returns the case's error, calls the chain once with a fake
 * request, and reads the code back from a recording logger.
 */
#include "framework/voduz/service/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/server/request_test_util.h"
#include "modules/grpc/status.h"

namespace orvex::voduz {
namespace {


// The line names the code the caller gets: a StatusError chooses it on a unary call only, as
// the gRPC server sends it.
TEST(AccessLogTest, CodeIsTheOneTheServerSends) {
  struct Case {
    std::string name;
    Error err;
    // Goes into the fake request. The record and status errors appear with both values: 404 gives
    // NOT_FOUND either way, while ABORTED survives only on the unary call.
    bool stream;
    std::string code;
  };
  const Case cases[] = {
      {"no error", Error(), false, "OK"},
      {"record", errors::New("greeter", "gone", 404), false, "NOT_FOUND"},
      {"record on a stream", errors::New("greeter", "gone", 404), true, "NOT_FOUND"},
      {"status", grpcserver::NewStatusError(::grpc::StatusCode::ABORTED, "no"), false, "ABORTED"},
      {"status on a stream", grpcserver::NewStatusError(::grpc::StatusCode::ABORTED, "no"), true, "UNKNOWN"},
      {"plain", Error::New("boom"), false, "UNKNOWN"},
      {"sentinel", DeadlineExceeded(), true, "DEADLINE_EXCEEDED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = logger::NewRecordingLogger();
    auto chain = AccessLog(rec)([&](const Context&, const std::shared_ptr<server::Request>&, codec::AnyRef) {
      return c.err;
    });
    auto req = std::make_shared<server::testing::FakeRequest>();
    req->stream = c.stream;
    // The hook must pass the handler's error through untouched, whatever code it logs for it.
    EXPECT_EQ(chain(Background(), req, nullptr), c.err);
    auto records = rec->Records();
    // Fatal on a mismatch, because the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    const logger::Value* code = records[0].Field("code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->String(), c.code);
  }
}

}  // namespace
}  // namespace orvex::voduz
