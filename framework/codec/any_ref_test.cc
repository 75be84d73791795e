/*
 * Pins down how AnyRef and AnyConstRef behave once an object's static type has been erased: when
 * they count as absent, how they hand the object back, and whether they offer its bytes, JSON
 * form, protobuf base or Validate. Small local types with and without these abilities drive the
 * checks. Most JSON cases run the same value and text through nlohmann::json directly and compare
 * the results, error texts included.
 */
#include "framework/codec/any_ref.h"
#include "framework/codec/json.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <forward_list>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::codec {
namespace {

struct Point {
  int X = 0;
  int Y = 0;
};
// The generated functions are found by argument-dependent lookup, so the macro must stay in
// Point's namespace. Member names become the keys, and from_json throws if either is missing or
// has the wrong type.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, X, Y)

struct Opaque {
  // Nothing gives this type a to_json or from_json; adding them would break the unsupported-type
  // checks below.
  int n = 0;
};

struct Checked {
  bool ok = true;
  Error Validate() const { return ok ? Error() : Error::New("bad"); }
};

struct CheckedMut {
  Error Validate() { return Error::New("mutable check"); }
};

TEST(AnyRef, AbsentFromDefaultNullptrAndNullPointer) {
  Point* none = nullptr;
  for (const AnyRef& r : {AnyRef(), AnyRef(nullptr), AnyRef(none)}) {
    EXPECT_TRUE(r.IsAbsent());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.Type(), typeid(void));
    EXPECT_EQ(r.Get<Point>(), nullptr);
  }
  // A null C string has no length to measure, so it has to become absent, not empty text.
  const char* no_text = nullptr;
  EXPECT_TRUE(AnyConstRef(no_text).IsAbsent());
}

TEST(AnyRef, GetMatchesExactStaticTypeOnly) {
  Point p;
  AnyRef by_ref(p);
  // A pointer is looked through: the reference holds p itself, so Get asks for Point, not Point*.
  AnyRef by_ptr(&p);
  EXPECT_EQ(by_ref.Get<Point>(), &p);
  EXPECT_EQ(by_ptr.Get<Point>(), &p);
  EXPECT_EQ(by_ref.Get<Opaque>(), nullptr);
  EXPECT_EQ(by_ref.TypeName(), "orvex::codec::(anonymous namespace)::Point");

  // Conversion must carry over the address of p; wrapping by_ref itself would make Get<Point>
  // return null.
  AnyConstRef c(by_ref);
  EXPECT_EQ(c.Get<Point>(), &p);
  const Point& cp = p;
  EXPECT_EQ(AnyConstRef(cp).Get<Point>(), &p);
  EXPECT_EQ(AnyConstRef(&cp).Get<Point>(), &p);
}

TEST(AnyRef, BytesOfByteLikeTypes) {
  std::string s = "abc";
  std::string_view sv = "de";
  std::vector<uint8_t> v = {'f', 'g'};
  char buf[3] = {'h', 'i', 'j'};
  std::span<char> span(buf);
  const char* c = "kl";
  // The references borrow the locals above, which outlive the table. The literal case also checks
  // that the array's terminating zero is left out: four chars give three bytes.
  struct Case {
    AnyConstRef ref;
    std::string want;
  } cases[] = {
      {AnyConstRef(s), "abc"}, {AnyConstRef(sv), "de"},    {AnyConstRef(v), "fg"},
      {AnyConstRef(span), "hij"}, {AnyConstRef("lit"), "lit"}, {AnyConstRef(c), "kl"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.ref.Bytes().has_value()) << tc.want;
    EXPECT_EQ(*tc.ref.Bytes(), tc.want);
  }
  Point p;
  EXPECT_FALSE(AnyConstRef(p).Bytes().has_value());
}

