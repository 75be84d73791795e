/*
 * Exercises the codec from NewCodec through its public interface, with generated messages, both
 * frame kinds and reflected records. SampleItem supplies the content that round trips are compared
 * against, and the fixture gives each test a fresh codec with default options. Records with a
 * flattened field work only after registration, which a namespace-scope constant performs during
 * start-up. An Error is true when it holds a failure, so ASSERT_FALSE around a codec call demands
 * success.
 */
#include "modules/protocodec/protocodec.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "framework/util/reflect/reflect.h"
#include "modules/protocodec/testdata/test.pb.h"
#include "modules/protoframe/codec/frame.pb.h"

namespace orvex::protocodec {
namespace {

using google::protobuf::util::MessageDifferencer;
using orvex::protocodec::test::Item;
using orvex::protocodec::test::Strict;

// Tests compare the serialized bytes of separately built samples. Protobuf does not fix the order
// of map entries, so scores holds just one; a second could make equal messages encode differently.
Item SampleItem() {
  Item m;
  m.set_name("widget");
  m.set_count(-42);
  m.add_tags("a");
  m.add_tags("b");
  (*m.mutable_scores())["x"] = 7;
  m.mutable_child()->set_name("inner");
  // The explicit length keeps the leading NUL: built from the bare literal, the string would stop
  // there and be empty.
  m.set_blob(std::string("\0\xff", 2));
  return m;
}

// Has no reflection description and is not registered, so the search for a flattened field finds
// nothing and the codec rejects it.
struct PlainRecord {
  int A = 1;
};

// Records that stand for one of their fields.
struct Envelope {
  // Tagged under another key, so the lookup passes over it and decoding must leave it alone.
  std::string Note;
  Item Payload;
  struct Reflection {
    static constexpr auto kFields =
        reflect::Fields(reflect::Entry("Note", &Envelope::Note, R"(json:"note")"),
                        reflect::Entry("Payload", &Envelope::Payload, R"(codec:"flatten")"));
  };
};

// The flattened field is a pointer, so the codec works on the pointee. Its tag lists "inline"
// first, which checks that "flatten" is found anywhere in the list.
struct PointerEnvelope {
  std::unique_ptr<Item> Payload;
  struct Reflection {
    static constexpr auto kFields = reflect::Fields(
        reflect::Entry("Payload", &PointerEnvelope::Payload, R"(codec:"inline,flatten")"));
  };
};

// Marked under the key "wire", so a codec using the default key "codec" finds no flattened field
// here.
struct OtherKeyEnvelope {
  Item Payload;
  struct Reflection {
    static constexpr auto kFields = reflect::Fields(
        reflect::Entry("Payload", &OtherKeyEnvelope::Payload, R"(wire:"flatten")"));
  };
};

// No field is marked.
struct UnmarkedRecord {
  Item Payload;
  struct Reflection {
    static constexpr auto kFields =
        reflect::Fields(reflect::Entry("Payload", &UnmarkedRecord::Payload));
  };
};

// Registration is a side effect of initializing this constant. A record type added to these tests
// must be registered here too if its fields are to be found.
const bool kRegistered = [] {
  reflect::Register<Envelope>();
  reflect::Register<PointerEnvelope>();
  reflect::Register<OtherKeyEnvelope>();
  reflect::Register<UnmarkedRecord>();
  return true;
}();

class ProtoCodecTest : public ::testing::Test {
 protected:
  std::shared_ptr<codec::Codec> c_ = NewCodec();
};

TEST_F(ProtoCodecTest, NameIsProto) { EXPECT_EQ(c_->String(), "proto"); }

TEST_F(ProtoCodecTest, MarshalIsWireEncodingAndRoundTrips) {
  const Item in = SampleItem();
  auto out = c_->Marshal(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, in.SerializeAsString());

  Item back;
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_TRUE(MessageDifferencer::Equals(in, back)) << back.DebugString();
}

// The target starts with a name, tags, a map entry and a child that the input lacks. Only count =
// 5 may remain; a merging parse would keep the others and fail the comparison.
TEST_F(ProtoCodecTest, UnmarshalReplacesPreviousContent) {
  Item target = SampleItem();
  Item small;
  small.set_count(5);
  ASSERT_FALSE(c_->Unmarshal(small.SerializeAsString(), target));
  EXPECT_TRUE(MessageDifferencer::Equals(small, target)) << target.DebugString();
}

TEST_F(ProtoCodecTest, MessageSeenThroughItsBaseTypeIsEncoded) {
  const Item in = SampleItem();
  const google::protobuf::Message& base = in;
  auto out = c_->Marshal(base);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in.SerializeAsString());
}

// The third case has the static type Message, so only the dynamic type reveals the frame. Encoded
// as an ordinary message, it would give 0a 03 01 02 03 (field tag, length, data) instead of the
// three raw bytes.
TEST_F(ProtoCodecTest, FramesPassThroughBothWays) {
  const std::string three("\x01\x02\x03", 3);
  // Not valid wire data: a frame must not be decoded.
  const std::string four("\xff\xff\xff\xff", 4);

  codec::Frame cf{three};
  voduz::codec::Frame pf;
  pf.set_data(three);
  const google::protobuf::Message& pf_base = pf;

  struct Case {
    const char* name;
    codec::AnyConstRef in;
  };
  for (const Case& tc : {Case{"codec::Frame", cf}, Case{"voduz.codec.Frame", pf},
                         Case{"voduz.codec.Frame as Message", pf_base}}) {
    auto out = c_->Marshal(tc.in);
    ASSERT_TRUE(out.ok()) << tc.name;
    EXPECT_EQ(*out, three) << tc.name;
  }

  ASSERT_FALSE(c_->Unmarshal(four, cf));
  EXPECT_EQ(cf.Data, four);
  ASSERT_FALSE(c_->Unmarshal(four, pf));
  EXPECT_EQ(pf.data(), four);

  voduz::codec::Frame pf2;
  google::protobuf::Message& pf2_base = pf2;
  // Decoding through the base type must reach the same frame branch; parsing these bytes as a
  // message would fail.
  ASSERT_FALSE(c_->Unmarshal(four, pf2_base));
  EXPECT_EQ(pf2.data(), four);
}

TEST_F(ProtoCodecTest, ZeroBytesOrAbsentTargetChangeNothing) {
  Item item = SampleItem();
  codec::Frame frame{"keep"};
  voduz::codec::Frame pframe;
  pframe.set_data("keep");

  EXPECT_FALSE(c_->Unmarshal("", item));
  EXPECT_FALSE(c_->Unmarshal("", frame));
  EXPECT_FALSE(c_->Unmarshal("", pframe));
  // The data is not empty here, so success comes from the absent target alone.
  EXPECT_FALSE(c_->Unmarshal("\x08\x01", nullptr));
  EXPECT_TRUE(MessageDifferencer::Equals(item, SampleItem()));
  EXPECT_EQ(frame.Data, "keep");
  EXPECT_EQ(pframe.data(), "keep");

  auto out = c_->Marshal(nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
}

TEST_F(ProtoCodecTest, NonProtobufMessagesAreInvalid) {
  PlainRecord rec;
  std::string text = "abc";
  std::map<std::string, int> map{{"a", 1}};

  for (codec::AnyConstRef in : {codec::AnyConstRef(rec), codec::AnyConstRef(text),
                                codec::AnyConstRef(map)}) {
    auto out = c_->Marshal(in);
    ASSERT_FALSE(out.ok()) << in.TypeName();
    EXPECT_TRUE(out.error().Is(codec::ErrInvalidMessage())) << out.error().Text();
    EXPECT_EQ(out.error().Text(), "invalid message");
  }
  for (codec::AnyRef in : {codec::AnyRef(rec), codec::AnyRef(text), codec::AnyRef(map)}) {
    // Needs non-empty data: with zero bytes Unmarshal returns success before it looks at the
    // target's type.
    EXPECT_TRUE(c_->Unmarshal("\x08\x01", in).Is(codec::ErrInvalidMessage())) << in.TypeName();
  }
  EXPECT_EQ(text, "abc");
}

TEST_F(ProtoCodecTest, FlattenedFieldIsEncodedInstead) {
  ASSERT_TRUE(kRegistered);
  const Envelope in{"note", SampleItem()};
  auto out = c_->Marshal(in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, SampleItem().SerializeAsString());

  Envelope back{"kept", {}};
  ASSERT_FALSE(c_->Unmarshal(*out, back));
  EXPECT_TRUE(MessageDifferencer::Equals(back.Payload, SampleItem()));
  EXPECT_EQ(back.Note, "kept");

  std::ostringstream w;
  // Write encodes through Marshal without call options, so the flattened field is found under the
  // codec's own tag key.
  ASSERT_FALSE(c_->Write(w, nullptr, in));
  EXPECT_EQ(w.str(), *out);

  // Registered and described, but without a "flatten" tag: being known to reflection is not
  // enough.
  UnmarkedRecord unmarked{SampleItem()};
  EXPECT_TRUE(c_->Marshal(unmarked).error().Is(codec::ErrInvalidMessage()));
  EXPECT_TRUE(c_->Unmarshal(*out, unmarked).Is(codec::ErrInvalidMessage()));
}

TEST_F(ProtoCodecTest, FlattenedPointerField) {
  PointerEnvelope env;
  auto empty = c_->Marshal(env);  // nil: nothing to encode
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // Encoding a nil pointer succeeds with no bytes, but decoding fails: the codec does not allocate
  // the pointee, so the caller must set it first.
  EXPECT_TRUE(c_->Unmarshal("\x0a\x01x", env).Is(codec::ErrInvalidMessage()));

  env.Payload = std::make_unique<Item>();
  ASSERT_FALSE(c_->Unmarshal(SampleItem().SerializeAsString(), env));
  EXPECT_TRUE(MessageDifferencer::Equals(*env.Payload, SampleItem()));
  auto out = c_->Marshal(env);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, SampleItem().SerializeAsString());
}

TEST_F(ProtoCodecTest, TagKeyComesFromTheOptions) {
  OtherKeyEnvelope env{SampleItem()};
  EXPECT_TRUE(c_->Marshal(env).error().Is(codec::ErrInvalidMessage()));

  // The option changes a copy of the codec's options, so c_ itself keeps the key "codec".
  auto per_call = c_->Marshal(env, {codec::TagName("wire")});
  ASSERT_TRUE(per_call.ok());
  EXPECT_EQ(*per_call, SampleItem().SerializeAsString());

  auto wire = NewCodec({codec::TagName("wire")});
  OtherKeyEnvelope back;
  ASSERT_FALSE(wire->Unmarshal(*per_call, back));
  EXPECT_TRUE(MessageDifferencer::Equals(back.Payload, SampleItem()));
  // A per-call option applies to that call only.
  EXPECT_TRUE(wire->Marshal(env, {codec::TagName("codec")}).error().Is(codec::ErrInvalidMessage()));
  // Succeeds only if the override in the previous call left this codec's key at "wire".
  EXPECT_TRUE(wire->Marshal(env).ok());
}

TEST_F(ProtoCodecTest, BadWireDataIsAnError) {
  // The literal below is split because 'a' and 'b' are hex digits and would otherwise extend the
  // \x10 escape.
  Item item;
  // Field 1 (string) claims 16 bytes but only 2 follow.
  Error err = c_->Unmarshal(std::string("\x0a\x10" "ab", 4), item);
  ASSERT_TRUE(err);
  // A parse failure must stay distinguishable from a value of an unsupported kind.
  EXPECT_FALSE(err.Is(codec::ErrInvalidMessage()));
  EXPECT_NE(err.Text().find("orvex.protocodec.test.Item"), std::string::npos) << err.Text();
}

TEST_F(ProtoCodecTest, MissingRequiredFieldFailsBothWays) {
  Strict empty_strict;
  auto out = c_->Marshal(empty_strict);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "proto: required field id not set");

