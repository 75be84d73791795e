#include "framework/codec/any_ref.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace orvex::codec {
namespace {

struct Point {
  int X = 0;
  int Y = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, X, Y)

struct Opaque {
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
  const char* no_text = nullptr;
  EXPECT_TRUE(AnyConstRef(no_text).IsAbsent());
}

TEST(AnyRef, GetMatchesExactStaticTypeOnly) {
  Point p;
  AnyRef by_ref(p);
  AnyRef by_ptr(&p);
  EXPECT_EQ(by_ref.Get<Point>(), &p);
  EXPECT_EQ(by_ptr.Get<Point>(), &p);
  EXPECT_EQ(by_ref.Get<Opaque>(), nullptr);
  EXPECT_EQ(by_ref.TypeName(), "orvex::codec::(anonymous namespace)::Point");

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
  ASSERT_FALSE(AnyRef(q).FromJSON(std::string_view(R"({"X":5,"Y":6})")));
  EXPECT_EQ(q.X, 5);
  EXPECT_EQ(q.Y, 6);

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

TEST(AnyRef, ProtobufMessagesAreRecognised) {
  google::protobuf::Value v;
  v.set_string_value("x");
  AnyRef r(v);
  ASSERT_NE(r.Proto(), nullptr);
  EXPECT_EQ(r.Proto(), static_cast<google::protobuf::Message*>(&v));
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
  EXPECT_FALSE(AnyRef(p).Validate());
}

}  // namespace
}  // namespace orvex::codec