TEST(AnyRef, JsonRoundTripAndUnsupportedTypes) {
  Point p{1, 2};
  auto text = AnyConstRef(p).ToJSON();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, R"({"X":1,"Y":2})");

  Point q;
  // An Error is true when it holds a failure, so ASSERT_FALSE means decoding worked.
  ASSERT_FALSE(AnyRef(q).FromJSON(std::string_view(R"({"X":5,"Y":6})")));
  EXPECT_EQ(q.X, 5);
  EXPECT_EQ(q.Y, 6);

  // The first text fails in the parser, the second in Point's from_json; both exceptions must come
  // back as an Error.
  EXPECT_TRUE(AnyRef(q).FromJSON(std::string_view("{not json")));
  EXPECT_TRUE(AnyRef(q).FromJSON(std::string_view(R"({"X":"text","Y":1})")));

  Opaque o;
  EXPECT_FALSE(AnyConstRef(o).CanEncodeJSON());
  EXPECT_FALSE(AnyRef(o).CanDecodeJSON());
  EXPECT_NE(AnyConstRef(o).ToJSON().error().Text().find("unsupported type"), std::string::npos);
  EXPECT_TRUE(AnyRef(o).FromJSON(std::string_view("{}")));

  nlohmann::json j;
  ASSERT_FALSE(AnyRef(j).FromJSON(std::string_view(R"([1,2])")));
  EXPECT_EQ(*AnyConstRef(j).ToJSON(), "[1,2]");
}

enum Plain { kPlainA = 1, kPlainB = 2 };
enum class Scoped : uint8_t { kX = 3 };
enum class Named { kOne, kTwo };
NLOHMANN_JSON_SERIALIZE_ENUM(Named, {{Named::kOne, "one"}, {Named::kTwo, "two"}})

// Through a reference, a value encodes to nlohmann::json's own text for it, and decoding `text`
// gives nlohmann's value or its very error, although the reference's header never sees
// nlohmann's.
template <typename T>
void ExpectNlohmannForm(const char* name, const T& value, std::string_view text) {
  SCOPED_TRACE(std::string(name) + " from " + std::string(text));
  auto mine = AnyConstRef(value).ToJSON();
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_EQ(*mine, nlohmann::json(value).dump());

  // Both start value-initialised, so a difference can come only from decoding.
  T from_ref{};
  T from_lib{};
  const Error err = AnyRef(from_ref).FromJSON(text);
  std::string lib_err;
  try {
    nlohmann::json::parse(text).get_to(from_lib);
  } catch (const std::exception& e) {
    lib_err = e.what();
  }
  // On success both texts are empty, so this also catches one side failing while the other
  // succeeds.
  EXPECT_EQ(err.Text(), lib_err);
  // After a failure the targets may be partly filled and are not compared. Comparing dumps spares
  // T an operator==, which Point lacks.
  if (!err) {
    EXPECT_EQ(nlohmann::json(from_ref).dump(), nlohmann::json(from_lib).dump());
  }
}

