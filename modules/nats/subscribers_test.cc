// Subscribers of both servers over the NATS broker, with the messages published by another
// process through the framework's client.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/metadata/metadata.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"
#include "modules/nats/nats.h"
#include "modules/nats/testing/nats_server.h"
#include "modules/protocodec/protocodec.h"
#include "testservice.pb.h"

// POSIX leaves it to the program to declare this variable; it is handed to posix_spawn so that the
// helper runs with the test's own environment.
extern char** environ;

namespace orvex::nats {
namespace {

using namespace std::chrono_literals;
using Work = handler::WorkResponse;

// The message body travels as a command line argument, which would end at the first zero byte, so
// it is sent as text. Each byte becomes exactly two digits, for example "\xff" becomes "ff",
// because the helper decodes the string in pairs.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string Wire(const std::string& text) {
  Work w;
  w.set_message(text);
  return w.SerializeAsString();
}

// A log that message callbacks fill while the test thread waits on it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  void Add(std::string s) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(s));
    }
    cv.notify_all();
  }
  // Returns a copy, so the caller can index it without holding the mutex while callbacks go on
  // adding.
  std::vector<std::string> Items() {
    std::lock_guard lk(mu);
    return items;
  }
  // Items added before the call count too, since the predicate is checked before the first wait.
  // False means that fewer than n had arrived after 10 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return items.size() >= n; });
  }
};

class Subscribers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, so the test body never runs with a null broker_.
    if (testing::NatsServer::Binary().empty() || !nats_.Start()) GTEST_SKIP() << "no nats-server";
    broker_ = NewBroker({broker::Addrs({nats_.URL()}), broker::ErrorHandler([this](const std::shared_ptr<broker::Event>& ev) {
                           failed_.Add(ev->Error().Text());
                           return Error();
                         })});
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means that
    // the call succeeded.
    ASSERT_FALSE(broker_->Init());
  }

  // Publishes from a process of its own; true when it exited 0.
  bool PublishElsewhere(const std::string& topic, const std::string& body, std::vector<std::string> pairs = {}) {
    // The order is the helper's argument order, with the KEY=VALUE pairs last. argv points into
    // these strings, so args must not change once the pointers are taken.
    std::vector<std::string> args = {NATS_PUBLISH_HELPER, nats_.URL(), topic, "application/grpc", Hex(body)};
    args.insert(args.end(), pairs.begin(), pairs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A helper killed by a signal counts as a failure, as do its exit codes 1 (connect or publish
    // error) and 2 (usage).
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::shared_ptr<server::Server> MakeServer() {
    // The codec is registered under the same content type that PublishElsewhere sends; the two
    // strings must stay equal.
    std::vector<server::Option> opts = {server::Name("subs"), server::Broker(broker_),
                                        server::Codec("application/grpc", protocodec::NewCodec())};
    if (GetParam()) {
      opts.push_back(server::Address("127.0.0.1:0"));
      return grpcserver::NewServer(opts);
    }
    return server::NewServer(opts);
  }

  testing::NatsServer nats_;
  std::shared_ptr<Broker> broker_;
  Seen failed_;
};

TEST_P(Subscribers, ReceiveWhatAnotherProcessPublishesAndHandDecodeFailuresOn) {
  auto s = MakeServer();
  Seen got;
  std::function<Error(const Context&, Work&)> fn = [&](const Context& ctx, Work& w) -> Error {
    auto [md, ok] = metadata::FromIncomingContext(ctx);
    // Joins the decoded message and the metadata value into one item, so that a single comparison,
    // "hi/r-9", covers both.
    got.Add(w.message() + "/" + (ok ? md.Get("X-Request-Id").first : std::string()));
    return w.message() == "refuse" ? Error::New("refused") : Error();
  };
  auto sub = s->NewSubscriber("subs.work", reflect::ValueOf(fn), {[](server::SubscriberOptions& o) { o.Queue = "q"; }});
  ASSERT_FALSE(s->Subscribe(sub));
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Start());
  ASSERT_TRUE(PublishElsewhere("subs.work", Wire("hi"), {"X-Request-Id=r-9"}));
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Items()[0], "hi/r-9");
  // The three bytes form a varint that never ends, so parsing fails and the handler is not
  // reached.
  ASSERT_TRUE(PublishElsewhere("subs.work", "\xff\xff\xff"));  // not a protobuf message
  ASSERT_TRUE(PublishElsewhere("subs.work", Wire("refuse")));
  // The indexes below rely on order: the second helper starts only after the first has exited, so
  // the decode failure is item 0 and the handler's refusal item 1.
  ASSERT_TRUE(failed_.WaitFor(2));
  EXPECT_FALSE(failed_.Items()[0].empty());
  EXPECT_EQ(failed_.Items()[1], "subscriber error: refused");
  EXPECT_FALSE(s->Stop());
}

// The parameter picks the server in MakeServer: true for the gRPC one, false for the default one.
INSTANTIATE_TEST_SUITE_P(BothServers, Subscribers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Grpc" : "Default"; });

}  // namespace
}  // namespace orvex::nats
