/*
 * Exercises the no-op codec through its whole surface: values encoded and decoded by kind, bodies
 * moved through streams, raw JSON carried inside records, and the options and error sentinels
 * around it. A returned Error tests true on failure, so ASSERT_FALSE around a call means that it
 * succeeded. Tables hold the cases that differ only in input and expected text, while the records
 * declared first give the JSON paths something to work on. The default codec is shared state, and
 * the test that replaces it also restores it.
 */
#include "framework/codec/codec.h"
#include "framework/codec/json.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::codec {
namespace {

struct Record {
  int A = 0;
};
// Generates to_json and from_json as free functions found by argument-dependent lookup, so it has
// to stay in the namespace of Record. This form requires each listed key when decoding: a missing
// one throws.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Record, A)

struct Envelope {
  std::string Name;
  Frame Payload;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Envelope, Name, Payload)

struct Opaque {
  // No JSON functions are generated for this type, which is what makes encoding it fail in the
  // tests below.
  int n = 0;
};

// A record that forwards JSON it does not read.
struct Holder {
  std::string Name;
  Frame Payload;
  RawMessage Raw;
  std::vector<Frame> List;
  std::map<std::string, Frame> Map;
};
// With defaults, a key absent from the document leaves that field as in a default-constructed
// Holder, so a test document can carry a single member.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Holder, Name, Payload, Raw, List, Map)

// The bytes a Holder holds at `where`: "Payload", "Raw", "List[i]" or "Map[key]".
std::string BytesAt(const Holder& h, std::string_view where) {
  if (where == "Payload") return h.Payload.Data;
  if (where == "Raw") return h.Raw.bytes();
  // Cuts out the text between the brackets. For "List[0]" the bracket is at 4 and the size is 7,
  // so it takes 7 - 4 - 2 = 1 character from position 5: "0".
  const std::string inner(where.substr(where.find('[') + 1, where.size() - where.find('[') - 2));
  // The at() calls throw on a missing element, so a lost value fails the test instead of reading
  // out of bounds.
  if (where.starts_with("List")) return h.List.at(std::stoul(inner)).Data;
  return h.Map.at(inner).Data;
}

// A stream buffer that fails every read or write.
class BrokenBuf : public std::streambuf {
 protected:
  // Standard istream input functions catch an exception from the buffer and set badbit, unless the
  // stream's exception mask asks for a rethrow.
  int_type underflow() override { throw std::runtime_error("device gone"); }
  // No put area is ever set, so the first character written already lands here and is refused.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(CodecErrors, SentinelsHaveFixedTextsAndIdentity) {
  EXPECT_EQ(ErrInvalidMessage().Text(), "invalid message");
  EXPECT_EQ(ErrUnknownContentType().Text(), "unknown content-type");
  EXPECT_TRUE(ErrInvalidMessage().Is(ErrInvalidMessage()));
  // Equal text is not enough to match a sentinel: Is() goes by identity.
  EXPECT_FALSE(Error::New("invalid message").Is(ErrInvalidMessage()));
}

TEST(CodecOptions, DefaultsThenOptionsInOrder) {
  Options o = NewOptions();
  EXPECT_EQ(o.MaxMsgSize, 4194304);
  EXPECT_EQ(o.TagName, "codec");
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_FALSE(o.Context.IsDone());

  // Options apply from left to right, so the later of two settings for the same field wins: 2 over
  // 1 and "b" over "a".
  o = NewOptions({MaxMsgSize(1), TagName("a"), MaxMsgSize(2), TagName("b")});
  EXPECT_EQ(o.MaxMsgSize, 2);
  EXPECT_EQ(o.TagName, "b");
}

TEST(NoopCodec, NameAndDefault) {
  EXPECT_EQ(NewCodec()->String(), "noop");
  auto d = DefaultCodec();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, DefaultCodec());
  EXPECT_EQ(d->String(), "noop");

  auto other = NewCodec();
  SetDefaultCodec(other);
  EXPECT_EQ(DefaultCodec(), other);
  // The replacement outlives this test, so the first default is put back for whatever runs later
  // in the process.
  SetDefaultCodec(d);
}

