/*
 * Exercises the raw JSON codec through its public calls and checks the exact text, bytes or
 * decoded values that come back. Most tests share a fixture holding one codec, encode a broker
 * message, protobuf message, frame or plain record, and often decode the result again to prove the
 * round trip. Small local types stand for plain values with a JSON form, values that embed raw
 * JSON, and values with no JSON form. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE around Unmarshal, ReadBody or Write means success, while Marshal returns a Result
 * that is tested with ok().
 */
#include "framework/codec/json.h"
#include "framework/voduz/codec/rawjson/rawjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "framework/broker/broker.h"
#include "framework/logger/logger_test_util.h"
#include "framework/voduz/codec/rawjson/testdata/strict.pb.h"
#include "framework/voduz/codec/rawjson/testdata/test.pb.h"
#include "modules/protoframe/codec/frame.pb.h"

namespace orvex::rawjson {
namespace {

using google::protobuf::util::MessageDifferencer;
using nlohmann::json;
using orvex::rawjson::test::Item;
using orvex::rawjson::test::Strict;

// Plain value for the path that uses nlohmann::json. Its int member gives the number checks a
// range to exceed, and its defaulted equality lets a round trip be compared in one step.
struct Record {
  std::string Name;
  int Count = 0;
  std::vector<double> Values;
  friend bool operator==(const Record&, const Record&) = default;
};
// The generated functions must be in the same namespace as Record, because nlohmann::json finds
// them by argument-dependent lookup. Decoding needs all three keys: a missing one is an error, so
// the test documents spell out even an empty Values.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Record, Name, Count, Values)

struct Opaque {
  // Deliberately has no to_json or from_json, so encoding or decoding it has to fail. Adding a
  // JSON form here would break the tests that expect an error.
  int n = 0;
};

// A record that forwards JSON it does not read.
struct Forward {
  std::string Name;
  codec::Frame Payload;
  codec::RawMessage Raw;
  std::vector<codec::Frame> List;
  friend bool operator==(const Forward&, const Forward&) = default;
};
// Members are listed in declaration order, but encoded objects come out with sorted keys: List,
// Name, Payload, Raw. Expected texts compared as strings must follow the sorted order.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Forward, Name, Payload, Raw, List)

broker::Message BrokerMessage(std::string body, metadata::Metadata::Map header) {
  // An empty header map gives a message that takes the header-less path in Marshal, where the body
  // is returned as it is. Tests of the envelope must therefore pass at least one header.
  broker::Message m;
  m.Header = metadata::Metadata(std::move(header));
  m.Body = codec::RawMessage(std::move(body));
  return m;
}

class RawJsonTest : public ::testing::Test {
 protected:
  std::shared_ptr<Codec> c_ = NewCodec();
};

TEST_F(RawJsonTest, Names) {
  EXPECT_EQ(c_->String(), "rawjson");
  EXPECT_EQ(c_->Name(), "rawjson");
  // ReadHeader must accept a null message and leave the stream alone; the read position of 0
  // afterwards proves that the "x" was not consumed.
  std::istringstream r("x");
  EXPECT_FALSE(c_->ReadHeader(r, nullptr, codec::MessageType::Event));
  EXPECT_EQ(r.tellg(), 0);
}

// ---- broker messages -----------------------------------------------------------------------

TEST_F(RawJsonTest, EnvelopeDropsBearerHeadersAndRoundTrips) {
  // The authorization value contains "Bearer", so that header must disappear from the envelope.
  // The content type is neither of the two that select another form.
  const auto in = BrokerMessage(
      "hello", {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc.def"}});
  auto out = c_->Marshal(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Both sides are parsed before comparing, so key order and spacing in the output do not matter.
  EXPECT_EQ(json::parse(*out),
            json::parse(R"({"Header":{"Content-Type":"application/json"},"Body":"hello"})"));

  broker::Message back;
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_EQ(back.Body.bytes(), "hello");
  EXPECT_EQ(back.Header.Raw(),
            (metadata::Metadata::Map{{"Content-Type", "application/json"}}));
}

TEST_F(RawJsonTest, EnvelopeBodyForms) {
  // One ordinary header is enough to select the envelope; without it each body would come back
  // unwrapped.
  const metadata::Metadata::Map ct{{"Content-Type", "text/plain"}};
  struct Case {
    const char* name;
    std::string body;
    std::string want_body;  // the envelope's "Body" text after decoding it as a JSON string
  };
  // Unquoting runs before base64 decoding, so a quoted "aGVsbG8=" still ends as hello. "/w==" is
  // valid base64 for the single byte 0xFF, which is not UTF-8, so the text is kept; "aGVsbG8"
  // lacks its padding and is kept too. The control-character case gives the length 8 because the
  // literal has seven characters and its terminating NUL is wanted as the eighth.
  const Case cases[] = {
      {"base64 of a UTF-8 word is decoded", "aGVsbG8=", "hello"},
      {"quoted base64 is unquoted, then decoded", R"("aGVsbG8=")", "hello"},
      {"quoted text is unquoted", R"("say \"hi\"")", R"(say "hi")"},
      {"base64 of non-UTF-8 bytes stays as it is", "/w==", "/w=="},
      {"invalid base64 stays as it is", "aGVsbG8", "aGVsbG8"},
      {"JSON object body becomes a string", R"({"a":1})", R"({"a":1})"},
      {"control characters survive", std::string("a\nb\x01\x7f\"\\", 8),
       std::string("a\nb\x01\x7f\"\\", 8)},
      {"empty body", "", ""},
  };
  for (const auto& tc : cases) {
    auto out = c_->Marshal(BrokerMessage(tc.body, ct));
    ASSERT_TRUE(out.ok()) << tc.name << ": " << out.error().Text();
    const json doc = json::parse(*out);
    // Even a body that is itself JSON, such as {"a":1}, must be embedded as a string and not as an
    // object.
    ASSERT_TRUE(doc["Body"].is_string()) << tc.name;
    EXPECT_EQ(doc["Body"].get<std::string>(), tc.want_body) << tc.name;

    broker::Message back;
    ASSERT_FALSE(c_->Unmarshal(*out, back)) << tc.name;
    // Decoding applies the same rules again, which leave these texts as they are.
    EXPECT_EQ(back.Body.bytes(), tc.want_body) << tc.name;
  }
}

TEST_F(RawJsonTest, EnvelopeOfNonUTF8BodyIsAnError) {
  // These bytes are neither valid UTF-8 nor base64, so no JSON string can carry them and Marshal
  // has to report an error instead of altering the body.
  auto out = c_->Marshal(BrokerMessage("\xff\xfe", {{"Content-Type", "text/plain"}}));
  EXPECT_FALSE(out.ok());
}

TEST_F(RawJsonTest, BodyAsIsWithoutHeadersOrForBytesPlain) {
  const std::string body = "\x01 not json";
  // Its Header is never assigned, which covers a default-constructed header beside the explicitly
  // empty map in the loop below.
  broker::Message absent_header;
  absent_header.Body = codec::RawMessage(body);
  for (const broker::Message& m :
       {absent_header, BrokerMessage(body, {}),
        BrokerMessage(body, {{"Content-Type", "application/bytes-plain"}})}) {
    auto out = c_->Marshal(m);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, body);
  }
}

TEST_F(RawJsonTest, GrpcProtoContentTypeUsesTheRecordForm) {
  // The trailing zero of 1.50, the spacing and the 30-digit integer would all be lost if the body
  // were parsed and written again, so finding this exact text proves it was copied.
  const std::string body = R"({"n": 1.50, "big": 123456789012345678901234567890})";
  const auto in = BrokerMessage(
      body, {{"Content-Type", "application/grpc+proto"}, {"Authorization", "Bearer t"}});
  auto out = c_->Marshal(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The body is embedded as written, numbers and spacing included.
  EXPECT_NE(out->find(body), std::string::npos) << *out;
  // The record form keeps bearer headers, unlike the envelope, which drops them.
  EXPECT_EQ(json::parse(*out)["Header"]["Authorization"], "Bearer t");

  // This message starts without headers, so the choice of the record form has to come from the
  // Content-Type inside the text being decoded.
  broker::Message back;
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_EQ(back.Body.bytes(), body);
  EXPECT_EQ(back.Header.Raw(), in.Header.Raw());

  // Only JSON text can be embedded.
  EXPECT_FALSE(c_->Marshal(BrokerMessage("hello", {{"Content-Type", "application/grpc+proto"}}))
                   .ok());
  // Only the exact key counts.
  auto lower = c_->Marshal(BrokerMessage(body, {{"content-type", "application/grpc+proto"}}));
  // With the lower-case key the message falls back to the envelope, which shows as a Body that is
  // a JSON string instead of an embedded object.
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(json::parse(*lower)["Body"].is_string());
}

TEST_F(RawJsonTest, UnmarshalEnvelope) {
  broker::Message m;
  // A header set beforehand shows that decoding replaces the map and does not merge into it.
  m.Header = metadata::Metadata(metadata::Metadata::Map{{"Old", "gone"}});
  ASSERT_FALSE(c_->Unmarshal(
      R"({"header":{"x-lower":"kept as given","Auth":"xBearery","N":null},"Body":"aGk="})", m));
  // The text uses the key "header" in lower case, and it is still matched. "aGk=" decodes to hi,
  // "xBearery" is dropped because the match is on a substring, and a null header value becomes an
  // empty string.
  EXPECT_EQ(m.Body.bytes(), "hi");
  EXPECT_EQ(m.Header.Raw(), (metadata::Metadata::Map{{"x-lower", "kept as given"}, {"N", ""}}));

  // A body that is not a string literal is kept as its JSON text.
  ASSERT_FALSE(c_->Unmarshal(R"({"Header":{},"Body":[1, 2]})", m));
  EXPECT_EQ(m.Body.bytes(), "[1, 2]");
}

TEST_F(RawJsonTest, UnmarshalEnvelopeErrors) {
  // Covers empty input, truncated input, an array at the top level, a header value that is not a
  // string, headers that are not an object, and text left after the envelope.
  for (const char* bad : {"", "{", "[1]", R"({"Header":{"A":1}})", R"({"Header":[]})",
                          R"({"Body":"x"} trailing)"}) {
    broker::Message m;
    EXPECT_TRUE(c_->Unmarshal(bad, m)) << bad;
  }
}

// ---- protobuf messages -----------------------------------------------------------------------

Item SampleItem() {
  Item m;
  m.set_name("widget");
  // This is -(2^53 + 1), which a double cannot represent. The JSON mapping writes 64-bit integers
  // as strings, so the value survives the round trip exactly.
  m.set_big_count(-9007199254740993);
  m.add_tags("a");
  (*m.mutable_scores())["x"] = 7;
  m.mutable_child()->set_name("inner");
  m.set_blob("\x01\x02\x03");
  m.set_color(orvex::rawjson::test::COLOR_RED);
  m.set_text("chosen");
  m.mutable_at()->set_seconds(1);
  // Fields with default values are left out of the output, but a wrapper message that is set
  // counts as present even when it holds 0, so "maybe":0 must still appear.
  m.mutable_maybe()->set_value(0);
  return m;
}

TEST_F(RawJsonTest, ProtobufUsesTheJsonMapping) {
  const Item in = SampleItem();
  auto out = c_->Marshal(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(json::parse(*out), json::parse(R"({
      "name":"widget","bigCount":"-9007199254740993","tags":["a"],"scores":{"x":7},
      "child":{"name":"inner"},"blob":"AQID","color":"COLOR_RED","text":"chosen",
      "at":"1970-01-01T00:00:01Z","maybe":0})"));
  // The default print settings give one line; added whitespace would put newlines here.
  EXPECT_EQ(out->find('\n'), std::string::npos);

  Item back;
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_TRUE(MessageDifferencer::Equals(in, back)) << back.DebugString();
}

TEST_F(RawJsonTest, UnmarshalIgnoresUnknownFieldsReadBodyRefusesThem) {
  const std::string text = R"({"name":"n","unknownField":{"deep":[1]}})";
  // Starts from a filled message so that the check after decoding can tell replacement from
  // merging: only the name may remain.
  Item m = SampleItem();
  ASSERT_FALSE(c_->Unmarshal(text, m));
  EXPECT_EQ(m.ShortDebugString(), R"(name: "n")");  // earlier content replaced

  std::istringstream r(text);
  Item m2;
  // The same text that Unmarshal has just accepted must fail here, because ReadBody treats
  // unknownField as an error.
  EXPECT_TRUE(c_->ReadBody(r, m2));

  std::istringstream bad_enum(R"({"color":"NOPE"})");
  EXPECT_TRUE(c_->ReadBody(bad_enum, m2));

  std::istringstream ok(R"({"name":"n"})");
  ASSERT_FALSE(c_->ReadBody(ok, m2));
  EXPECT_EQ(m2.name(), "n");
}

TEST_F(RawJsonTest, ProtobufErrors) {
  Item m;
  // The last two inputs are valid JSON, but a message needs an object at the top level, so they
  // must fail as well.
  for (const char* bad : {"", "{", R"({"bigCount":"x"})", "[]", "null"}) {
    EXPECT_TRUE(c_->Unmarshal(bad, m)) << bad;
  }
  m.set_name("kept");
  // The protobuf library's JSON parser fails an internal check on this input; that must be an
  // error, not the end of the process.
  const std::string any_check =
      R"({"any":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"2sQ","x":1}})";
  EXPECT_TRUE(c_->Unmarshal(any_check, m));
  std::istringstream r(any_check);
  EXPECT_TRUE(c_->ReadBody(r, m));
  // Two failed decodes have run on this message by now, and its earlier content must be intact: a
  // failure may not leave the target cleared or half filled.
  EXPECT_EQ(m.ShortDebugString(), R"(name: "kept")");

  Strict strict;
  auto out = c_->Marshal(strict);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "proto: required field id not set");
  // An empty object is well-formed JSON, so this error comes from the check for required fields
  // and not from the parser.
  Error missing = c_->Unmarshal("{}", strict);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("missing field id"), std::string::npos) << missing.Text();
  ASSERT_FALSE(c_->Unmarshal(R"({"id":"a"})", strict));
  EXPECT_EQ(strict.id(), "a");
}

TEST_F(RawJsonTest, DebugLoggingOfEncodedMessages) {
  auto before = logger::DefaultLogger();
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
  logger::SetDefaultLogger(rec);

  Item item;
  item.set_name("x");
  codec::Frame frame{"raw"};
  Record plain{"p", 1, {}};
  ASSERT_TRUE(c_->Marshal(frame).ok());
  ASSERT_TRUE(c_->Marshal(plain).ok());
  ASSERT_TRUE(c_->Marshal(BrokerMessage("b", {})).ok());
  ASSERT_TRUE(c_->Marshal(item).ok());
  ASSERT_TRUE(c_->Marshal(BrokerMessage("b", {{"K", "v"}})).ok());
  logger::SetDefaultLogger(before);

  const auto records = rec->Records();
  // Five values were encoded, but the frame, the plain record and the header-less broker message
  // are not logged. The protobuf message and the envelope remain, in that order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logger::DebugLevel);
  EXPECT_EQ(records[0].message, R"(marshaled msg: {"name":"x"})");
  EXPECT_EQ(records[1].message, R"(marshaled msg: {"Header":{"K":"v"},"Body":"b"})");
}

// ---- frames and other values -------------------------------------------------------------------

TEST_F(RawJsonTest, FramesPassThrough) {
  const std::string bytes = "\x00\xff not json";
  codec::Frame cf{bytes};
  voduz::codec::Frame pf;
  pf.set_data(bytes);
  // The static type here is the base class, so the codec has to recognise the frame from the
  // message itself at run time.
  const google::protobuf::Message& pf_base = pf;

  for (codec::AnyConstRef in :
       {codec::AnyConstRef(cf), codec::AnyConstRef(pf), codec::AnyConstRef(pf_base)}) {
    auto out = c_->Marshal(in);
    ASSERT_TRUE(out.ok()) << in.TypeName();
    EXPECT_EQ(*out, bytes);
    std::ostringstream w;
    ASSERT_FALSE(c_->Write(w, nullptr, in));
    EXPECT_EQ(w.str(), bytes);
  }

  codec::Frame cf2;
  voduz::codec::Frame pf2;
  // Text that is not valid JSON shows that a frame's content is stored without being parsed.
  ASSERT_FALSE(c_->Unmarshal("{bad", cf2));
  ASSERT_FALSE(c_->Unmarshal("{bad", pf2));
  EXPECT_EQ(cf2.Data, "{bad");
  EXPECT_EQ(pf2.data(), "{bad");

  std::istringstream r("streamed");
  ASSERT_FALSE(c_->ReadBody(r, pf2));
  EXPECT_EQ(pf2.data(), "streamed");
}

TEST_F(RawJsonTest, OtherValuesUseTheirJsonForm) {
  Record rec{"r", 2, {0.5}};
  auto out = c_->Marshal(rec);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json::parse(*out), json::parse(R"({"Name":"r","Count":2,"Values":[0.5]})"));
  auto null_out = c_->Marshal(nullptr);
  ASSERT_TRUE(null_out.ok());
  EXPECT_EQ(*null_out, "null");

  Record back;
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_EQ(back, rec);
  // A number where a string belongs must come back as an Error; the exception nlohmann::json
  // raises for it may not escape the codec.
  EXPECT_TRUE(c_->Unmarshal(R"({"Name":1})", back));
  EXPECT_FALSE(c_->Marshal(Opaque{}).ok());
}

// Embedded frames and raw JSON keep their bytes, spacing, key order and long numbers included,
// through the raw JSON codec and the default codec alike, both ways.
TEST(FramesInsideValues, PassByteForByteThroughBothCodecs) {
  // The spaces, line break and tab, "z" placed before "a", and an integer beyond 64 bits would
  // each change if this text went through a parsed JSON value.
  const std::string payload = "{ \"z\" : 1,\n\t\"a\":12345678901234567890123 }";
  const std::string raw = R"([1.50 , -0.0,"\u00e9"])";
  const std::string item = R"({"b":2,"a":1})";
  const Forward in{"n", codec::Frame{payload}, codec::RawMessage(raw),
                   {codec::Frame{item}, codec::Frame{"12345678901234567890123"}}};
  const std::string encoded = R"({"List":[)" + item + R"(,12345678901234567890123],"Name":"n",)" +
                              R"("Payload":)" + payload + R"(,"Raw":)" + raw + "}";
  // The same record as a peer might write it.
  const std::string peer = "{ \"Raw\" : " + raw + " ,\n \"Payload\":" + payload +
                           ", \"List\" : [ " + item +
                           " , 12345678901234567890123 ],\"Name\":\"n\"}";

  const std::shared_ptr<codec::Codec> codecs[] = {NewCodec(), codec::NewCodec()};
  for (const auto& c : codecs) {
    SCOPED_TRACE(c->String());
    const bool is_rawjson = c->String() == "rawjson";
    auto out = c->Marshal(in);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, encoded);
    std::ostringstream w;
    ASSERT_FALSE(c->Write(w, nullptr, in));
    // Only the raw JSON codec ends its written output with a newline.
    EXPECT_EQ(w.str(), is_rawjson ? encoded + "\n" : encoded);

    for (const std::string& doc : {encoded, peer}) {
      Forward back;
      ASSERT_FALSE(c->Unmarshal(doc, back));
      EXPECT_EQ(back, in) << back.Payload.Data;

      // The raw JSON codec reads one value and leaves the rest in the stream.
      std::istringstream r(doc + (is_rawjson ? " []" : ""));
      Forward streamed;
      ASSERT_FALSE(c->ReadBody(r, streamed));
      EXPECT_EQ(streamed, in) << streamed.Payload.Data;
      if (is_rawjson) {
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::string rest((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, " []");
      }
    }

    // The envelope record's body is raw JSON too.
    Message env;
    ASSERT_FALSE(c->Unmarshal(R"({"Header":{"A":"b"},"Body":)" + payload + "}", env));
    EXPECT_EQ(env.Body.bytes(), payload);
    auto env_out = c->Marshal(env);
    ASSERT_TRUE(env_out.ok()) << env_out.error().Text();
    // Body comes before Header because the keys are sorted, while the payload inside keeps its own
    // order.
    EXPECT_EQ(*env_out, R"({"Body":)" + payload + R"(,"Header":{"A":"b"}})");
  }
}

// Numbers that do not fit an integer field are errors on both kinds of target: records (the
// codec's own check) and protobuf messages (the protobuf library's).
TEST_F(RawJsonTest, IntegerFieldsRefuseNumbersTheyCannotHold) {
  // Count is an int: 1e300 is far out of range, 3.5 has a fraction, and 2147483648 is one above
  // the largest 32-bit value. None may be rounded, cut or wrapped.
  for (const char* bad : {R"({"Name":"r","Count":1e300,"Values":[]})",
                          R"({"Name":"r","Count":3.5,"Values":[]})",
                          R"({"Name":"r","Count":2147483648,"Values":[]})"}) {
    Record r;
    Error err = c_->Unmarshal(bad, r);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Text().find("json: cannot unmarshal number"), std::string::npos) << err.Text();
    std::istringstream stream(bad);
    EXPECT_TRUE(c_->ReadBody(stream, r)) << bad;
  }
  // The same limits in protobuf fields: -2147483649 is one below the smallest 32-bit value, inside
  // a map entry, and -1 cannot go into an unsigned field.
  for (const char* bad : {R"({"number":1e300})", R"({"number":3.5})", R"({"number":2147483648})",
                          R"({"bigCount":1e300})", R"({"bigUnsigned":-1})",
                          R"({"scores":{"a":-2147483649}})", R"({"maybe":1e300})"}) {
    Item m;
    EXPECT_TRUE(c_->Unmarshal(bad, m)) << bad;
  }
  Item m;
  // 2.0 has a decimal point but is a whole number, so it is accepted. The largest unsigned 64-bit
  // value is given as a string, the form the mapping uses for 64-bit integers.
  ASSERT_FALSE(c_->Unmarshal(R"({"number":2.0,"bigUnsigned":"18446744073709551615"})", m));
  EXPECT_EQ(m.number(), 2);
  EXPECT_EQ(m.big_unsigned(), UINT64_MAX);
}

TEST_F(RawJsonTest, UnmarshalIntoTypeWithoutJsonFormIsInvalid) {
  Opaque o;
  Error err = c_->Unmarshal("{}", o);
  ASSERT_TRUE(err);
  // The message contains the fully qualified type name, so renaming or moving Opaque changes the
  // expected text.
  EXPECT_EQ(err.Text(), "invalid message: orvex::rawjson::(anonymous namespace)::Opaque");
  EXPECT_EQ(c_->Unmarshal("{}", nullptr).Text(), "invalid message: <nil>");
}

TEST_F(RawJsonTest, WriteAddsNewline) {
  std::ostringstream w;
  const std::map<std::string, int> one{{"a", 1}};
  ASSERT_FALSE(c_->Write(w, nullptr, one));
  EXPECT_EQ(w.str(), "{\"a\":1}\n");

  w.str("");
  Item item;
  item.set_name("x");
  ASSERT_FALSE(c_->Write(w, nullptr, item));
  EXPECT_EQ(w.str(), "{\"name\":\"x\"}\n");

  w.str("");
  ASSERT_FALSE(c_->Write(w, nullptr, nullptr));
  EXPECT_TRUE(c_->Write(w, nullptr, Opaque{}));
  // Marshal would return this header-less body as it is, but Write uses the record form whatever
  // the headers are, and a body that is not JSON cannot be embedded in it.
  EXPECT_TRUE(c_->Write(w, nullptr, BrokerMessage("not json", {})));
  // The absent message succeeds without output and the two failures leave nothing behind, so
  // encoding has to finish before the first byte reaches the stream.
  EXPECT_EQ(w.str(), "");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  // The value encodes without trouble, so this error can only come from the state of the stream.
  EXPECT_TRUE(c_->Write(broken, nullptr, one));
}

TEST_F(RawJsonTest, ReadBodyTakesOneJsonValue) {
  // Two documents in one stream: the first read must stop right after its closing brace, or the
  // second record would be lost.
  std::istringstream r(R"({"Name":"a","Count":1,"Values":[]} {"Name":"b","Count":2,"Values":[]})");
  Record first;
  Record second;
  ASSERT_FALSE(c_->ReadBody(r, first));
  ASSERT_FALSE(c_->ReadBody(r, second));
  EXPECT_EQ(first.Name, "a");
  EXPECT_EQ(second.Name, "b");
  EXPECT_TRUE(c_->ReadBody(r, first));  // nothing left

  std::istringstream empty;
  // An absent target succeeds even on an empty stream, since no JSON value is looked for.
  EXPECT_FALSE(c_->ReadBody(empty, nullptr));
  Opaque o;
  std::istringstream any("{}");
  EXPECT_TRUE(c_->ReadBody(any, o));

  std::istringstream record(R"({"Header":{"A":"Bearer x"},"Body":{"k":1}})");
  broker::Message bm;
  // ReadBody takes a broker message in its record form: the bearer header, which Unmarshal drops
  // from an envelope, is kept, and the body stays as its JSON text.
  ASSERT_FALSE(c_->ReadBody(record, bm));
  EXPECT_EQ(bm.Header.Raw(), (metadata::Metadata::Map{{"A", "Bearer x"}}));
  EXPECT_EQ(bm.Body.bytes(), R"({"k":1})");
}

}  // namespace
}  // namespace orvex::rawjson
