/*
 * Tests the recording registry itself: what it logs, which services it keeps, how planned failures
 * run out, and waiting for calls made on another thread. Except for that last case, each test
 * drives a fresh instance from a single thread, so the recorded order is fixed.
 */
#include "framework/register/register_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvex::registry {
namespace {

using namespace std::chrono_literals;
using Op = FakeRegister::Op;

Service Named(const std::string& name) {
  Service s;
  s.Name = name;
  return s;
}

TEST(FakeRegister, RecordsCallsWithOptionsAndKeepsRegisteredServices) {
  FakeRegister r("fake");
  EXPECT_EQ(r.String(), "fake");
  ASSERT_FALSE(r.RegisterService(Background(), Named("a"), {RegisterTTL(3s), RegisterDomain("d")}));
  ASSERT_FALSE(r.RegisterService(Background(), Named("b")));
  auto found = r.LookupService(Background(), "a");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->Name, "a");

  ASSERT_FALSE(r.Deregister(Background(), Named("a"), {DeregisterDomain("d")}));
  EXPECT_EQ(r.Registered(), (std::vector<std::string>{"b"}));

  auto regs = r.Calls(Op::kRegister);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].register_opts.TTL, 3s);
  EXPECT_EQ(regs[0].register_opts.Domain, "d");
  auto deregs = r.Calls(Op::kDeregister);
  ASSERT_EQ(deregs.size(), 1u);
  EXPECT_EQ(deregs[0].deregister_opts.Domain, "d");
  // Two registrations, one lookup and one deregistration make four; reading through Registered or
  // Calls adds nothing to the log.
  EXPECT_EQ(r.Calls().size(), 4u);
}

TEST(FakeRegister, FailsAsTold) {
  FakeRegister r;
  Error down = Error::New("down");
  r.FailTimes(Op::kRegister, down, 2);
  EXPECT_TRUE(r.RegisterService(Background(), Named("a")).Is(down));
  EXPECT_TRUE(r.RegisterService(Background(), Named("a")).Is(down));
  EXPECT_FALSE(r.RegisterService(Background(), Named("a")));
  // Failed calls are logged as well, so index 1 is the second attempt, with the error it returned.
  EXPECT_EQ(r.Calls(Op::kRegister)[1].result, down);

  r.FailAlways(Op::kConnect, down);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Connect(Background()).Is(down));
  r.Succeed(Op::kConnect);
  EXPECT_FALSE(r.Connect(Background()));

  r.FailAlways(Op::kLookupService, down);
  // The planned error arrives in the Result, which sets it apart from a lookup that finds nothing.
  EXPECT_FALSE(r.LookupService(Background(), "a").ok());
}

TEST(FakeRegister, FailedRegistrationIsNotKept) {
  FakeRegister r;
  r.FailTimes(Op::kRegister, Error::New("down"), 1);
  EXPECT_TRUE(r.RegisterService(Background(), Named("a")));
  EXPECT_TRUE(r.Registered().empty());
}

TEST(FakeRegister, WaitForCallsSeesCallsFromOtherThreads) {
  FakeRegister r;
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) (void)r.Deregister(Background(), Named("x"));
  });
  // Returns once the third call is recorded; 30s is only the upper limit.
  EXPECT_TRUE(r.WaitForCalls(Op::kDeregister, 3, 30s));
  t.join();
  // Nothing was registered, so this waits out its 1ms and reports false.
  EXPECT_FALSE(r.WaitForCalls(Op::kRegister, 1, 1ms));
}

}  // namespace
}  // namespace orvex::registry