TEST(NoopCodec, MarshalByKind) {
  auto c = NewCodec();
  std::string bytes = "raw";
  std::vector<uint8_t> vec = {'v', '1'};
  Frame frame{"frame-bytes"};
  Message msg;
  msg.Body = "body";
  Record rec{1};
  nlohmann::json doc = {{"k", "v"}};
  struct Case {
    const char* name;
    AnyConstRef in;
    std::string want;
  } cases[] = {
      {"absent", AnyConstRef(), ""},
      {"string", AnyConstRef("abc"), "abc"},
      {"bytes", AnyConstRef(bytes), "raw"},
      {"byte vector", AnyConstRef(vec), "v1"},
      {"frame", AnyConstRef(&frame), "frame-bytes"},
      {"message body", AnyConstRef(&msg), "body"},
      {"record as JSON", AnyConstRef(rec), R"({"A":1})"},
      {"json value", AnyConstRef(doc), R"({"k":"v"})"},
  };
  for (const auto& tc : cases) {
    auto out = c->Marshal(tc.in);
    // Checked before the result is dereferenced, as a failed one has no value to read. ASSERT
    // leaves the test, so later cases do not run after a failure.
    ASSERT_TRUE(out.ok()) << tc.name << ": " << out.error().Text();
    EXPECT_EQ(*out, tc.want) << tc.name;
  }
}

TEST(NoopCodec, MarshalOfTypeWithoutJsonFormFails) {
  Opaque o;
  auto out = NewCodec()->Marshal(o);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Text().find("unsupported type"), std::string::npos);
}

TEST(NoopCodec, UnmarshalIntoFixedBufferCopiesWhatFits) {
  char buf[2] = {'x', 'x'};
  std::span<char> view(buf);
  // Five bytes into a buffer of two is no error: the first two are kept and the rest dropped
  // without notice.
  ASSERT_FALSE(NewCodec()->Unmarshal("abcde", view));
  EXPECT_EQ(std::string(buf, 2), "ab");

  uint8_t wide[4] = {0, 0, 0, 9};
  std::span<uint8_t> wide_view(wide);
  ASSERT_FALSE(NewCodec()->Unmarshal("ab", wide_view));
  EXPECT_EQ(wide[0], 'a');
  EXPECT_EQ(wide[1], 'b');
  EXPECT_EQ(wide[3], 9);  // beyond the given bytes nothing changes
}

TEST(NoopCodec, UnmarshalIntoFrameKeepsTheVeryBytes) {
  std::string data(64, 'z');  // beyond any small-string buffer
  const char* storage = data.data();
  Frame f;
  ASSERT_FALSE(NewCodec()->Unmarshal(std::move(data), &f));
  // Equal addresses show that the heap buffer was handed over by moves all the way into the frame.
  // A copy at any step would leave the bytes at another address.
  EXPECT_EQ(f.Data.data(), storage);
  EXPECT_EQ(f.Data, std::string(64, 'z'));
}

TEST(NoopCodec, UnmarshalByKind) {
  auto c = NewCodec();
  std::string s = "old";
  ASSERT_FALSE(c->Unmarshal("new text", s));
  EXPECT_EQ(s, "new text");

  std::vector<uint8_t> v;
  ASSERT_FALSE(c->Unmarshal("vb", v));
  EXPECT_EQ(v, (std::vector<uint8_t>{'v', 'b'}));

  Message m;
  ASSERT_FALSE(c->Unmarshal("payload", &m));
  EXPECT_EQ(m.Body, "payload");

  Record r;
  ASSERT_FALSE(c->Unmarshal(R"({"A":7})", r));
  EXPECT_EQ(r.A, 7);

  EXPECT_TRUE(c->Unmarshal("{broken", r));
  // A null target discards the input and succeeds, even when the text is not JSON.
  EXPECT_FALSE(c->Unmarshal("anything", nullptr));
}

TEST(Frame, JsonEmbedsBytesUnchanged) {
  Envelope e{"n", Frame{R"({"a":1,"b":[true,null]})"}};
  auto out = NewCodec()->Marshal(e);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, R"({"Name":"n","Payload":{"a":1,"b":[true,null]}})");

  Envelope back;
  ASSERT_FALSE(NewCodec()->Unmarshal(*out, back));
  EXPECT_EQ(back.Payload.Data, R"({"a":1,"b":[true,null]})");

  // A frame that is not JSON would break the document around it, so encoding fails. EmbedRaw makes
  // this check with accept() and then lets parse() throw the description.
  Envelope not_json{"n", Frame{"{oops"}};
  EXPECT_FALSE(NewCodec()->Marshal(not_json).ok());
}

