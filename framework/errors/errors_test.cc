#include "framework/codec/json.h"
#include "framework/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::errors {
namespace {

// A failed EXPECT_NE does not stop the test, so the fallback record keeps the caller from reading
// through null. The reference may point into err, so use or copy it while err is alive.
const Error& RecordOf(const orvex::Error& err) {
  const Error* rec = err.As<Error>();
  EXPECT_NE(rec, nullptr) << err.Text();
  // Static, because a reference to it leaves the function.
  static const Error kEmpty;
  return rec ? *rec : kEmpty;
}

// The form Parse gives to text it can't read as a record: the text as Detail and every other field
// empty or zero.
Error WithDetail(std::string detail) { return Error("", std::move(detail), "", 0); }

struct TextCase {
  std::string name;
  Error rec;
  // Expected from String, Marshal and MarshalJSON alike; the next field is what Text must give.
  std::string string_form;
  std::string text;
};

TEST(ErrorTextTest, StringAndErrorText) {
  const std::vector<TextCase> cases = {
      {"empty record is 42 bytes", Error(), R"({"Id":"","Detail":"","Status":"","Code":0})",
       R"({"Id":"","Detail":"","Status":"","Code":0})"},
      {"bad request", RecordOf(BadRequest("Service", "{}", orvex::Error::New("invalid data"))),
       R"({"Id":"Service","Detail":"invalid data","Status":"Bad Request","Code":400})",
       R"({"Id":"Service","Detail":"invalid data","Status":"Bad Request","Code":400})"},
      {"html characters", Error("<id>", "a<b", "x&y", 1),
       R"({"Id":"<id>","Detail":"a<b","Status":"x&y","Code":1})",
       R"({"Id":"\u003cid\u003e","Detail":"a\u003cb","Status":"x\u0026y","Code":1})"},
      {"line and paragraph separators", WithDetail("a\u2028b\u2029c"),
       "{\"Id\":\"\",\"Detail\":\"a\u2028b\u2029c\",\"Status\":\"\",\"Code\":0}",
       R"({"Id":"","Detail":"a\u2028b\u2029c","Status":"","Code":0})"},
      {"double quote", WithDetail(R"(say "hi")"),
       R"({"Id":"","Detail":"say \"hi\"","Status":"","Code":0})",
       R"({"Id":"","Detail":"say \"hi\"","Status":"","Code":0})"},
      {"backslash", WithDetail(R"(C:\dir)"), R"({"Id":"","Detail":"C:\\dir","Status":"","Code":0})",
       R"({"Id":"","Detail":"C:\\dir","Status":"","Code":0})"},
      // The text form is not JSON here; the error text still carries the detail.
      {"apostrophe", WithDetail("can't"), R"({"Id":"","Detail":"can\'t","Status":"","Code":0})",
       R"({"Id":"","Detail":"can't","Status":"","Code":0})"},
      {"line feed", WithDetail("a\nb"), "{\"Id\":\"\",\"Detail\":\"a\nb\",\"Status\":\"\",\"Code\":0}",
       R"({"Id":"","Detail":"a\nb","Status":"","Code":0})"},
      {"other control character", WithDetail("a\x01" "b"),
       "{\"Id\":\"\",\"Detail\":\"a\x01" "b\",\"Status\":\"\",\"Code\":0}",
       R"({"Id":"","Detail":"a\u0001b","Status":"","Code":0})"},
      {"invalid utf-8 becomes U+FFFD per byte", WithDetail("a\xff\xe2\x82" "b"),
       "{\"Id\":\"\",\"Detail\":\"a\uFFFD\uFFFD\uFFFDb\",\"Status\":\"\",\"Code\":0}",
       "{\"Id\":\"\",\"Detail\":\"a\uFFFD\uFFFD\uFFFDb\",\"Status\":\"\",\"Code\":0}"},
      {"valid multi-byte text unchanged", Error("ü", "日本", "🙂", 7),
       R"({"Id":"ü","Detail":"日本","Status":"🙂","Code":7})",
       R"({"Id":"ü","Detail":"日本","Status":"🙂","Code":7})"},
      {"negative code", Error("", "", "", -42), R"({"Id":"","Detail":"","Status":"","Code":-42})",
       R"({"Id":"","Detail":"","Status":"","Code":-42})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.String(), c.string_form);
    EXPECT_EQ(c.rec.Marshal(), c.string_form);
    EXPECT_EQ(c.rec.MarshalJSON(), c.string_form);
    EXPECT_EQ(c.rec.Text(), c.text);
    // The same text must come out when the record is held by the general error type.
    EXPECT_EQ(orvex::Error::Make<Error>(c.rec).Text(), c.text);
  }
}

