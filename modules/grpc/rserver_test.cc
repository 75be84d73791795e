/*
 * Checks which objects the handler registry accepts, using small handler classes that each fit or
 * break a rule on method shape. The Describe specializations supply the names and method lists
 * that reflection works from, and Object packs an instance the way Register expects it. The tests
 * then look at the stored record through Find or at the text of the error, and the last one also
 * calls a handler through its record.
 */
#include "modules/grpc/internal/rserver.h"

#include <gtest/gtest.h>

#include "framework/server/server.h"

namespace rstest {

struct HelloRequest {
  std::string name;
};
struct HelloReply {
  std::string message;
};
// Counts as unexported because of its lower-case first letter, which the name in its Describe has
// to keep.
struct privateRequest {};

class Greeter {
 public:
  orvex::Error Hello(const orvex::Context&, const HelloRequest& req, HelloReply* rsp) {
    rsp->message = "Hello " + req.name;
    return {};
  }
  // With the receiver this makes three inputs, the streaming shape; Hello has four, the unary one.
  orvex::Error Watch(const orvex::Context&, std::shared_ptr<orvex::server::Stream>) { return {}; }
};

// Hello alone would be accepted; Close, with no parameters, gets the whole object refused.
class WithClose {
 public:
  orvex::Error Hello(const orvex::Context&, const HelloRequest&, HelloReply*) { return {}; }
  orvex::Error Close() { return {}; }
};

// The reply is taken by value, where a pointer is required.
class ValueReply {
 public:
  orvex::Error Hello(const orvex::Context&, const HelloRequest&, HelloReply) { return {}; }
};

// The request is a pointer to an unexported type, so the check has to look through the pointer to
// refuse it.
class PrivateArg {
 public:
  orvex::Error Hello(const orvex::Context&, const privateRequest*, HelloReply*) { return {}; }
};

class PointerArg {
 public:
  orvex::Error Hello(const orvex::Context&, const HelloRequest* req, HelloReply* rsp) {
    rsp->message = req->name;
    return {};
  }
};

}  // namespace rstest

// kName is also the key under which Find returns the service, and kMethods supplies the keys of
// its method map.
template <>
struct orvex::reflect::Describe<rstest::Greeter> {
  static constexpr std::string_view kName = "Greeter";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &rstest::Greeter::Hello),
                                                    reflect::Entry("Watch", &rstest::Greeter::Watch));
};
template <>
struct orvex::reflect::Describe<rstest::WithClose> {
  static constexpr std::string_view kName = "WithClose";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &rstest::WithClose::Hello),
                                                    reflect::Entry("Close", &rstest::WithClose::Close));
};
template <>
struct orvex::reflect::Describe<rstest::ValueReply> {
  static constexpr std::string_view kName = "ValueReply";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &rstest::ValueReply::Hello));
};
template <>
struct orvex::reflect::Describe<rstest::PrivateArg> {
  static constexpr std::string_view kName = "PrivateArg";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &rstest::PrivateArg::Hello));
};
template <>
struct orvex::reflect::Describe<rstest::PointerArg> {
  static constexpr std::string_view kName = "PointerArg";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &rstest::PointerArg::Hello));
};
template <>
struct orvex::reflect::Describe<rstest::HelloRequest> {
  static constexpr std::string_view kName = "HelloRequest";
};
template <>
struct orvex::reflect::Describe<rstest::HelloReply> {
  static constexpr std::string_view kName = "HelloReply";
};
template <>
struct orvex::reflect::Describe<rstest::privateRequest> {
  static constexpr std::string_view kName = "privateRequest";
};

namespace orvex::grpcserver {
namespace {

// Wraps the instance in a reflect::Value before the std::any, since Register unpacks its argument
// with reflect::FromAny.
template <typename T>
std::any Object() {
  return std::any(reflect::ValueOf(std::make_shared<T>()));
}

TEST(HandlerRegistry, RegistersUnaryAndStreamingMethods) {
  RServer rpc;
  ASSERT_FALSE(rpc.Register(Object<rstest::Greeter>()));
  auto svc = rpc.Find("Greeter");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->name, "Greeter");
  ASSERT_EQ(svc->method.size(), 2u);
  EXPECT_FALSE(svc->method.at("Hello").stream);
  EXPECT_TRUE(svc->method.at("Watch").stream);
  EXPECT_EQ(rpc.Find("Missing"), nullptr);

  // This is a different instance of the same type: the name alone makes it a duplicate.
  Error again = rpc.Register(Object<rstest::Greeter>());
  EXPECT_EQ(again.Text(), "rpc: service already defined: Greeter");
}

TEST(HandlerRegistry, RefusesUnsuitableObjects) {
  struct Case {
    std::any object;
    std::string want_prefix;
  };
  // The first three objects fail on a method, the last for want of a service name, as a plain
  // vector has no description here.
  const Case cases[] = {
      {Object<rstest::WithClose>(), "method Close of "},
      {Object<rstest::ValueReply>(), "method Hello reply type not a pointer: "},
      {Object<rstest::PrivateArg>(), "Hello argument type not exported: "},
      {std::any(std::vector<int>{1}), "rpc: no service name for type "},
  };
  for (const Case& c : cases) {
    RServer rpc;
    Error err = rpc.Register(c.object);
    ASSERT_TRUE(err) << c.want_prefix;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with the prefix.
    EXPECT_EQ(err.Text().rfind(c.want_prefix, 0), 0u) << err.Text();
  }
  // The single input reported for Close is its receiver.
  RServer rpc;
  Error close = rpc.Register(Object<rstest::WithClose>());
  EXPECT_NE(close.Text().find("has wrong number of ins: 1"), std::string::npos) << close.Text();
  EXPECT_EQ(rpc.Find("WithClose"), nullptr) << "a refused object registers nothing";
}

TEST(HandlerRegistry, PointerRequestQualifiesAndCallsThrough) {
  RServer rpc;
  ASSERT_FALSE(rpc.Register(Object<rstest::PointerArg>()));
  auto svc = rpc.Find("PointerArg");
  const MethodType& mt = svc->method.at("Hello");
  // ArgType is the pointer type here, so Elem gives the struct to allocate, and the new value is
  // itself the pointer that the handler takes.
  reflect::Value req = reflect::New(mt.ArgType->Elem());
  req.Get<rstest::HelloRequest>()->name = "x";
  rstest::HelloReply rsp;
  // The arguments follow the order of the method's inputs: receiver, context, request, reply. The
  // reply is passed by address, so the handler's write shows up in rsp.
  EXPECT_FALSE(mt.method->Invoke({svc->rcvr, reflect::Arg(Background()), reflect::Arg(req), reflect::Arg(&rsp)}));
  EXPECT_EQ(rsp.message, "x");
}

}  // namespace
}  // namespace orvex::grpcserver
