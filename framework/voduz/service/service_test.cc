/*
 * Folds each preset list into a server::Options with server::NewOptions and checks the outcome, so
 * a setting counts only if it survives that step. The config is read again afterwards, because the
 * generated id is written back into it. No server is started.
 */
#include "framework/voduz/service/service.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvex::voduz {
namespace {

using namespace std::chrono_literals;

TEST(ServerOptions, HarnessSettings) {
  ServerConfig cfg;
  cfg.Addr = "localhost:1234";
  cfg.Name = "Service";
  auto list = ServerOptions(&cfg);
  ASSERT_TRUE(list.ok());
  // The config named no ID, so this one was generated. The 4 opening the third group is the UUID
  // version; 8, 9, a or b opening the fourth marks the variant.
  EXPECT_TRUE(std::regex_match(cfg.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << cfg.ID;
  server::Options o = server::NewOptions(*list);
  EXPECT_EQ(o.Name, "Service");
  EXPECT_EQ(o.Address, "localhost:1234");
  EXPECT_EQ(o.Id, cfg.ID);
  EXPECT_EQ(o.Version, "") << "set even when empty";
  EXPECT_EQ(o.MaxWait, 10s);
  EXPECT_EQ(o.RegisterTTL, 30s);
  EXPECT_EQ(o.RegisterInterval, 2s);
  EXPECT_EQ(o.Broker, broker::DefaultBroker());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  ASSERT_TRUE(o.Wait);
  ASSERT_EQ(o.Codecs.size(), 3u);
  EXPECT_EQ(o.Codecs.at("application/grpc")->String(), "proto");
  EXPECT_EQ(o.Codecs.at("application/grpc+proto")->String(), "proto");
  EXPECT_EQ(o.Codecs.at("application/json")->String(), "rawjson");
  ASSERT_EQ(o.Hooks.size(), 2u);
  // any_cast matches the exact stored type, so a bare function pointer or lambda in the list would
  // give null here, even if callable as a hook.
  for (const auto& h : o.Hooks) EXPECT_NE(std::any_cast<server::HookHandler>(&h), nullptr);
  EXPECT_EQ(o.HdlrWrappers.size(), 1u);
  EXPECT_EQ(o.SubWrappers.size(), 1u);

  ServerConfig again = cfg;
  ASSERT_TRUE(ServerOptions(&again).ok());
  EXPECT_EQ(again.ID, cfg.ID) << "a given id is kept";
}

TEST(ServerOptions, MaxWaitDefaultsWhenNotPositive) {
  struct Case { std::chrono::nanoseconds in, want; };
  for (const Case& c : {Case{-1s, 10s}, Case{0s, 10s}, Case{3s, 3s}}) {
    ServerConfig cfg;
    cfg.MaxWait.Duration = c.in;
    EXPECT_EQ(server::NewOptions(ServerOptions(&cfg).value()).MaxWait, c.want);
  }
}

TEST(ServerOptions, EachApplicationWrapsTheSamePlatformWaitGroup) {
  ServerConfig cfg;
  // One list is applied twice below: the wrapper must be made when the option runs, since one made
  // with the list would be shared by both.
  auto list = ServerOptions(&cfg).value();
  server::Options a = server::NewOptions(list);
  server::Options b = server::NewOptions(list);
  ASSERT_NE(a.Wait, b.Wait);
  a.Wait->Add(1);
  EXPECT_EQ(a.Wait->Waiters(), 1);
  EXPECT_EQ(b.Wait->Waiters(), 0) << "each wrapper counts its own work";
  EXPECT_EQ(a.Wait->Platform(), b.Wait->Platform());
  a.Wait->Done();
}

}  // namespace
}  // namespace orvex::voduz