TEST(AnyRef, JsonFormsAreNlohmannsOwn) {
  ExpectNlohmannForm("bool", true, "false");
  ExpectNlohmannForm("bool", true, "3");
  ExpectNlohmannForm("char", 'a', "98");
  // Integers out of range are narrowed, not refused: 300 becomes 44 here and -1 becomes 255 in the
  // next case.
  ExpectNlohmannForm("int8", static_cast<signed char>(5), "300");
  ExpectNlohmannForm("uint8", static_cast<unsigned char>(5), "-1");
  ExpectNlohmannForm("int16", static_cast<short>(5), "1.5");
  ExpectNlohmannForm("int", 5, R"("x")");
  ExpectNlohmannForm("int", -5, "7");
  ExpectNlohmannForm("int64", 5L, "1e30");
  // The largest uint64 does not fit int64, so it must not pass through a signed number.
  ExpectNlohmannForm("uint64", 5UL, "18446744073709551615");
  ExpectNlohmannForm("char16", u'x', "65");
  ExpectNlohmannForm("float", 1.5F, "1e40");
  ExpectNlohmannForm("double", 2.5, "true");
  ExpectNlohmannForm("long double", 2.5L, "4");
  ExpectNlohmannForm("enum", kPlainB, "1");
  ExpectNlohmannForm("scoped enum", Scoped::kX, "300");
  ExpectNlohmannForm("enum with names", Named::kTwo, R"("one")");
  ExpectNlohmannForm("string", std::string("s"), R"("t")");
  ExpectNlohmannForm("string", std::string("s"), "1");
  ExpectNlohmannForm("vector", std::vector<int>{1, 2}, "[3,4,5]");
  ExpectNlohmannForm("vector", std::vector<int>{1, 2}, "{}");
  ExpectNlohmannForm("vector", std::vector<int>{1, 2}, R"([1,"x"])");
  ExpectNlohmannForm("empty vector", std::vector<int>{}, "[]");
  ExpectNlohmannForm("vector<bool>", std::vector<bool>{true, false}, "[false]");
  ExpectNlohmannForm("records", std::vector<Point>{{1, 2}}, R"([{"X":5,"Y":6}])");
  ExpectNlohmannForm("nested", std::vector<std::vector<int>>{{1}, {}}, "[[2],[]]");
  ExpectNlohmannForm("json values", std::vector<nlohmann::json>{1, "a"}, "[true,null]");
  // A fixed-size array needs an element for each slot: two fail at index 2, while in the next case
  // the fourth is ignored.
  ExpectNlohmannForm("std::array", std::array<int, 3>{1, 2, 3}, "[4,5]");
  ExpectNlohmannForm("std::array", std::array<int, 3>{1, 2, 3}, "[4,5,6,7]");
  ExpectNlohmannForm("object", std::map<std::string, int>{{"a", 1}}, R"({"b":2,"c":3})");
  ExpectNlohmannForm("object", std::map<std::string, int>{{"a", 1}}, "[]");
  ExpectNlohmannForm("object of records", std::unordered_map<std::string, Point>{{"p", {}}},
                     R"({"q":{"X":1,"Y":0}})");
  ExpectNlohmannForm("object of arrays", std::map<std::string, std::vector<int>>{{"a", {1}}},
                     R"({"b":[2],"c":"x"})");
  // Keys that are not strings make the map an array of pairs, so {{1, 2}} encodes as [[1,2]]. The
  // three cases after it fail: an object, an entry that is no array, and an entry without its
  // second item.
  ExpectNlohmannForm("pairs", std::map<int, int>{{1, 2}}, "[[3,4],[5,6]]");
  ExpectNlohmannForm("pairs", std::map<int, int>{{1, 2}}, R"({"3":4})");
  ExpectNlohmannForm("pairs", std::map<int, int>{{1, 2}}, "[3]");
  ExpectNlohmannForm("pairs", std::map<int, int>{{1, 2}}, "[[3]]");
  // Duplicates collapse and the order is the set's own: [2,2,1] gives [1,2].
  ExpectNlohmannForm("set", std::set<int>{3, 1}, "[2,2,1]");
  ExpectNlohmannForm("list", std::list<int>{3, 1}, "[2]");
  // This container has no push_back, yet the order 2, 5, 7 has to survive.
  ExpectNlohmannForm("forward_list", std::forward_list<int>{3, 1}, "[2,5,7]");
  ExpectNlohmannForm("deque", std::deque<int>{3, 1}, "[2]");
  ExpectNlohmannForm("pair", std::pair<int, std::string>{1, "a"}, R"([2,"b"])");
  ExpectNlohmannForm("pair", std::pair<int, std::string>{1, "a"}, "[2]");
  ExpectNlohmannForm("tuple", std::tuple<int, bool, std::string>{1, true, "x"}, R"([2,false,"y"])");
  ExpectNlohmannForm("json", nlohmann::json{{"k", 1}}, "[1]");
}