TEST(Frame, DecodingFromTextKeepsTheValuesExactText) {
  // 100000 levels would strain any scanner that recurses once per level. RawDecodeScope::Index
  // keeps its own stack for this reason.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* name;
    std::string doc;
    const char* where;
    // Under the repeated "List" key the tree keeps only the second list, of size 1. Index first
    // records {"a":1} for element 0 and finds no node for the [] at index 1. The second list then
    // records element 0 again as {"b" : 2}, the text expected here.
    std::string want;
  } cases[] = {
      {"spacing, key order and long numbers",
       "{\"Payload\": { \"z\" : 1,\n\t\"a\":12345678901234567890123 } }", "Payload",
       "{ \"z\" : 1,\n\t\"a\":12345678901234567890123 }"},
      {"a long number alone", R"({"Payload":12345678901234567890123})", "Payload",
       "12345678901234567890123"},
      {"a string with escapes and brackets", R"({"Payload":"a\"}]\u00e9"})", "Payload",
       R"("a\"}]\u00e9")"},
      {"a key that only looks like the field", R"({"Name":"\"Payload\":1","Payload":true})",
       "Payload", "true"},
      {"an escaped key", R"({"P\u0061yload" : [ 1 ]})", "Payload", "[ 1 ]"},
      {"a repeated key: the last wins", R"({"Payload":{"x":1},"Payload":[2 , 3]})", "Payload",
       "[2 , 3]"},
      {"under a repeated key", R"({"List":[{"a":1},[]],"List":[ {"b" : 2} ]})", "List[0]",
       R"({"b" : 2})"},
      {"after a byte order mark", "\xEF\xBB\xBF{\"Payload\": {\"b\":1, \"a\":2}}", "Payload",
       R"({"b":1, "a":2})"},
      {"in an array", R"({"List":[ 1 , {"k" :[true,null]} ]})", "List[1]",
       R"({"k" :[true,null]})"},
      {"in a map", R"({"Map":{"k": -0.0e+00 }})", "Map[k]", "-0.0e+00"},
      {"raw JSON", R"({"Raw":  [1.50,  2]  })", "Raw", "[1.50,  2]"},
      {"deeply nested", "{\"Payload\":" + deep + "}", "Payload", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder h;
    ASSERT_FALSE(NewCodec()->Unmarshal(c.doc, h));
    EXPECT_EQ(BytesAt(h, c.where), c.want);
    // The same document through a stream must give the same text as from memory.
    std::istringstream r(c.doc);
    Holder streamed;
    ASSERT_FALSE(NewCodec()->ReadBody(r, streamed));
    EXPECT_EQ(BytesAt(streamed, c.where), c.want);
  }
}

TEST(Frame, EncodingWritesTheBytesAsTheyAre) {
  Holder h;
  h.Name = "n";
  h.Payload.Data = "{ \"z\" : 1,\n\t\"a\":12345678901234567890123 }";
  h.Raw = RawMessage("[1.50 ,2]");
  h.List = {Frame{"12345678901234567890123"}, Frame{R"( "\u00e9" )"}};
  h.Map = {{"k", Frame{"{}"}}};
  auto out = NewCodec()->Marshal(h);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Members come out in sorted key order because nlohmann::json keeps objects in a sorted map.
  // Inside a frame nothing is reordered or trimmed: "z" stays before "a", and the spaces around
  // the list's second value remain.
  EXPECT_EQ(*out, R"({"List":[12345678901234567890123, "\u00e9" ],"Map":{"k":{}},"Name":"n",)"
                  "\"Payload\":{ \"z\" : 1,\n\t\"a\":12345678901234567890123 },\"Raw\":[1.50 ,2]}");

  Holder back;
  ASSERT_FALSE(NewCodec()->Unmarshal(*out, back));
  EXPECT_EQ(back.Payload, h.Payload);
  EXPECT_EQ(back.Raw, h.Raw);
  EXPECT_EQ(back.List[0], h.List[0]);
  EXPECT_EQ(back.List[1].Data, R"("\u00e9")");  // the value's text, without the space around it

  // One malformed frame, even deep in a list, fails the encoding of the whole record.
  h.List.push_back(Frame{"[1,"});
  EXPECT_FALSE(NewCodec()->Marshal(h).ok());
}

// As a tree, a frame stands for its value: nothing but text can keep bytes.
TEST(Frame, TreesHoldTheParsedValue) {
  Holder h;
  h.Payload.Data = R"({"b":1, "a":2})";
  // EmbedRaw embeds bytes only within a RawEncodeScope that asks for it; elsewhere it returns
  // false and the value has to go into the tree parsed.
  auto tree = AnyConstRef(h).ToJSONValue();
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  EXPECT_EQ((*tree)["Payload"], nlohmann::json::parse(h.Payload.Data));

  Holder back;
  ASSERT_FALSE(AnyRef(back).FromJSON(*tree));
  // The tree has no source text behind it, so the frame gets a fresh dump: keys sorted and the
  // space gone.
  EXPECT_EQ(back.Payload.Data, R"({"a":2,"b":1})");
}

