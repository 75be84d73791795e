/*
 * Checks the extraction rules against described C++ types. Service has one method per shape, its
 * Describe specialisation makes those methods visible to reflection, and the first test looks each
 * one up by name and compares the endpoint with a table row. The other two tests feed type
 * descriptions straight to ExtractValue and ExtractSubValue. The names of the helper types are
 * test data too, since they are what the functions return.
 */
#include "framework/register/extract.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvex::registry::extracttest {

struct Request {
  std::string text;
};
struct Reply {
  std::string text;
};
// The lower-case first letter is the point of this type: ExtractValue gives an empty name for it,
// so renaming it to Lower would turn LowerRequest into an endpoint.
struct lower {};
// The pure virtual Send makes this an abstract class. The Watch row expects it, held by
// shared_ptr, to count as an interface and so to set the stream flag.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Error Send(const Reply& r) = 0;
};

// One method per shape of the endpoint rules.
class Service {
 public:
  Error Unary(const orvex::Context&, const Request&, Reply*) { return {}; }
  // With the receiver this has three parameters, so request and response are In(1) and In(2);
  // Unary has four and both move up by one.
  Error NoContext(const Request&, Reply*) { return {}; }
  Error Watch(const orvex::Context&, std::shared_ptr<Stream>) { return {}; }
  Error Callback(const orvex::Context&, std::function<Error(const Reply&)>) { return {}; }
  // Two parameters with the receiver, and five in TooMany: the counts just outside the accepted 3
  // and 4.
  Error TooFew(const orvex::Context&) { return {}; }
  Error TooMany(const orvex::Context&, const Request&, Reply*, int) { return {}; }
  Error ListRequest(const orvex::Context&, const std::vector<Request>&, Reply*) { return {}; }
  // The map sits behind a pointer, so this row also shows that the kind is checked after the
  // pointer is followed.
  Error MapReply(const orvex::Context&, const Request&, std::map<std::string, int>*) { return {}; }
  Error LowerRequest(const orvex::Context&, const lower&, Reply*) { return {}; }
  Error Unnamed(const orvex::Context&, const Request&, int**) { return {}; }
  // Same signature as Unary, so the refusal can come only from the export check.
  Error hidden(const orvex::Context&, const Request&, Reply*) { return {}; }
};

}  // namespace orvex::registry::extracttest

// The specialisation has to be declared before anything instantiates Describe for Service, which
// is why it stands between the types and the tests.
template <>
struct orvex::reflect::Describe<orvex::registry::extracttest::Service> {
  using S = orvex::registry::extracttest::Service;
  // A method added to Service needs an entry here too, or MethodOf will not find it.
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Unary", &S::Unary), reflect::Entry("NoContext", &S::NoContext),
      reflect::Entry("Watch", &S::Watch), reflect::Entry("Callback", &S::Callback),
      reflect::Entry("TooFew", &S::TooFew), reflect::Entry("TooMany", &S::TooMany),
      reflect::Entry("ListRequest", &S::ListRequest), reflect::Entry("MapReply", &S::MapReply),
      reflect::Entry("LowerRequest", &S::LowerRequest), reflect::Entry("Unnamed", &S::Unnamed),
      reflect::Entry("hidden", &S::hidden));
};

