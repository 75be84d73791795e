/*
 * Runs the broker of modules/nats/nats.h against a real nats-server process and checks what
 * reaches handlers, error handlers, metrics, logs and spans. Handlers run on threads of the
 * client, so a test records what they saw behind a mutex and waits on a condition variable with a
 * deadline before it asserts. One fixture shares a server across its tests, which therefore keep
 * to topics and stream names of their own; the other owns a server per test and starts and stops
 * it in the body. An Error that converts to true is a failure, so EXPECT_FALSE around a broker
 * call means that it succeeded. A test subscribes before it publishes on core NATS, which stores
 * nothing for late subscribers, while the JetStream tests rely on the stream keeping messages.
 */
#include "modules/nats/nats.h"

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/util/net/net.h"
#include "modules/nats/testing/nats_server.h"
#include "modules/opentracing/ottracer.h"
#include "modules/prometheus/prometheus.h"

namespace orvex::nats {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;

// Collects what a handler saw; waits for a count.
struct Inbox {
  // Guards both vectors, which the delivery thread fills while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  // Holding the shared pointers keeps the events usable after their handler has returned, so a
  // test can inspect or acknowledge them later.
  std::vector<std::shared_ptr<broker::Event>> events;

  // Both vectors grow under one lock, so index i names the same message in each of them. The
  // notify comes after the unlock, so a woken waiter need not block on the mutex again.
  void Add(const std::shared_ptr<broker::Event>& ev) {
    {
      std::lock_guard lk(mu);
      bodies.push_back(ev->Message()->Body.bytes());
      events.push_back(ev);
    }
    cv.notify_all();
  }
  // Counts everything received since the Inbox was made, not what is new: after five messages,
  // WaitFor(8) waits for three more. Returns false when the time runs out first; more than n
  // messages also satisfy it, so exact counts need a separate Size check.
  bool WaitFor(size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return bodies.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return bodies.size();
  }
  // Copies: deliveries may go on while a test reads.
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu);
    return bodies;
  }
  std::vector<std::shared_ptr<broker::Event>> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

broker::Message Msg(std::string body, metadata::Metadata::Map header = {}) {
  broker::Message m;
  m.Header = metadata::Metadata(std::move(header));
  m.Body = std::move(body);
  return m;
}

// The server and the streams made on it live for the whole suite. Two tests using one subject
// would see each other's messages, and a JetStream server refuses streams whose subjects overlap.
class NatsTest : public ::testing::Test {
 protected:
  // Both failures, no binary and no start, end with server_ null, the one state that SetUp tests
  // for.
  static void SetUpTestSuite() {
    if (NatsServer::Binary().empty()) return;
    server_ = std::make_unique<NatsServer>();
    if (!server_->Start()) server_.reset();
  }
  static void TearDownTestSuite() {
    server_.reset();
  }
  // A skip raised in SetUp keeps the test body from running, so the bodies may use server_ without
  // a null check.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "nats-server is not installed or did not start";
  }

  // Works on its own copy of the options and puts the server's address in front of the caller's.
  // The checks are EXPECT because the ASSERT macros return without a value and so do not compile
  // in a function that returns one; a broker that failed to connect is still handed back.
  std::shared_ptr<Broker> Connected(std::vector<broker::Option> opts = {}) {
    opts.insert(opts.begin(), broker::Addrs({server_->URL()}));
    auto b = nats::NewBroker(opts);
    EXPECT_FALSE(b->Init());
    EXPECT_FALSE(b->Connect(Background()));
    return b;
  }

  static inline std::unique_ptr<NatsServer> server_;
};