  // Unmarshal parses without enforcing required fields and checks them afterwards, which is why
  // the text matches the one from Marshal.
  Strict target;
  // A valid encoding of an unknown field 2 only: parses, but id is missing.
  Error err = c_->Unmarshal(std::string("\x10\x01", 2), target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proto: required field id not set");
}

TEST_F(ProtoCodecTest, WriteOfEmptyMessageFailsAndWritesNothing) {
  std::ostringstream w;
  Item empty;
  EXPECT_TRUE(c_->Write(w, nullptr, empty).Is(codec::ErrInvalidMessage()));
  // An absent message returns before encoding and is no error, unlike a present message that
  // encodes to zero bytes.
  EXPECT_TRUE(c_->Write(w, nullptr, nullptr).ok());
  EXPECT_EQ(w.str(), "");

  const Item item = SampleItem();
  codec::Message envelope;
  ASSERT_FALSE(c_->Write(w, &envelope, item));
  EXPECT_EQ(w.str(), item.SerializeAsString());
  EXPECT_EQ(envelope.Body, "");  // the envelope is not used
}

TEST_F(ProtoCodecTest, WriteReportsWriterFailure) {
  std::ostringstream w;
  w.setstate(std::ios::badbit);
  EXPECT_TRUE(c_->Write(w, nullptr, SampleItem()));
}

TEST_F(ProtoCodecTest, ReadBodyDecodesWholeStream) {
  const Item in = SampleItem();
  std::istringstream r(in.SerializeAsString());
  Item back;
  ASSERT_FALSE(c_->ReadBody(r, back));
  EXPECT_TRUE(MessageDifferencer::Equals(in, back));

  std::istringstream empty;
  // An empty body counts as nothing to decode, so the sample survives rather than being reset to
  // defaults.
  Item kept = SampleItem();
  ASSERT_FALSE(c_->ReadBody(empty, kept));
  EXPECT_TRUE(MessageDifferencer::Equals(kept, SampleItem()));

  std::istringstream bad("x");
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(c_->ReadBody(bad, nullptr));  // absent: nothing is read
  // With a real target the stream is read, and its failure is returned before any decoding.
  EXPECT_TRUE(c_->ReadBody(bad, kept));

  codec::Frame frame;
  std::istringstream raw("\xff\xfe");
  ASSERT_FALSE(c_->ReadBody(raw, frame));
  EXPECT_EQ(frame.Data, "\xff\xfe");
}

TEST_F(ProtoCodecTest, ReadHeaderReadsNothing) {
  std::istringstream r("abc");
  codec::Message m;
  EXPECT_FALSE(c_->ReadHeader(r, &m, codec::MessageType::Request));
  // The position is still 0, so the whole input remains for whoever reads next.
  EXPECT_EQ(r.tellg(), 0);
}

}  // namespace
}  // namespace orvex::protocodec
