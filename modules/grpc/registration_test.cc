// Registration of the gRPC server with its registry: at start, on every tick, and at stop.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "framework/logger/logger_test_util.h"
#include "framework/register/register_testing.h"
#include "framework/server/handler.h"
#include "framework/server/internal/registration.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"

namespace regtest {
struct Ping {};
struct Pong {};
// Inside the class the name Ping means the method, so the request type has to be written as
// regtest::Ping.
class Pinger {
 public:
  orvex::Error Ping(const orvex::Context&, const regtest::Ping&, Pong*) { return {}; }
};
}  // namespace regtest

// The names given here and in the two specializations below come back in the last test's endpoint
// record as Pinger.Ping, Ping and Pong, so a rename has to change both places.
template <>
struct orvex::reflect::Describe<regtest::Pinger> {
  static constexpr std::string_view kName = "Pinger";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Ping", &regtest::Pinger::Ping));
};
template <>
struct orvex::reflect::Describe<regtest::Ping> {
  static constexpr std::string_view kName = "Ping";
};
template <>
struct orvex::reflect::Describe<regtest::Pong> {
  static constexpr std::string_view kName = "Pong";
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using Op = registry::FakeRegister::Op;

// The test keeps its own shared_ptr next to the one given to the server, so it can still read the
// recorded calls after Stop.
server::Option UseRegistry(std::shared_ptr<registry::Register> r) {
  return [r](server::Options& o) { o.Register = std::move(r); };
}

// Records the retry sleeps instead of sleeping, for the length of a test.
class RecordedSleeps {
 public:
  // The hook is global and its lambda holds this, so the recorder must stay in place until the
  // destructor puts the real sleep back, and two of them must not overlap.
  RecordedSleeps() {
    server::RetrySleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    };
  }
  ~RecordedSleeps() { server::RetrySleep = server::RealSleep; }
  std::vector<std::chrono::nanoseconds> Get() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Runs the whole cycle with a 20 ms interval, then examines what the fake registry and the log
// recorded.
TEST(GrpcRegistration, RegistersAtStartRefreshesOnTicksAndDeregistersAtStop) {
  auto reg = std::make_shared<registry::FakeRegister>("noop");
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::Name("Service"),
                                    server::Id("abc"), server::RegisterInterval(20ms),
                                    server::Logger(log), UseRegistry(reg)});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Start());
  // Four calls are the one at start and three refreshes, about 60 ms of ticking; the 20 s limit
  // only leaves room for a loaded machine.
  ASSERT_TRUE(reg->WaitForCalls(Op::kRegister, 4, 20s)) << "no re-registration on ticks";
  EXPECT_FALSE(srv->Stop());
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u);

  auto calls = reg->Calls(Op::kRegister);
  // Port 0 lets the system pick a port, so the expected address is read back from the options
  // instead of being spelled out.
  const std::string addr = srv->Options().Address;
  ASSERT_FALSE(calls.empty());
  const auto& node = calls[0].service->Nodes.at(0);
  // The node ID joins the configured name and id with a dash: "Service" and "abc" give
  // "Service-abc".
  EXPECT_EQ(node->ID, "Service-abc");
  EXPECT_EQ(node->Address, addr);
  EXPECT_EQ(node->Metadata.Raw().at("protocol"), "grpc");
  EXPECT_EQ(node->Metadata.Raw().at("server"), "grpc");
  // Neither value is set in the options above, so this checks defaults, and on the refreshes as
  // well as on the first call.
  for (const auto& c : calls) {
    EXPECT_EQ(c.register_opts.TTL, 90s);
    EXPECT_EQ(c.register_opts.Domain, "voduz");
  }
  // At least four registrations have happened by now, yet exactly one message may appear; "noop"
  // in it is the name the fake was built with.
  int registering = 0;
  for (const auto& r : log->Records()) {
    if (r.message == "Register [noop] Registering node: Service-abc") ++registering;
  }
  EXPECT_EQ(registering, 1) << "only the first registration is logged";
  bool deregistering = false;
  for (const auto& r : log->Records()) deregistering |= r.message == "Deregistering node: Service-abc";
  EXPECT_TRUE(deregistering);
}