namespace orvex::registry {
namespace {

using extracttest::Service;

const reflect::Method& MethodOf(std::string_view name) {
  const reflect::Method* m = reflect::TypeOf<Service*>()->MethodByName(name);
  EXPECT_NE(m, nullptr) << name;
  return *m;
}

TEST(ExtractEndpoint, ShapesOfMethods) {
  struct Case {
    std::string method;
    bool endpoint;
    std::string request, response;
    bool stream = false;
  };
  const std::vector<Case> cases = {
      {"Unary", true, "Request", "Reply"},
      {"NoContext", true, "Request", "Reply"},
      // A stream: the request is the context's type, the response the stream interface.
      {"Watch", true, "Context", "Stream", true},
      // A function as the response is a stream too, but has no name: no endpoint.
      {"Callback", false, "", ""},
      {"TooFew", false, "", ""},
      {"TooMany", false, "", ""},
      {"ListRequest", false, "", ""},
      {"MapReply", false, "", ""},
      {"LowerRequest", false, "", ""},
      {"Unnamed", false, "", ""},
      {"hidden", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto ep = ExtractEndpoint(MethodOf(c.method));
    // Compares presence in both directions, so a refused shape that yields an endpoint fails as
    // well. A mismatch ends the test, and later rows are not run.
    ASSERT_EQ(ep != nullptr, c.endpoint);
    if (!ep) continue;
    EXPECT_EQ(ep->Name, c.method);
    EXPECT_EQ(ep->Request, c.request);
    EXPECT_EQ(ep->Response, c.response);
    // Holds for plain endpoints too: their metadata is present but empty, which the JSON encoding
    // writes as {} and not as null.
    EXPECT_FALSE(ep->Metadata.IsAbsent());
    if (c.stream) {
      // ExtractEndpoint sets the key as "stream"; comparing the raw map pins the spelling under
      // which it is stored.
      EXPECT_EQ(ep->Metadata.Raw(), (metadata::Metadata::Map{{"Stream", "true"}}));
    } else {
      EXPECT_EQ(ep->Metadata.Len(), 0u);
    }
  }
}

TEST(ExtractValue, NamesOfTypes) {
  struct Case {
    const reflect::Type* type;
    int depth;
    std::string want;
  };
  // The depth rows sit on both sides of the limit: 2 still gives a name, 3 does not.
  const std::vector<Case> cases = {
      {reflect::TypeOf<extracttest::Request>(), 0, "Request"},
      {reflect::TypeOf<extracttest::Request*>(), 0, "Request"},
      {reflect::TypeOf<std::shared_ptr<extracttest::Request>>(), 0, "Request"},
      {reflect::TypeOf<extracttest::Request**>(), 0, ""},  // one pointer is followed, not two
      {reflect::TypeOf<extracttest::Request>(), 3, ""},
      {reflect::TypeOf<extracttest::Request>(), 2, "Request"},
      {nullptr, 0, ""},
      {reflect::TypeOf<std::vector<extracttest::Request>>(), 0, ""},
      {reflect::TypeOf<std::map<std::string, int>>(), 0, ""},
      {reflect::TypeOf<extracttest::lower>(), 0, ""},
      {reflect::TypeOf<std::string>(), 0, ""},  // "string" begins with a lower-case letter
      {reflect::TypeOf<std::shared_ptr<extracttest::Stream>>(), 0, "Stream"},
      {reflect::TypeOf<Error>(), 0, ""},
      {reflect::TypeOf<orvex::Context>(), 0, "Context"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractValue(c.type, c.depth), c.want)
        << (c.type ? c.type->String() : "null") << " at " << c.depth;
  }
}

TEST(ExtractSubValue, TheLastOfOneToThreeParameters) {
  using extracttest::Request;
  struct Case {
    const reflect::Type* fn;
    std::string want;
  };
  const std::vector<Case> cases = {
      {reflect::TypeOf<std::function<Error(const Request&)>>(), "Request"},
      {reflect::TypeOf<std::function<Error(const orvex::Context&, Request*)>>(), "Request"},
      {reflect::TypeOf<Error (Service::*)(const orvex::Context&, const Request&)>(), "Request"},
      {reflect::TypeOf<std::function<Error()>>(), ""},
      {reflect::TypeOf<std::function<Error(const orvex::Context&, const Request&, int, int)>>(), ""},
      {reflect::TypeOf<std::function<Error(const orvex::Context&, const extracttest::lower&)>>(), ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractSubValue(c.fn), c.want) << (c.fn ? c.fn->String() : "null");
  }
}

}  // namespace
}  // namespace orvex::registry
