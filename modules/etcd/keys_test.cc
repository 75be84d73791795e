/*
 * Checks, without starting an etcd, how registry entries become keys and values and how address
 * lists are read. Keys and records are encoded and decoded again, and the decoders are also given
 * malformed input that they must refuse.
 */
#include <gtest/gtest.h>

#include "modules/etcd/etcd.h"
#include "modules/etcd/internal/keys.h"

namespace orvex::etcd::internal {
namespace {

TEST(EtcdKeys, LayoutAndRoundTrip) {
  EXPECT_EQ(NodeKey("voduz", "greeter", "greeter-1"), "/orvex/registry/voduz/greeter/greeter-1");
  struct Case {
    std::string domain, service, node;
  } cases[] = {
      {"voduz", "greeter", "greeter-1"},
      {"a/b", "x/y", "n/1"},    // slashes stay inside their part
      {"%2F", "100%", "%%"},    // percent signs too
      {"", "s", "n"},
  };
  for (const auto& c : cases) {
    const std::string key = NodeKey(c.domain, c.service, c.node);
    auto parts = ParseKey(key);
    ASSERT_TRUE(parts.has_value()) << key;
    EXPECT_EQ(parts->domain, c.domain);
    EXPECT_EQ(parts->service, c.service);
    EXPECT_EQ(parts->node, c.node);
    // The prefix must be escaped the same way as the key, or a prefix search for the service would
    // miss its nodes.
    EXPECT_TRUE(key.starts_with(ServicePrefix(c.domain, c.service))) << key;
  }
  // In turn: a foreign prefix, a part too few, a part too many, a blank service, a broken percent
  // escape and a blank node.
  for (const char* bad : {"/other/x/y/z", "/orvex/registry/d/s", "/orvex/registry/d/s/n/extra",
                          "/orvex/registry/d//n", "/orvex/registry/d/s/%zz", "/orvex/registry/d/s/"}) {
    EXPECT_FALSE(ParseKey(bad).has_value()) << bad;
  }
}

TEST(EtcdKeys, PrefixEnd) {
  // The end is the prefix with its last byte raised by one: '/' is 0x2F, so it becomes '0'. A 0xFF
  // byte cannot be raised, so it is dropped and the byte before it goes up. With no byte left, a
  // single zero byte is etcd's mark for "to the end of the keyspace".
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(std::string("\xff", 1)), std::string(1, '\0'));
}

TEST(EtcdKeys, Records) {
  registry::Service svc;
  svc.Name = "greeter";
  svc.Version = "1.0";
  registry::Node node;
  node.ID = "greeter-1";
  node.Address = "127.0.0.1:1";
  // svc.Nodes is left empty: the record takes its one node from the second argument.
  auto back = DecodeRecord(EncodeRecord(svc, node));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ((*back)->Name, "greeter");
  EXPECT_EQ((*back)->Version, "1.0");
  ASSERT_EQ((*back)->Nodes.size(), 1u);
  EXPECT_EQ((*back)->Nodes[0]->Address, "127.0.0.1:1");

  struct Case {
    const char* value;
    const char* why;
  } bad[] = {
      {"not json", "not valid JSON"},
      {"[1,2]", "not a service record"},
      {R"({"name":"greeter","nodes":[]})", "no node"},
      {R"({"name":"greeter"})", "no node"},
      {R"({"name":"greeter","nodes":[null]})", "no node"},
      {R"({"name":"greeter","nodes":[{"id":"","address":"h:1"}]})", "a node without id or address"},
      {R"({"name":"greeter","nodes":[{"id":"n","address":""}]})", "a node without id or address"},
      {R"({"name":5,"nodes":[{"id":"n","address":"h:1"}]})", "not a service record"},
  };
  for (const auto& c : bad) {
    auto r = DecodeRecord(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    // Only the start is compared, so a message may go on with details.
    EXPECT_TRUE(r.error().Text().starts_with(c.why)) << c.value << ": " << r.error().Text();
  }
}

TEST(EtcdAddrs, Parse) {
  auto one = ParseAddrs("etcd://127.0.0.1:2379");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<std::string>{"127.0.0.1:2379"});
  // The scheme stands once, before the whole list, and the colons inside the brackets do not start
  // a port.
  auto three = ParseAddrs("etcd://a:1,b:2,[::1]:3");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, (std::vector<std::string>{"a:1", "b:2", "[::1]:3"}));
  for (const char* bad : {"etcd://", "etcd://a", "a:1,", "a:1,,b:2", ":1", "a:"}) {
    EXPECT_FALSE(ParseAddrs(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvex::etcd::internal