// The fields mix an apostrophe, control characters, quotes, a backslash and HTML characters, so
// parsing proves that each escape Text writes is valid JSON and decodes to the original character.
TEST(ErrorTextTest, ErrorTextIsJSONOfTheFields) {
  const Error rec("i'd", "line\none\ttab \"q\" \\ <&> \x01", "st\u2028", 12);
  const auto j = nlohmann::json::parse(rec.Text());
  EXPECT_EQ(j.at("Id"), rec.ID);
  EXPECT_EQ(j.at("Detail"), rec.Detail);
  EXPECT_EQ(j.at("Status"), rec.Status);
  EXPECT_EQ(j.at("Code"), rec.Code);
}

TEST(ConstructorTest, CodesAndStatusTexts) {
  struct Case {
    orvex::Error err;
    Error want;
  };
  // The arguments after the ID are a format and its values, so "bad {} of {}" with "field" and 3
  // gives "bad field of 3". New takes the code last and derives Status from it: 404 gives "Not
  // Found", while 499 and 0 have no status text and leave Status empty.
  const std::vector<Case> cases = {
      {BadRequest("svc", "bad {} of {}", "field", 3), Error("svc", "bad field of 3", "Bad Request", 400)},
      {InternalServerError("a", "b"), Error("a", "b", "Internal Server Error", 500)},
      {BadGateway("gw", "{}", "down"), Error("gw", "down", "Bad Gateway", 502)},
      {New("di.reror.uziror", "context deadline exceeded", 408),
       Error("di.reror.uziror", "context deadline exceeded", "Request Timeout", 408)},
      {New("x", "y", 404), Error("x", "y", "Not Found", 404)},
      {New("x", "y", 499), Error("x", "y", "", 499)},
      {New("x", "y", 0), Error("x", "y", "", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.String());
    EXPECT_EQ(RecordOf(c.err), c.want);
  }
}

TEST(UnmarshalTest, FortyBytesOrFewerIsInvalidAndChangesNothing) {
  const std::string forty = R"({"Id":"abcdefghijklmnopqrstuvwxyz01234"})";
  // The braces, key and quotes take 9 bytes and the value 31, which puts the data exactly on the
  // limit.
  ASSERT_EQ(forty.size(), 40u);
  Error rec("keep", "keep", "keep", 9);
  orvex::Error err = rec.Unmarshal(forty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid data");
  // The length is refused before a field is written, so the old values must all survive.
  EXPECT_EQ(rec, Error("keep", "keep", "keep", 9));

  // One more character in the value makes 41 bytes, the shortest data that is accepted.
  const std::string forty_one = R"({"Id":"abcdefghijklmnopqrstuvwxyz012345"})";
  EXPECT_FALSE(rec.Unmarshal(forty_one));
  EXPECT_EQ(rec.ID, "abcdefghijklmnopqrstuvwxyz012345");
}

// The reader cuts the data at commas and colons, even inside quotes, and does not parse it as
// JSON.
TEST(UnmarshalTest, ReadingRules) {
  struct Case {
    std::string name;
    std::string data;
    Error want;  // starting from Error("old-id", "old-detail", "old-status", 1)
  };
  // In the two walk cases colons stand where commas would. With "Id":"":"Detail":"b", Id is piece
  // 0 and its empty value piece 1, so a step of two lands on Detail. With
  // "Id":"a":"skipped":"Detail", a step of three passes over piece 2 and lands on Detail at piece
  // 3. The "+12" case shows that a code may be quoted and carry a plus sign.
  const std::vector<Case> cases = {
      {"absent fields keep their values", R"({"Detail":"only the detail is in this data"})",
       Error("old-id", "only the detail is in this data", "old-status", 1)},
      {"lower-case keys", R"({"id":"a","detail":"b","status":"c","code":-7,"x":"y"})",
       Error("a", "b", "c", -7)},
      {"unknown keys ignored, empty values skipped", R"({"Other":"zzzzzzzzzz","Id":"","Code":"+12"})",
       Error("old-id", "old-detail", "old-status", 12)},
      {"a comma splits a value", R"({"Id":"a,b","Status":"long enough status"})",
       Error("a", "old-detail", "long enough status", 1)},
      {"a colon cuts a value", R"({"Detail":"dial tcp: refused","Status":"st"})",
       Error("old-id", "dial tcp", "st", 1)},
      {"escapes are not undone", R"({"Detail":"say \"hi\" now","Status":"s1234"})",
       Error("old-id", R"(say \"hi\" now)", "s1234", 1)},
      {"after an empty value the walk moves on by two", R"({"Id":"":"Detail":"b":"x":"y","Status":"s1234"})",
       Error("old-id", "b", "s1234", 1)},
      {"after a pair the walk moves on by three", R"({"Id":"a":"skipped":"Detail":"b":"p":"q":"r"})",
       Error("a", "b", "old-status", 1)},
      {"runs of separators count once", R"({,,"Id"::"a",,,"Code":::5,,"Status":"s1234"})",
       Error("a", "old-detail", "s1234", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error rec("old-id", "old-detail", "old-status", 1);
    // Shorter data would be refused for its length, and the case would no longer test its rule.
    ASSERT_GT(c.data.size(), 40u);
    EXPECT_FALSE(rec.Unmarshal(c.data));
    EXPECT_EQ(rec, c.want);
    // A second record with the same old values shows that UnmarshalJSON follows the same rules.
    Error via_json("old-id", "old-detail", "old-status", 1);
    EXPECT_FALSE(via_json.UnmarshalJSON(c.data));
    EXPECT_EQ(via_json, c.want);
  }
}

TEST(UnmarshalTest, BadCodeFailsAtOnceKeepingEarlierFields) {
  struct Case {
    std::string code;
    std::string error;
  };
  // A code must fit 32 signed bits, from -2147483648 to 2147483647. The digits are judged from
  // left to right: 99999999999x is already out of range before its x is reached, while
  // 1x99999999999 stops at the x as bad syntax.
  const std::vector<Case> cases = {
      {R"("x")", R"(parsing "x": invalid syntax)"},
      {" 5", R"(parsing " 5": invalid syntax)"},
      {"2147483648", R"(parsing "2147483648": value out of range)"},
      {"-2147483649", R"(parsing "-2147483649": value out of range)"},
      {"99999999999x", R"(parsing "99999999999x": value out of range)"},
      {"1x99999999999", R"(parsing "1x99999999999": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Error rec;
    // The text around the code is 47 bytes long, so even the one-character code "-" gets past the
    // length limit and fails as a number.
    orvex::Error err =
        rec.Unmarshal(R"({"Id":"abc","Code":)" + c.code + R"(,"Detail":"never read here"})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // Id stands before the bad code and is kept; Detail stands after it and is never reached.
    EXPECT_EQ(rec, Error("abc", "", "", 0));
  }
  Error rec;
  // The lowest 32-bit value is still accepted, one above the first refused value in the table.
  EXPECT_FALSE(rec.Unmarshal(R"({"Id":"abc","Code":-2147483648,"Detail":"d"})"));
  EXPECT_EQ(rec.Code, -2147483648);
}

TEST(ParseTest, Cases) {
  const std::string bad_code = R"({"Id":"abc","Detail":"def","Status":"ghi","Code":"x"})";
  const std::string short_object = R"({"Id":"x","Detail":"y","Code":1})";
  struct Case {
    std::string name;
    std::string text;
    Error want;
  };
  const std::vector<Case> cases = {
      {"round trip of a constructor's text", InternalServerError("a", "b").Text(),
       Error("a", "b", "Internal Server Error", 500)},
      {"round trip of the text form", Error("id", "detail", "status", -3).String(),
       Error("id", "detail", "status", -3)},
      {"plain text becomes the detail", "connection refused", WithDetail("connection refused")},
      {"a short object becomes the detail", short_object, WithDetail(short_object)},
      {"a colon and a comma in the detail are kept", Error("x", "dial tcp: refused, twice", "s", 1).String(),
       Error("x", "dial tcp: refused, twice", "s", 1)},
      {"a caller's data after a colon", New("shop", "no such item: kiwi", 404).Text(),
       Error("shop", "no such item: kiwi", "Not Found", 404)},
      {"escapes are undone", Error("a", "say \"hi\" <now> & \\ then", "c", 2).Text(),
       Error("a", "say \"hi\" <now> & \\ then", "c", 2)},
      {"a quoted code, lower-case keys, other keys", R"({"id":"a","other":{"x":1},"detail":"b:c","code":"+12"})",
       Error("a", "b:c", "", 12)},
      {"a value that is not a string keeps its JSON text", R"({"Id":"abc","Detail":{"k":[1,2]},"Code":3})",
       Error("abc", R"({"k":[1,2]})", "", 3)},
      {"a code that is not an integer", R"({"Id":"abc","Detail":"def","Status":"ghi","Code":5.5})",
       Error("abc", R"({"Id":"abc","Detail":"def","Status":"ghi","Code":5.5})", "ghi", 0)},
      {"a bad code keeps earlier fields and replaces the detail", bad_code,
       Error("abc", bad_code, "ghi", 0)},
      {"JSON white space before the code", R"({"Id":"a","Detail":"b","Status":"c","Code": 5})",
       Error("a", "b", "c", 5)},
      {"JSON white space around the value", " \t\r\n" + Error("a", "b", "c", 2).String() + "\n ",
       Error("a", "b", "c", 2)},
      {"trailing text after the value", Error("a", "b", "c", 2).String() + "x",
       WithDetail(Error("a", "b", "c", 2).String() + "x")},
      {"a byte-order mark is not JSON", "\xEF\xBB\xBF" + Error("a", "b", "c", 2).String(),
       WithDetail("\xEF\xBB\xBF" + Error("a", "b", "c", 2).String())},
      {"an apostrophe escape is not JSON", Error("a", "can't", "c", 2).String(),
       WithDetail(Error("a", "can't", "c", 2).String())},
      {"the sound error text of an apostrophe reads back", Error("a", "can't", "c", 2).Text(),
       Error("a", "can't", "c", 2)},
      {"empty text", "", Error()},
      {"a long JSON string has no keys", R"("a string that is longer than forty bytes, surely")",
       Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.text), c.want) << Parse(c.text).String();
  }
}

TEST(FromErrorTest, Cases) {
  // No error in gives no error out, not an empty record.
  EXPECT_FALSE(FromError(orvex::Error()));

  orvex::Error rec = BadRequest("svc", "nope");
  EXPECT_EQ(FromError(rec), rec);  // the very same record

  orvex::Error plain = FromError(orvex::Error::New("connection refused"));
  EXPECT_EQ(RecordOf(plain), WithDetail("connection refused"));

  // Only the text of the record is passed on here, and its four fields are recovered by parsing
  // that text.
  orvex::Error from_text = FromError(orvex::Error::New(BadGateway("gw", "down").Text()));
  EXPECT_EQ(RecordOf(from_text), Error("gw", "down", "Bad Gateway", 502));

  // Only a record at the top counts; a wrapping error is read from its own text.
  orvex::Error wrapped = orvex::Error::Wrap("call failed", rec);
  orvex::Error from_wrapped = FromError(wrapped);
  EXPECT_NE(from_wrapped, rec);
  // The wrapper's own text is only "call failed", so nothing of the wrapped record's ID or code
  // reaches the result.
  EXPECT_EQ(RecordOf(from_wrapped), WithDetail("call failed"));
}

TEST(RecordTest, ResetEmptiesEverything) {
  Error rec("a", "b", "c", 4);
  rec.Reset();
  EXPECT_EQ(rec, Error());
  // Two bytes above the limit, so the text of an empty record is still long enough to be read
  // back.
  EXPECT_EQ(rec.String().size(), 42u);
}

TEST(RecordTest, NlohmannJSONRoundTrip) {
  const Error rec("svc", "it's <broken>", "Bad Gateway", 502);
  const nlohmann::json j = rec;
  // Compared as parsed values, so the order of the keys plays no part.
  EXPECT_EQ(j, nlohmann::json::parse(rec.Text()));

  Error back;
  j.get_to(back);
  // The apostrophe survives because the JSON value holds the plain character and not the \' of the
  // String form.
  EXPECT_EQ(back, Error("svc", R"(it's <broken>)", "Bad Gateway", 502));

  Error small;
  // A conversion from JSON has no error to return, so data that is too short, here 10 bytes, is
  // reported by throwing. The library's own exceptions do not derive from std::runtime_error and
  // would not pass this check.
  EXPECT_THROW(nlohmann::json::parse(R"({"Id":"x"})").get_to(small), std::runtime_error);
}

}  // namespace
}  // namespace orvex::errors