TEST_F(NatsTest, PublishCarriesHeadersBodyAndIncomingMetadata) {
  auto b = Connected();
  Inbox in;
  auto sub = b->Subscribe(Background(), "core.hdr", [&](const std::shared_ptr<broker::Event>& ev) {
    in.Add(ev);
    return Error();
  });
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto m = Msg("hello", {{"X-Request-Id", "r-1"}, {"Content-Type", "application/json"}});
  ASSERT_FALSE(b->Publish(Background(), "core.hdr", &m));
  // Has a header on purpose: the body-only publish below must drop it, which the check on the
  // second event shows.
  auto m2 = Msg("bare", {{"X-Request-Id", "r-2"}});
  ASSERT_FALSE(b->Publish(Background(), "core.hdr", &m2, {broker::PublishBodyOnly(true)}));
  ASSERT_TRUE(in.WaitFor(2));
  EXPECT_EQ(in.Bodies()[0], "hello");
  EXPECT_EQ(in.Events()[0]->Message()->Header.Get("Content-Type").first, "application/json");
  EXPECT_EQ(in.Events()[0]->Topic(), "core.hdr");
  // The handler has long returned by now; the event's context still carries the metadata because
  // the Inbox holds the event.
  auto [md, ok] = metadata::FromIncomingContext(in.Events()[0]->Context());
  ASSERT_TRUE(ok);
  EXPECT_EQ(md.Get("X-Request-Id").first, "r-1");
  EXPECT_EQ(in.Bodies()[1], "bare");
  EXPECT_FALSE(in.Events()[1]->Message()->Header.Get("X-Request-Id").second);
  EXPECT_FALSE(in.Events()[1]->Ack());  // core NATS: nothing to acknowledge
  EXPECT_FALSE((*sub)->Unsubscribe(Background()));
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTest, QueueGroupDeliversEachMessageToOneMember) {
  auto b = Connected();
  Inbox a, c;
  // Builds a handler around a reference to one inbox. The inboxes are declared after the broker
  // and so are destroyed before it; the Disconnect at the end is what stops deliveries into them
  // in time.
  auto handler = [](Inbox& in) {
    return [&in](const std::shared_ptr<broker::Event>& ev) {
      in.Add(ev);
      return Error();
    };
  };
  auto s1 = b->Subscribe(Background(), "core.queue", handler(a), {broker::SubscribeGroup("workers")});
  auto s2 = b->Subscribe(Background(), "core.queue", handler(c), {broker::SubscribeGroup("workers")});
  ASSERT_TRUE(s1.ok() && s2.ok());
  std::vector<broker::Message> msgs;
  // BatchPublish has no topic parameter; each message names its own topic in this header.
  for (int i = 0; i < 40; ++i) msgs.push_back(Msg(std::to_string(i), {{"Voduz-Topic", "core.queue"}}));
  std::vector<broker::Message*> ptrs;
  // The addresses are taken only once msgs is complete, since a push_back that reallocates would
  // leave earlier pointers dangling.
  for (auto& m : msgs) ptrs.push_back(&m);
  ASSERT_FALSE(b->BatchPublish(Background(), ptrs));
  // How the group splits the 40 messages is not fixed, so neither inbox has a count to wait for.
  // The loop watches the sum, using a 20 ms wait on one inbox as its pause, and the deadline ends
  // it if messages are lost.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (a.Size() + c.Size() < 40 && std::chrono::steady_clock::now() < until) a.WaitFor(a.Size() + 1, 20ms);
  const auto from_a = a.Bodies(), from_c = c.Bodies();
  std::set<std::string> seen(from_a.begin(), from_a.end());
  seen.insert(from_c.begin(), from_c.end());
  EXPECT_EQ(a.Size() + c.Size(), 40u);
  // Together with the sum this rules out duplicates: 40 deliveries with 40 distinct bodies mean
  // that each message went to exactly one member. With a message delivered to both members, the
  // sum would exceed the size of the set.
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTest, RefusesWhatCannotGoOnTheWire) {
  auto b = Connected();
  auto good = Msg("x");
  // Each row has a single fault, and the rows about headers use a valid topic, so a failure points
  // at one rule. The value with a line break matters most: sent as it is, it would end its line
  // and add a second header, Injected.
  struct Case {
    std::string name, topic;
    metadata::Metadata::Map header;
  } cases[] = {
      {"empty topic", "", {}},
      {"space in topic", "a b", {}},
      {"wildcard topic", "a.*", {}},
      {"empty token", "a..b", {}},
      {"header key with colon", "ok", {{"a:b", "v"}}},
      {"header value with newline", "ok", {{"k", "v\r\nInjected: 1"}}},
  };
  for (const auto& c : cases) {
    auto m = Msg("x", c.header);
    EXPECT_TRUE(b->Publish(Background(), c.topic, &m)) << c.name;
  }
  EXPECT_TRUE(b->Publish(Background(), "ok", nullptr));
  // Subscribing applies the same rule to the topic and to the group name: a space separates the
  // fields of a NATS protocol line, so neither may contain one.
  EXPECT_TRUE(b->Subscribe(Background(), "a b", [](auto&) { return Error(); }).error());
  EXPECT_TRUE(b->Subscribe(Background(), "ok", [](auto&) { return Error(); }, {broker::SubscribeGroup("a b")}).error());
  auto nomsg = Msg("x");
  std::vector<broker::Message*> batch = {&nomsg};
  EXPECT_TRUE(b->BatchPublish(Background(), batch));  // no topic header
  EXPECT_FALSE(b->Disconnect(Background()));
  // This message and topic are valid, so the error can come only from the closed connection. It
  // must be reported at once rather than buffered for a reconnect.
  Error err = b->Publish(Background(), "ok", &good);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not connected"), std::string::npos) << err.Text();
}

