/*
 * Checks how environment values and URLs become a registry, then that installing one replaces both
 * process defaults. The first test only inspects the built object, while the second changes
 * process-wide state and leaves it changed, so a test added after it starts with the etcd registry
 * as default.
 */
#include "framework/voduz/service/registry.h"

#include <gtest/gtest.h>

#include "framework/router/router.h"

namespace orvex::voduz {
namespace {

TEST(PresetRegistry, FromURLAndEnvironment) {
  // A row with an empty kind but an address shows that addresses are ignored unless a registry is
  // named.
  struct Case {
    std::optional<std::string> registry, addrs;
    const char* kind;  // nullptr: the default stays; "error": refused
    std::vector<std::string> members;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr, {}},
      {"", "a:1", nullptr, {}},
      {"noop", std::nullopt, nullptr, {}},
      {"etcd", std::nullopt, "etcd", {}},
      {"etcd", "10.0.0.1:2379,10.0.0.2:2379", "etcd", {"10.0.0.1:2379", "10.0.0.2:2379"}},
      {"etcd", "no-port", "error", {}},
      {"consul", "a:1", "error", {}},
  };
  for (const auto& tc : cases) {
    auto reg = RegistryFromEnv({.Registry = tc.registry, .Addrs = tc.addrs});
    const std::string label = tc.registry.value_or("(unset)") + " " + tc.addrs.value_or("(unset)");
    if (tc.kind != nullptr && std::string(tc.kind) == "error") {
      EXPECT_FALSE(reg.ok()) << label;
      // A refused row holds no value, so it must not reach the dereferences below.
      continue;
    }
    ASSERT_TRUE(reg.ok()) << label << ": " << reg.error().Text();
    if (tc.kind == nullptr) {
      EXPECT_EQ(*reg, nullptr) << label;
      continue;
    }
    ASSERT_NE(*reg, nullptr) << label;
    EXPECT_EQ((*reg)->String(), tc.kind);
    EXPECT_EQ((*reg)->Options().Addrs, tc.members) << label;
  }
  // In turn: no address, no port, an unknown scheme and no scheme.
  for (const char* bad : {"etcd://", "etcd://a", "consul://a:1", "a:1"}) EXPECT_FALSE(RegistryFromURL(bad).ok()) << bad;
  // The colons inside the brackets belong to the IPv6 host, and only the comma separates members.
  auto url = RegistryFromURL("etcd://127.0.0.1:2379,[::1]:2379");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ((*url)->Options().Addrs, (std::vector<std::string>{"127.0.0.1:2379", "[::1]:2379"}));
}

TEST(PresetRegistry, UseRegistryMakesItTheDefaultAndRoutesThroughIt) {
  auto reg = RegistryFromURL("etcd://127.0.0.1:1");
  ASSERT_TRUE(reg.ok());
  UseRegistry(*reg);
  EXPECT_EQ(registry::DefaultRegister(), *reg);
  EXPECT_EQ(router::DefaultRouter()->String(), "registry");
  EXPECT_EQ(router::DefaultRouter()->Options().Register, *reg);
  UseRegistry(nullptr);  // nothing changes
  EXPECT_EQ(registry::DefaultRegister(), *reg);
}

}  // namespace
}  // namespace orvex::voduz