// A range whose elements are of its own type, as std::filesystem::path is.
struct SelfRange {
  // Both ends are equal, so the range is empty. The difficulty is at compile time: asking whether
  // the element type encodes asks the same of SelfRange again, without end unless it is stopped.
  const SelfRange* begin() const { return this; }
  const SelfRange* end() const { return this; }
};

TEST(AnyRef, JsonCapabilitiesByType) {
  Opaque o;
  SelfRange self;
  std::vector<Opaque> opaques;
  std::optional<int> maybe;
  std::map<std::string, Opaque> opaque_map;
  std::string_view view = "v";
  char buf[2] = {'a', 'b'};
  std::span<char> span(buf);
  const char text[] = "lit";
  struct Case {
    const char* name;
    AnyRef ref;
    AnyConstRef cref;
    bool encode;
    bool decode;
  } cases[] = {
      {"type without a JSON form", AnyRef(o), AnyConstRef(o), false, false},
      {"vector of such", AnyRef(opaques), AnyConstRef(opaques), false, false},
      {"map of such", AnyRef(opaque_map), AnyConstRef(opaque_map), false, false},
      {"optional", AnyRef(maybe), AnyConstRef(maybe), false, false},
      {"range of itself", AnyRef(self), AnyConstRef(self), false, false},
      // A view cannot own what it would be decoded to.
      {"string_view", AnyRef(view), AnyConstRef(view), true, false},
      {"span", AnyRef(span), AnyConstRef(span), true, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.cref.CanEncodeJSON(), tc.encode) << tc.name;
    EXPECT_EQ(tc.ref.CanDecodeJSON(), tc.decode) << tc.name;
  }
  EXPECT_EQ(*AnyConstRef(view).ToJSON(), R"("v")");
  EXPECT_EQ(*AnyConstRef(text).ToJSON(), R"("lit")");
  // JSON treats the span as a range of char numbers, 97 and 98, although Bytes gives it as text.
  EXPECT_EQ(*AnyConstRef(span).ToJSON(), "[97,98]");
  EXPECT_NE(AnyRef(view).FromJSON(std::string_view(R"("new text")")).Text().find("cannot unmarshal"),
            std::string::npos);
  EXPECT_EQ(view, "v");
}

TEST(AnyRef, ProtobufMessagesAreRecognised) {
  google::protobuf::Value v;
  v.set_string_value("x");
  AnyRef r(v);
  ASSERT_NE(r.Proto(), nullptr);
  EXPECT_EQ(r.Proto(), static_cast<google::protobuf::Message*>(&v));
  // Message derives from MessageLite, so a full message answers to both.
  EXPECT_EQ(r.ProtoLite(), static_cast<google::protobuf::MessageLite*>(&v));
  EXPECT_NE(AnyConstRef(v).Proto(), nullptr);

  google::protobuf::Message& base = v;
  EXPECT_EQ(AnyRef(base).Proto(), &base);  // a polymorphic reference still counts

  Point p;
  EXPECT_EQ(AnyRef(p).Proto(), nullptr);
  EXPECT_EQ(AnyRef(p).ProtoLite(), nullptr);
}

TEST(AnyRef, ValidateCapability) {
  Checked good;
  Checked bad{false};
  EXPECT_TRUE(AnyConstRef(good).HasValidate());
  EXPECT_FALSE(AnyConstRef(good).Validate());
  EXPECT_EQ(AnyRef(bad).Validate().Text(), "bad");

  CheckedMut m;
  EXPECT_TRUE(AnyRef(m).HasValidate());
  EXPECT_EQ(AnyRef(m).Validate().Text(), "mutable check");
  EXPECT_FALSE(AnyConstRef(m).HasValidate());  // a read-only view cannot call it

  Point p;
  EXPECT_FALSE(AnyRef(p).HasValidate());
  // Validating a type without Validate succeeds, so callers need not ask HasValidate first.
  EXPECT_FALSE(AnyRef(p).Validate());
}

}  // namespace
}  // namespace orvex::codec