// A broker asked for TLS, by a config or a tls:// address, never falls back to plain text (the
// TLS cases against TLS servers are in tls_test.cc).
TEST_F(NatsTest, TLSIsNotIgnoredByAPlainServer) {
  auto b = nats::NewBroker({broker::Addrs({server_->URL()})});
  // An empty config is enough to turn TLS on; no certificate has to be set. It also shows that
  // options may be given to Init as well as to NewBroker.
  ASSERT_FALSE(b->Init({nats::TLSConfig(std::make_shared<net::TLSConfig>())}));
  Error err = b->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Secure Connection not available"), std::string::npos) << err.Text();
  // No config here: the scheme of the address alone must demand TLS.
  auto b2 = nats::NewBroker({broker::Addrs({"tls://127.0.0.1:" + std::to_string(server_->Port())})});
  ASSERT_FALSE(b2->Init());
  err = b2->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Secure Connection not available"), std::string::npos) << err.Text();
}

TEST_F(NatsTest, FailedHandlerGoesToErrorHandlerAndCountsAsFailed) {
  auto meter = prometheusmeter::NewMeter();
  ASSERT_FALSE(meter->Init());
  Inbox failed;
  auto b = Connected({broker::Meter(meter), broker::ErrorHandler([&](const std::shared_ptr<broker::Event>& ev) {
                        failed.Add(ev);
                        return Error();
                      })});
  // Covers the three ways to fail: a returned error, an exception, and SetError followed by a
  // successful return. The return type is spelled out because the branches return different
  // expressions, among them a bare {}, from which none can be deduced.
  auto sub = b->Subscribe(Background(), "core.fail", [](const std::shared_ptr<broker::Event>& ev) -> Error {
    const std::string& body = ev->Message()->Body.bytes();
    if (body == "throw") throw std::runtime_error("boom");
    if (body == "set") {
      ev->SetError(Error::New("set error"));
      return {};
    }
    if (body == "err") return Error::New("handler error");
    return {};
  });
  ASSERT_TRUE(sub.ok());
  for (const char* body : {"ok", "err", "throw", "set"}) {
    auto m = Msg(body);
    ASSERT_FALSE(b->Publish(Background(), "core.fail", &m));
  }
  ASSERT_TRUE(failed.WaitFor(3));
  // The exact order can be checked because one subscription handles its messages one at a time, in
  // the order they were published. The body "ok" must be missing.
  EXPECT_EQ(failed.Bodies(), (std::vector<std::string>{"err", "throw", "set"}));
  EXPECT_EQ(failed.Events()[0]->Error().Text(), "handler error");
  EXPECT_NE(failed.Events()[1]->Error().Text().find("boom"), std::string::npos);
  EXPECT_EQ(failed.Events()[2]->Error().Text(), "set error");
  EXPECT_FALSE(b->Disconnect(Background()));
  std::ostringstream out;
  ASSERT_FALSE(meter->Write(out));
  const std::string text = out.str();
  EXPECT_NE(text.find("broker_messages_published_total{"), std::string::npos) << text;
  // Four bodies were published, the successful one included, so the sample for this topic ends in
  // 4.
  EXPECT_NE(text.find("topic=\"core.fail\"} 4"), std::string::npos) << text;
  EXPECT_NE(text.find("broker_messages_failed_total"), std::string::npos) << text;
}