TEST(Frame, Operations) {
  Frame f;
  // These two bytes are not JSON, yet they are accepted: the plain form does not parse what it
  // stores.
  ASSERT_FALSE(f.Unmarshal("xy"));
  EXPECT_EQ(f.Marshal(), "xy");
  EXPECT_EQ(f.String(), "xy");
  ASSERT_FALSE(f.UnmarshalJSON("[1]"));
  EXPECT_EQ(f.MarshalJSON(), "[1]");
  f.Reset();
  EXPECT_TRUE(f.Data.empty());
}

TEST(RawMessage, AbsentIsNullAndContentIsRaw) {
  EXPECT_EQ(RawMessage().MarshalJSON(), "null");
  RawMessage m(R"({"x":1})");
  EXPECT_EQ(m.MarshalJSON(), R"({"x":1})");
  ASSERT_FALSE(m.UnmarshalJSON("[2]"));
  EXPECT_EQ(m.bytes(), "[2]");

  // Dumped by the library itself, so the raw value must be ordinary JSON in the tree and not the
  // binary marker that only Dump() in raw_json.cc can write out.
  nlohmann::json doc = {{"raw", RawMessage("[1,2]")}, {"none", RawMessage()}};
  EXPECT_EQ(doc.dump(), R"({"none":null,"raw":[1,2]})");
}

TEST(NoopCodec, ReadBodyByKind) {
  auto c = NewCodec();
  std::istringstream in1("text body");
  std::string s;
  ASSERT_FALSE(c->ReadBody(in1, s));
  // The space is kept: the body is the whole stream, not one word of it.
  EXPECT_EQ(s, "text body");

  std::istringstream in2("frame body");
  Frame f;
  ASSERT_FALSE(c->ReadBody(in2, &f));
  EXPECT_EQ(f.Data, "frame body");

  std::istringstream in3(R"({"A":3})");
  Record r;
  ASSERT_FALSE(c->ReadBody(in3, r));
  EXPECT_EQ(r.A, 3);

  std::istringstream in4("ignored");
  EXPECT_FALSE(c->ReadBody(in4, nullptr));
  EXPECT_EQ(in4.rdbuf()->in_avail(), 0);  // still read to its end
}

TEST(NoopCodec, ReadBodyReturnsReadError) {
  BrokenBuf buf;
  std::istream in(&buf);
  std::string s = "kept";
  Error err = NewCodec()->ReadBody(in, s);
  EXPECT_EQ(err.Text(), "read error");
  // A failed read leaves the target as it was.
  EXPECT_EQ(s, "kept");
}

TEST(NoopCodec, WriteByKind) {
  auto c = NewCodec();
  std::string bytes = "b";
  Frame f{"F"};
  Record r{4};
  // Passed along with each value but absent from the expected output: only the last argument is
  // written.
  Message envelope;
  struct Case {
    const char* name;
    AnyConstRef in;
    std::string want;
  } cases[] = {
      {"absent", AnyConstRef(), ""},
      {"string", AnyConstRef("s"), "s"},
      {"bytes", AnyConstRef(bytes), "b"},
      {"frame", AnyConstRef(f), "F"},
      {"record", AnyConstRef(r), R"({"A":4})"},
  };
  for (const auto& tc : cases) {
    std::ostringstream out;
    ASSERT_FALSE(c->Write(out, &envelope, tc.in)) << tc.name;
    EXPECT_EQ(out.str(), tc.want) << tc.name;
  }
}

TEST(NoopCodec, WriteErrors) {
  auto c = NewCodec();
  std::ostringstream out;
  Opaque o;
  EXPECT_TRUE(c->Write(out, nullptr, o));
  EXPECT_EQ(out.str(), "");  // an encoding error writes nothing

  BrokenBuf buf;
  // Encoding "x" succeeds, so the error can come only from the stream, whose buffer refuses the
  // character.
  std::ostream broken(&buf);
  EXPECT_EQ(c->Write(broken, nullptr, "x").Text(), "write error");
}

TEST(NoopCodec, ReadHeaderReadsNothing) {
  std::istringstream in("untouched");
  Message m;
  EXPECT_FALSE(NewCodec()->ReadHeader(in, &m, MessageType::Request));
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "untouched");
}

}  // namespace
}  // namespace orvex::codec
