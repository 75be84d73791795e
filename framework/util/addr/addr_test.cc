/*
 * Checks address selection against made-up interface lists, the private ranges at their edges, and
 * the real machine. Fixed wraps a list as the callback ExtractFrom expects, so all but the last
 * test give the same result on every host.
 */
#include "framework/util/addr/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace orvex::addr {
namespace {

// The returned callback owns a copy of the list, so it can outlive the argument and be called
// repeatedly.
InterfaceLister Fixed(std::vector<Interface> ifaces) {
  return [ifaces] { return Result<std::vector<Interface>>(ifaces); };
}

TEST(AddrExtract, ExplicitAddressIsKeptWithoutListingInterfaces) {
  for (std::string_view a : {"10.1.2.3", "example.com", "8.8.8.8", "[::1]"}) {
    // Being called at all fails the test; the error is returned only because the callback needs a
    // result.
    Result<std::string> r = ExtractFrom(a, [] {
      ADD_FAILURE() << "interfaces listed";
      return Result<std::vector<Interface>>(Error::New("unexpected"));
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, a);
  }
}

TEST(AddrExtract, ChoosesFromInterfaces) {
  // Neither address is in a private range, so loopback can win only as the last fallback.
  const Interface lo{"lo", true, {"127.0.0.1", "::1"}};
  struct Case {
    std::string name;
    std::string address;
    std::vector<Interface> ifaces;
    std::string want;
  } cases[] = {
      {"only private non-loopback address", "", {lo, {"eth0", false, {"192.168.1.5"}}},
       "192.168.1.5"},
      {"ipv4 wildcard", "0.0.0.0", {lo, {"eth0", false, {"10.9.8.7"}}}, "10.9.8.7"},
      {"bracketed ipv6 wildcard", "[::]", {{"eth0", false, {"172.16.0.1"}}}, "172.16.0.1"},
      {"ipv6 wildcard", "::", {{"eth0", false, {"100.64.0.1"}}}, "100.64.0.1"},
      {"first private wins", "",
       {{"eth0", false, {"8.8.8.8", "fd12::1"}}, {"eth1", false, {"10.0.0.2"}}}, "fd12::1"},
      {"loopback comes after the others", "",
       {lo, {"eth0", false, {"203.0.113.7"}}}, "::1"},
      {"last public candidate", "", {{"eth0", false, {"8.8.8.8", "fe80::1"}}}, "fe80::1"},
      {"private beats public of an earlier interface", "",
       {{"eth0", false, {"8.8.8.8"}}, {"eth1", false, {"192.168.0.9"}}}, "192.168.0.9"},
      {"canonical text form", "", {{"eth0", false, {"FD00:0:0::0001"}}}, "fd00::1"},
      {"mapped ipv4 prints as ipv4", "", {{"eth0", false, {"::ffff:10.0.0.1"}}}, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ExtractFrom(c.address, Fixed(c.ifaces));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(AddrExtract, Failures) {
  // The interface exists but has no addresses, so the listing succeeds and the choice is what
  // fails.
  Result<std::string> none = ExtractFrom("", Fixed({{"eth0", false, {}}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "No IP address found, and explicit IP not provided");

  Result<std::string> listing =
      ExtractFrom("", [] { return Result<std::vector<Interface>>(Error::New("boom")); });
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().Text(), "Failed to get interfaces! Err: boom");

  // "bogus" is not private, becomes the fallback candidate and is rejected only when it is parsed
  // for printing.
  Result<std::string> bogus = ExtractFrom("", Fixed({{"eth0", false, {"bogus"}}}));
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error().Text(), "ip addr bogus is invalid");
}

TEST(AddrIsPrivate, Ranges) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true}, {"11.0.0.1", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},     {"172.31.255.255", true},
      {"172.32.0.0", false},     {"192.168.3.4", true},    {"192.169.0.1", false},
      {"100.63.255.255", false}, {"100.64.0.0", true},     {"100.127.255.255", true},
      {"100.128.0.0", false},    {"fd00::", true},         {"fdff:ffff::1", true},
      {"fc00::1", false},        {"fe80::1", false},       {"127.0.0.1", false},
      {"::1", false},            {"::ffff:192.168.1.1", true}, {"not an ip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivate(c.ip), c.want) << c.ip;
}

TEST(AddrExtract, ThisMachine) {
  Result<std::vector<Interface>> ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().Text();
  Result<std::string> r = Extract("");
  // A host without any IP address is acceptable, but then each listed interface must be empty too.
  // Any other error fails the test.
  if (!r.ok()) {
    EXPECT_EQ(r.error().Text(), "No IP address found, and explicit IP not provided");
    for (const Interface& i : *ifaces) EXPECT_TRUE(i.Addrs.empty()) << i.Name;
    return;
  }
  in6_addr buf6{};
  in_addr buf4{};
  // The host decides which family comes back, so either parse may succeed; the parsed bytes are
  // not used.
  EXPECT_TRUE(inet_pton(AF_INET, r->c_str(), &buf4) == 1 ||
              inet_pton(AF_INET6, r->c_str(), &buf6) == 1)
      << *r;
}

}  // namespace
}  // namespace orvex::addr
