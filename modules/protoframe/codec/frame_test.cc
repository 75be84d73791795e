/*
 * Pins down the generated voduz.codec.Frame: its place in the process-wide registry and its JSON,
 * text and wire forms. Each test stands alone and builds any frame it needs.
 */
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "modules/protoframe/codec/frame.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Looked up before any Frame is made in this test: the generated code registers the file at
// start-up.
TEST(FrameTest, RegisteredInProcessRegistryAtStart) {
  const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName("voduz.codec.Frame");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->package(), "voduz.codec");
  EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(d->index(), 0);
  ASSERT_EQ(d->field_count(), 1);
  const FieldDescriptor* f = d->field(0);
  EXPECT_EQ(f->name(), "data");
  EXPECT_EQ(f->number(), 1);
  EXPECT_EQ(f->type(), FieldDescriptor::TYPE_BYTES);
  EXPECT_EQ(f->json_name(), "data");
  // Both routes must give the same descriptor object, not merely equal ones.
  EXPECT_EQ(d, voduz::codec::Frame::descriptor());
  EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d), nullptr);
}

TEST(FrameTest, JsonOmitsEmptyDataAndNamesItData) {
  voduz::codec::Frame f;
  std::string out;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(f, &out).ok());
  // A proto3 field without presence is left out of JSON while it holds its default.
  EXPECT_EQ(out, "{}");
  f.set_data("\x01\x02\x03");
  out.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(f, &out).ok());
  // JSON carries bytes as base64: 01 02 03 becomes AQID.
  EXPECT_EQ(out, R"({"data":"AQID"})");
}

TEST(FrameTest, WireFormTextFormAndReset) {
  voduz::codec::Frame f;
  f.set_data("ab");
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), and 0x02 is the length.
  EXPECT_EQ(f.SerializeAsString(), std::string("\x0a\x02" "ab", 4));
  EXPECT_EQ(f.ShortDebugString(), R"(data: "ab")");
  f.Clear();
  EXPECT_EQ(f.data(), "");
  EXPECT_EQ(f.ByteSizeLong(), 0u);
}

}  // namespace