TEST(GrpcRegistration, FailingRegistryIsRetriedOnTheSchedule) {
  // Declared before the server and so destroyed after it, which keeps the recorder alive for as
  // long as the server might still retry.
  RecordedSleeps sleeps;
  auto reg = std::make_shared<registry::FakeRegister>("fake");
  reg->FailAlways(Op::kRegister, Error::New("registry down"));
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  // The zero interval leaves out ticks, so the counts below come from Start and Stop alone.
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::Logger(log),
                                    server::RegisterInterval(0s), UseRegistry(reg),
                                    [](server::Options& o) { o.RegisterAttempts = 2; }});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Start()) << "registration problems never fail Start";
  // RegisterAttempts counts the retries after the first try, so 2 gives three calls. The recorded
  // waits add up to 2.6 s, which the test would really spend without the recorder.
  EXPECT_EQ(reg->Count(Op::kRegister), 3u);
  EXPECT_EQ(sleeps.Get(), (std::vector<std::chrono::nanoseconds>{100ms, 600ms, 1900ms}));
  // Start hides the failure from its caller, so the log is where it must show, with the registry's
  // own error attached.
  bool logged = false;
  for (const auto& r : log->Records()) {
    logged |= r.level == logger::ErrorLevel && r.message == "Server register error" &&
              r.error.Text() == "registry down";
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(srv->Stop());
  EXPECT_EQ(reg->Count(Op::kDeregister), 1u) << "Stop deregisters once even without ticks";
}

// A deadline that wrapped around would lie in the past and make the loop tick at once, over and
// over; a count of exactly one registration rules that out. The 200-year case is about 6.3e18 ns,
// below the 64-bit limit of about 9.2e18.
TEST(GrpcRegistration, IntervalTooLongForTheClockMeansNoReregistration) {
  // Each of these overflows now + interval but the last, which is merely two centuries.
  const std::chrono::nanoseconds intervals[] = {std::chrono::nanoseconds::max(),
                                                std::chrono::nanoseconds::max() - 1ns,
                                                std::chrono::hours(24 * 365 * 200)};
  for (auto interval : intervals) {
    SCOPED_TRACE(interval.count());
    auto reg = std::make_shared<registry::FakeRegister>("fake");
    auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::RegisterInterval(interval),
                                      UseRegistry(reg)});
    ASSERT_FALSE(srv->Init());
    ASSERT_FALSE(srv->Start());
    // A connection served end to end gives a loop that ticks without pause the time to show it.
    auto channel = ::grpc::CreateChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s));
    EXPECT_FALSE(srv->Stop()) << "the loop takes the stop request";
    EXPECT_EQ(reg->Count(Op::kRegister), 1u) << "only the registration at start";
    EXPECT_EQ(reg->Count(Op::kDeregister), 1u);
  }
}

// The handler is added only after Start has registered the server, so the presence of its endpoint
// tells a rebuilt record from the cached one.
TEST(GrpcRegistration, CachedRecordUntilDeregistered) {
  auto reg = std::make_shared<registry::FakeRegister>("fake");
  auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::RegisterInterval(0s),
                                    UseRegistry(reg)});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Start());
  ASSERT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<regtest::Pinger>()))));
  ASSERT_FALSE(srv->Register());
  // The first call drops the cached record; the second finds nothing registered and must still
  // succeed.
  ASSERT_FALSE(srv->Deregister());
  ASSERT_FALSE(srv->Deregister()) << "deregistering an unregistered server succeeds";
  ASSERT_FALSE(srv->Register());
  auto calls = reg->Calls(Op::kRegister);
  // The three calls are the one from Start, the repeat with the cached record, and the one after
  // deregistration. With a zero interval no tick can add a fourth.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].service->Endpoints.empty()) << "the first record is re-registered unchanged";
  ASSERT_EQ(calls[2].service->Endpoints.size(), 1u) << "after a deregistration the record is new";
  EXPECT_EQ(calls[2].service->Endpoints[0]->Name, "Pinger.Ping");
  EXPECT_EQ(calls[2].service->Endpoints[0]->Request, "Ping");
  EXPECT_EQ(calls[2].service->Endpoints[0]->Response, "Pong");
  EXPECT_FALSE(srv->Stop());
}

}  // namespace
}  // namespace orvex::grpcserver