TEST_F(NatsTest, BatchSubscribeDeliversBoundedLists) {
  auto b = Connected();
  std::mutex mu;
  std::vector<size_t> sizes;
  std::condition_variable cv;
  size_t total = 0;
  auto sub = b->BatchSubscribe(
      Background(), "core.batch",
      [&](const broker::Events& evs) {
        std::lock_guard lk(mu);
        sizes.push_back(evs.size());
        total += evs.size();
        cv.notify_all();
        return Error();
      },
      {broker::SubscribeBatchSize(4), broker::SubscribeBatchWait(100ms)});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  for (int i = 0; i < 10; ++i) {
    auto m = Msg(std::to_string(i));
    ASSERT_FALSE(b->Publish(Background(), "core.batch", &m));
  }
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return total == 10; }));
  for (size_t s : sizes) EXPECT_LE(s, 4u);
  // Unsubscribe drains the subscription, and a handler still running would need this mutex;
  // holding it across the call could block the drain.
  lk.unlock();
  EXPECT_FALSE((*sub)->Unsubscribe(Background()));
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTest, SlowConsumerIsLoggedAndCountedWithinItsLimits) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  auto meter = prometheusmeter::NewMeter();
  ASSERT_FALSE(meter->Init());
  // The message limit is the one that is reached: 200 bodies of 100 bytes are about 20 kB, far
  // below the 1 MiB allowed, while only 5 messages may wait.
  auto b = Connected({broker::Logger(log), broker::Meter(meter), PendingLimits(5, 1 << 20)});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Blocks the delivery thread on its first message until the test sets release, so that the
  // messages behind it pile up past the limit.
  auto sub = b->Subscribe(Background(), "core.slow", [&](const std::shared_ptr<broker::Event>&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Error();
  });
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 200; ++i) {
    auto m = Msg(std::string(100, 'x'));
    ASSERT_FALSE(b->Publish(Background(), "core.slow", &m));
  }
  EXPECT_TRUE(log->WaitFor(
      [](const auto& rs) {
        for (const auto& r : rs) {
          if (r.message.find("slow consumer on topic core.slow") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  {
    // The handler has to be released before Unsubscribe, whose drain would otherwise wait for a
    // delivery that cannot finish.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE((*sub)->Unsubscribe(Background()));
  std::ostringstream out;
  ASSERT_FALSE(meter->Write(out));
  EXPECT_NE(out.str().find("broker_messages_dropped_total{"), std::string::npos) << out.str();
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTest, ConsumerSpanContinuesThePublishersTrace) {
  namespace mock = opentracing::mocktracer;
  auto rec = std::make_unique<mock::InMemoryRecorder>();
  // Taken before the recorder is moved into the tracer, which owns it from then on; the pointer is
  // valid as long as the tracer lives.
  mock::InMemoryRecorder* recorder = rec.get();
  mock::MockTracerOptions mo;
  mo.recorder = std::move(rec);
  auto ot = std::make_shared<mock::MockTracer>(std::move(mo));
  auto t = ottracer::NewTracer({ottracer::Tracer(ot)});
  ASSERT_FALSE(t->Init());
  // Two brokers share one tracer, so both spans land in one recorder, yet the connections are
  // separate: the link between the spans has to travel in the message's headers.
  auto pub = Connected({broker::Tracer(t)});
  auto con = Connected({broker::Tracer(t)});
  Inbox in;
  auto sub = con->Subscribe(Background(), "core.trace", [&](const std::shared_ptr<broker::Event>& ev) {
    in.Add(ev);
    return Error();
  });
  ASSERT_TRUE(sub.ok());
  auto m = Msg("traced");
  ASSERT_FALSE(pub->Publish(Background(), "core.trace", &m));
  ASSERT_TRUE(in.WaitFor(1));
  ASSERT_FALSE((*sub)->Unsubscribe(Background()));  // the consumer span ends with the delivery
  std::optional<mock::SpanData> producer, consumer;
  // Spans are picked by operation name, the topic followed by "publish" or "receive", because the
  // order in which they finish is not fixed.
  for (const auto& s : recorder->spans()) {
    if (s.operation_name == "core.trace publish") producer = s;
    if (s.operation_name == "core.trace receive") consumer = s;
  }
  ASSERT_TRUE(producer && consumer);
  EXPECT_EQ(consumer->span_context.trace_id, producer->span_context.trace_id);
  ASSERT_EQ(consumer->references.size(), 1u);
  // An equal trace id alone would also fit two sibling spans; the reference shows that the
  // producer span is the direct parent.
  EXPECT_EQ(consumer->references[0].span_id, producer->span_context.span_id);
}

// Settings for quick tests: an unacknowledged message comes back after 300 ms instead of the
// default 30 s. File storage is required by the restart test, since a stream held in memory is
// gone once its server stops.
JetStreamConfig ShortJs(std::string stream, std::string subjects, int max_deliver = 3) {
  JetStreamConfig c;
  c.Stream.Name = std::move(stream);
  c.Stream.Subjects = {std::move(subjects)};
  c.Stream.MemoryStorage = false;
  c.AckWait = 300ms;
  c.MaxDeliver = max_deliver;
  c.PublishTimeout = 2s;
  return c;
}

TEST_F(NatsTest, JetStreamRedeliversUnacknowledgedThenGivesUpToErrorHandler) {
  Inbox gave_up;
  auto b = Connected({JetStream(ShortJs("REDELIVER", "jsr.>", 3)), broker::ErrorHandler([&](const auto& ev) {
                        gave_up.Add(ev);
                        return Error();
                      })});
  std::mutex mu;
  std::map<std::string, int> deliveries;
  auto sub = b->Subscribe(Background(), "jsr.orders", [&](const std::shared_ptr<broker::Event>& ev) -> Error {
    std::lock_guard lk(mu);
    const std::string body = ev->Message()->Body.bytes();
    // Counts the deliveries of each body, which lets "once" fail on its first delivery and succeed
    // on the second.
    const int n = ++deliveries[body];
    if (body == "always") return Error::New("always fails");
    if (body == "once" && n == 1) return Error::New("first try fails");
    return {};
  }, {broker::SubscribeGroup("billing")});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  for (const char* body : {"fine", "once", "always"}) {
    auto m = Msg(body);
    ASSERT_FALSE(b->Publish(Background(), "jsr.orders", &m));
  }
  ASSERT_TRUE(gave_up.WaitFor(1));
  EXPECT_EQ(gave_up.Bodies()[0], "always");
  // A further ack wait shows no fourth delivery and no second hand-over.
  std::this_thread::sleep_for(700ms);
  // The subscription is still active here, so the map is read under the handler's lock.
  std::lock_guard lk(mu);
  EXPECT_EQ(deliveries["fine"], 1);
  EXPECT_EQ(deliveries["once"], 2);
  // The limit of 3 counts the first delivery: one original and two redeliveries, then the
  // hand-over to the error handler. "once" stops at 2 because its second delivery succeeds.
  EXPECT_EQ(deliveries["always"], 3);
  EXPECT_EQ(gave_up.Size(), 1u);
}

TEST_F(NatsTest, JetStreamPublishNeedsAStreamAndDurableGroupGetsWhatWasPublishedBeforeIt) {
  auto b = Connected({JetStream(ShortJs("DURABLE", "jsd.>"))});
  auto none = Msg("x");
  // With JetStream requested, a topic outside every stream is an error and not a silent core
  // publish.
  EXPECT_TRUE(b->Publish(Background(), "nostream.topic", &none));  // no stream: no ack
  for (int i = 0; i < 5; ++i) {
    auto m = Msg(std::to_string(i));
    ASSERT_FALSE(b->Publish(Background(), "jsd.Events()", &m));
  }
  Inbox in;
  auto handler = [&](const std::shared_ptr<broker::Event>& ev) {
    in.Add(ev);
    return Error();
  };
  auto sub = b->Subscribe(Background(), "jsd.Events()", handler, {broker::SubscribeGroup("late")});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  ASSERT_TRUE(in.WaitFor(5));
  // Ends the local subscription only. The group's consumer and its position stay on the server, so
  // the bodies 5 to 7 published next are kept for it.
  ASSERT_FALSE((*sub)->Unsubscribe(Background()));
  // The durable consumer stays: what is published while nobody listens arrives at the next start.
  for (int i = 5; i < 8; ++i) {
    auto m = Msg(std::to_string(i));
    ASSERT_FALSE(b->Publish(Background(), "jsd.Events()", &m));
  }
  // The same topic and group lead back to the same durable consumer, which goes on after message 4
  // instead of starting over.
  auto again = b->Subscribe(Background(), "jsd.Events()", handler, {broker::SubscribeGroup("late")});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_TRUE(in.WaitFor(8));
  std::this_thread::sleep_for(500ms);  // one ack wait: nothing acknowledged comes again
  // Equality matters, since the wait above accepts more than 8: five early messages plus three
  // later ones, with a ninth meaning that something was delivered again.
  EXPECT_EQ(in.Size(), 8u) << ::testing::PrintToString(in.Bodies());
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTest, WithoutTheOptionAStreamThatCoversTheTopicIsUsed) {
  // Needed only for its Connect, which creates the stream; the broker under test has to discover
  // that stream by itself.
  auto maker = Connected({JetStream(ShortJs("AUTO", "auto.>"))});
  auto b = Connected();  // no JetStream option
  Inbox in;
  auto sub = b->Subscribe(Background(), "auto.x", [&](const std::shared_ptr<broker::Event>& ev) {
    in.Add(ev);
    return Error();
  }, {broker::SubscribeGroup("g")});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  auto m = Msg("via stream");
  ASSERT_FALSE(b->Publish(Background(), "auto.x", &m));
  ASSERT_TRUE(in.WaitFor(1));
  // Called from the test's thread after the handler has returned, which the broker allows.
  EXPECT_FALSE(in.Events()[0]->Ack());
  EXPECT_FALSE(b->Disconnect(Background()));
}

// A server of its own: these tests stop and restart it.
class NatsFaultTest : public ::testing::Test {
 protected:
  // Does not start the server: each test chooses the moment, and one of them needs it down at
  // first.
  void SetUp() override {
    if (NatsServer::Binary().empty()) GTEST_SKIP() << "nats-server is not installed";
  }
  // A member and not a static, so every test gets a fresh server. Its URL can be read before
  // Start, which lets a broker be pointed at a server that is not running yet.
  NatsServer server_;
};

TEST_F(NatsFaultTest, DownAtStartConnectsWhenTheServerComesUp) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  auto b = nats::NewBroker({broker::Addrs({server_.URL()}), broker::Logger(log), ReconnectWait(50ms),
                      JetStream(ShortJs("LATE", "late.>"))});
  ASSERT_FALSE(b->Init());
  // Success here does not mean connected: an unreachable server is not an error, and the attempts
  // go on every 50 ms.
  ASSERT_FALSE(b->Connect(Background()));  // retries in the background
  auto m = Msg("early");
  Error err = b->Publish(Background(), "late.x", &m);
  ASSERT_TRUE(err);  // the stream cannot acknowledge yet
  EXPECT_NE(err.Text().find("not connected"), std::string::npos) << err.Text();
  ASSERT_TRUE(server_.Start());
  // The log line is the signal that the background connect is done; subscribing right after Start
  // could come too early.
  ASSERT_TRUE(log->WaitFor(
      [](const auto& rs) {
        for (const auto& r : rs) {
          if (r.message.starts_with("nats: connected to")) return true;
        }
        return false;
      },
      10s));
  Inbox in;
  auto sub = b->Subscribe(Background(), "late.x", [&](const std::shared_ptr<broker::Event>& ev) {
    in.Add(ev);
    return Error();
  }, {broker::SubscribeGroup("g")});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  ASSERT_FALSE(b->Publish(Background(), "late.x", &m));
  EXPECT_TRUE(in.WaitFor(1));
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsFaultTest, RestartMidStreamLosesNoAcknowledgedMessage) {
  ASSERT_TRUE(server_.Start());
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  // Allows 10 deliveries instead of the helper's 3, so that redeliveries around the restart do not
  // use up a message's limit.
  auto b = nats::NewBroker({broker::Addrs({server_.URL()}), broker::Logger(log), ReconnectWait(50ms),
                      JetStream(ShortJs("RESTART", "rs.>", 10))});
  ASSERT_FALSE(b->Init());
  ASSERT_FALSE(b->Connect(Background()));
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> got;
  auto sub = b->Subscribe(Background(), "rs.Events()", [&](const std::shared_ptr<broker::Event>& ev) {
    {
      std::lock_guard lk(mu);
      ++got[ev->Message()->Body.bytes()];
    }
    cv.notify_all();
    return Error();
  }, {broker::SubscribeGroup("g")});
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  // Holds just the bodies whose publish returned no error, meaning that the stream confirmed them.
  // A failed publish promises nothing either way, so the final checks leave those bodies out.
  std::set<std::string> acked;
  auto publish_some = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      auto m = Msg(std::to_string(i));
      if (!b->Publish(Background(), "rs.Events()", &m)) acked.insert(std::to_string(i));
    }
  };
  publish_some(0, 50);
  server_.Stop();
  publish_some(50, 60);  // fail with a clear error while the server is away
  ASSERT_TRUE(server_.Start());
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Each attempt uses a new number and never repeats a failed one, so a body seen twice would be a
  // redelivery and not a second publish. If 0 to 49 are acknowledged and 50 to 59 fail, another 50
  // successes from 60 on reach the target of 100.
  int i = 60;
  while (acked.size() < 100 && std::chrono::steady_clock::now() < until) publish_some(i, i + 1), ++i;
  std::unique_lock lk(mu);
  // Waits for every acknowledged body by name; a plain count could be met by bodies whose publish
  // had reported an error.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
    for (const auto& a : acked) {
      if (!got.count(a)) return false;
    }
    return true;
  }));
  for (const auto& a : acked) EXPECT_EQ(got[a], 1) << a;  // acknowledged in time: once each
  // Released before Disconnect, because a handler that is still delivering takes the same mutex.
  lk.unlock();
  EXPECT_GE(acked.size(), 100u);
  EXPECT_FALSE(b->Disconnect(Background()));
}

}  // namespace
}  // namespace orvex::nats
