/*
 * Tests CheckProtoService with small handler structs that agree with the protobuf service Shop,
 * depart from it in one respect, or give the check nothing to compare. The macros describe each
 * struct to the reflection layer under a chosen service name; Check<T> then runs the check on a
 * new instance and returns the error's text, which the table compares word for word, an empty text
 * meaning no complaint.
 */
#include "modules/grpc/internal/proto_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/testdata/proto_check.pb.h"

namespace protocheck {

using orvex::Context;
using orvex::Error;
using StreamPtr = std::shared_ptr<orvex::server::Stream>;

// Handler objects, each described as the service "Shop" (protocheck.Shop in the proto file).
struct Matching {  // what the proto declares; Sell and Upload left out
  Error Buy(const Context&, const Ask&, Answer*) { return {}; }
  Error Watch(const Context&, StreamPtr) { return {}; }
};
// Buy agrees and supplies the package; Refund is the one the service lacks.
struct Missing {
  Error Buy(const Context&, const Ask&, Answer*) { return {}; }
  Error Refund(const Context&, const Ask&, Answer*) { return {}; }
};
// Watch differs in shape, which is reported before its message types are looked at.
struct UnaryForStream {
  Error Buy(const Context&, const Ask&, Answer*) { return {}; }
  Error Watch(const Context&, const Ask&, Answer*) { return {}; }
};
// Sell is there to supply the package: a stream method has no request type to take it from, and
// without one the check would return before it reached Buy.
struct StreamForUnary {
  Error Buy(const Context&, StreamPtr) { return {}; }
  Error Sell(const Context&, const Ask&, Answer*) { return {}; }
};
struct UnaryForClientStream {
  Error Upload(const Context&, const Ask&, Answer*) { return {}; }
};
// Other shares Ask's package, so the service is still found and the request type itself is what
// differs.
struct WrongRequest {
  Error Buy(const Context&, const Other&, Answer*) { return {}; }
};
// Takes its request by pointer, which must resolve to the same descriptor as a reference for the
// reply to be the reported mismatch.
struct WrongReply {
  Error Buy(const Context&, const Ask*, Other*) { return {}; }
};
// Nothing to check against: another name, no protobuf requests, an object the registry refuses.
struct NotInProto {
  // Other would be the wrong reply for Shop.Buy, but under the name Market no service is found and
  // nothing is compared.
  Error Buy(const Context&, const Ask&, Other*) { return {}; }
};
struct PlainRequest {
  std::string text;
};
struct NotProtobuf {
  Error Buy(const Context&, const PlainRequest&, Answer*) { return {}; }
};
// Buy's request is wrong on purpose: Close makes the whole object refused first, so an empty
// result shows that no comparison took place.
struct Unregistrable {
  Error Buy(const Context&, const Other&, Answer*) { return {}; }
  Error Close() { return {}; }
};

}  // namespace protocheck

#define PROTOCHECK_DESCRIBE(T, NAME, ...)                                      \
  template <>                                                                  \
  struct orvex::reflect::Describe<protocheck::T> {                             \
    static constexpr std::string_view kName = NAME;                            \
    static constexpr auto kMethods = reflect::Methods(__VA_ARGS__);            \
  }
// #M turns the method's name into the described name, so Buy becomes Entry("Buy", ...) and the two
// cannot drift apart.
#define PROTOCHECK_ENTRY(T, M) reflect::Entry(#M, &protocheck::T::M)

PROTOCHECK_DESCRIBE(Matching, "Shop", PROTOCHECK_ENTRY(Matching, Buy), PROTOCHECK_ENTRY(Matching, Watch));
PROTOCHECK_DESCRIBE(Missing, "Shop", PROTOCHECK_ENTRY(Missing, Buy), PROTOCHECK_ENTRY(Missing, Refund));
PROTOCHECK_DESCRIBE(UnaryForStream, "Shop", PROTOCHECK_ENTRY(UnaryForStream, Buy),
                    PROTOCHECK_ENTRY(UnaryForStream, Watch));
PROTOCHECK_DESCRIBE(StreamForUnary, "Shop", PROTOCHECK_ENTRY(StreamForUnary, Buy),
                    PROTOCHECK_ENTRY(StreamForUnary, Sell));
PROTOCHECK_DESCRIBE(UnaryForClientStream, "Shop", PROTOCHECK_ENTRY(UnaryForClientStream, Upload));
PROTOCHECK_DESCRIBE(WrongRequest, "Shop", PROTOCHECK_ENTRY(WrongRequest, Buy));
PROTOCHECK_DESCRIBE(WrongReply, "Shop", PROTOCHECK_ENTRY(WrongReply, Buy));
PROTOCHECK_DESCRIBE(NotInProto, "Market", PROTOCHECK_ENTRY(NotInProto, Buy));
PROTOCHECK_DESCRIBE(NotProtobuf, "Shop", PROTOCHECK_ENTRY(NotProtobuf, Buy));
PROTOCHECK_DESCRIBE(Unregistrable, "Shop", PROTOCHECK_ENTRY(Unregistrable, Buy),
                    PROTOCHECK_ENTRY(Unregistrable, Close));
template <>
struct orvex::reflect::Describe<protocheck::PlainRequest> {
  static constexpr auto kFields = reflect::Fields(reflect::Entry("Text", &protocheck::PlainRequest::text));
};

namespace orvex::grpcserver {
namespace {

template <typename T>
std::string Check() {
  return CheckProtoService(std::any(reflect::ValueOf(std::make_shared<T>()))).Text();
}

TEST(CheckProtoService, ComparesTheDescriptionWithTheLinkedService) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Each row's check runs while the table is built, before the first comparison.
  const Case cases[] = {
      {"matching, some methods left out", Check<protocheck::Matching>(), ""},
      {"missing method", Check<protocheck::Missing>(),
       "grpc: handler Shop: method Refund is not declared in protobuf service protocheck.Shop"},
      {"unary handler for a server stream", Check<protocheck::UnaryForStream>(),
       "grpc: handler Shop: method Watch is unary but protocheck.Shop.Watch streams replies"},
      {"streaming handler for a unary method", Check<protocheck::StreamForUnary>(),
       "grpc: handler Shop: method Buy is streaming but protocheck.Shop.Buy is unary"},
      {"unary handler for a client stream", Check<protocheck::UnaryForClientStream>(),
       "grpc: handler Shop: method Upload is unary but protocheck.Shop.Upload streams requests"},
      {"wrong request type", Check<protocheck::WrongRequest>(),
       "grpc: handler Shop: method Buy takes protocheck.Other but protocheck.Shop.Buy takes "
       "protocheck.Ask"},
      {"wrong reply type", Check<protocheck::WrongReply>(),
       "grpc: handler Shop: method Buy replies protocheck.Other but protocheck.Shop.Buy returns "
       "protocheck.Answer"},
      {"no service of that name linked", Check<protocheck::NotInProto>(), ""},
      {"requests that are no protobuf messages", Check<protocheck::NotProtobuf>(), ""},
      {"left to the registry's own refusal", Check<protocheck::Unregistrable>(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An empty std::any and a plain int describe no service, so the check has no complaint; an Error
// that converts to false means success.
TEST(CheckProtoService, ObjectsThatDescribeNothingAreLeftToTheRegistry) {
  EXPECT_FALSE(CheckProtoService(std::any()));
  EXPECT_FALSE(CheckProtoService(std::any(42)));
}

}  // namespace
}  // namespace orvex::grpcserver
