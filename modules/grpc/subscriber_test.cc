// Broker subscribers on the gRPC server, end to end over an in-memory broker that delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/codec/codec.h"
#include "framework/metadata/metadata.h"
#include "framework/register/register_testing.h"
#include "framework/server/server_test_util.h"
#include "framework/server/subscriber.h"
#include "modules/grpc/server.h"
#include "modules/protocodec/protocodec.h"
#include "testservice.pb.h"

namespace orvex::grpcserver::subtest {

using Work = handler::WorkResponse;

// An object subscriber with the methods A and B, each running the function it was given.
class Pair {
 public:
  using Fn = std::function<Error(const Context&, Work&)>;
  // Both functions must be non-empty: A and B call them unchecked, and calling an empty
  // std::function throws std::bad_function_call in the middle of a delivery.
  Pair(Fn a, Fn b) : a_(std::move(a)), b_(std::move(b)) {}
  Error A(const Context& ctx, Work& w) { return a_(ctx, w); }
  Error B(const Context& ctx, Work& w) { return b_(ctx, w); }

 private:
  // Set at construction and not changed afterwards. One delivery can run A and B at the same
  // moment, so whatever the two functions capture needs its own locking.
  Fn a_, b_;
};

}  // namespace orvex::grpcserver::subtest

// The specialization must stand at namespace scope and before the first reflect::ValueOf of a
// Pair, because a template cannot be specialized once it has been instantiated.
template <>
struct orvex::reflect::Describe<orvex::grpcserver::subtest::Pair> {
  using P = orvex::grpcserver::subtest::Pair;
  // The order here is the order of the endpoints: EndpointsCarryPlainMetadataKeys expects "Pair.A"
  // at index 0 and "Pair.B" at index 1.
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("A", &P::A), reflect::Entry("B", &P::B));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using subtest::Work;
using WorkFunc = std::function<Error(const Context&, Work&)>;

// A default-constructed Error tests false, which stands for success.
Error Ok(const Context&, Work&) { return {}; }

// Gives the serialized bytes of a Work, so a handler that gets them through the protobuf codec
// reads `text` back from w.message().
std::string Wire(const std::string& text) {
  Work w;
  w.set_message(text);
  return w.SerializeAsString();
}

// Which codec decoded how ("grpc.Unmarshal"), shared by the codecs of a test.
struct DecodeLog {
  // Guards `entries`: both tagged codecs of a server write to one log, and deliveries may decode
  // on several threads.
  std::mutex mu;
  std::vector<std::string> entries;
  // Returns the entries and empties the log under one lock, so an entry added meanwhile lands
  // either in this result or in the next one and is not lost.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(entries, {});
  }
};

// The protobuf codec, noting in a DecodeLog under its `tag` how it decoded.
class TaggedCodec final : public codec::Codec {
 public:
  TaggedCodec(std::string tag, std::shared_ptr<DecodeLog> log)
      : tag_(std::move(tag)), log_(std::move(log)) {}
  // Marshal, ReadHeader and Write pass straight through without a note, since the log is about how
  // message bodies get decoded.
  Result<std::string> Marshal(codec::AnyConstRef msg, const std::vector<codec::Option>& opts) const override {
    return inner_->Marshal(msg, opts);
  }
  Error ReadBody(std::istream& r, codec::AnyRef msg) const override {
    // Noted although the tests expect "Unmarshal": a delivery that took this path instead would
    // show up as a wrong entry.
    Note("ReadBody");
    return inner_->ReadBody(r, msg);
  }
  Error ReadHeader(std::istream& r, codec::Message* m, codec::MessageType t) const override {
    return inner_->ReadHeader(r, m, t);
  }
  std::string String() const override { return tag_; }
  Error Unmarshal(std::string data, codec::AnyRef msg, const std::vector<codec::Option>& opts) const override {
    // The note comes before the decoding, so a failed attempt is logged too. The DecodeFailure
    // case relies on this: it expects an error and still the entry "grpc.Unmarshal".
    Note("Unmarshal");
    return inner_->Unmarshal(std::move(data), msg, opts);
  }
  Error Write(std::ostream& w, codec::Message* m, codec::AnyConstRef msg) const override {
    return inner_->Write(w, m, msg);
  }

 private:
  void Note(const char* how) const {
    std::lock_guard lk(log_->mu);
    log_->entries.push_back(tag_ + "." + how);
  }
  const std::string tag_;
  const std::shared_ptr<DecodeLog> log_;
  // Does the real work. The tag changes what is logged and what String() returns, not the bytes.
  const std::shared_ptr<codec::Codec> inner_ = protocodec::NewCodec();
};

// A MemoryBroker whose n-th Subscribe (from 1) fails.
class FailingNthSubscribe : public server::testing::MemoryBroker {
 public:
  explicit FailingNthSubscribe(int n) : n_(n) {}
  Result<std::shared_ptr<broker::Subscriber>> Subscribe(const Context& ctx, const std::string& topic,
                                                        broker::Handler h,
                                                        const std::vector<broker::SubscribeOption>& opts) override {
    // The increment comes first, so counting starts at 1. With n = 2 the first call gives 1 and
    // passes, the second gives 2 and fails, and a third would pass again. The failing call returns
    // before the base class sees it, so it leaves no subscription behind.
    if (++calls_ == n_) return Error::New("broker down");
    return MemoryBroker::Subscribe(ctx, topic, std::move(h), opts);
  }

 private:
  const int n_;
  std::atomic<int> calls_{0};
};

// Holds the broker, the registry and the decode log that a test's server shares with the test.
// MakeServer reads these pointers when it is called, so a test that wants another broker must
// assign `mem` before it makes the server.
struct GrpcDelivery : ::testing::Test {
  server::testing::SleepRecorder sleeps;  // a failing registry retries without sleeping
  std::shared_ptr<server::testing::MemoryBroker> mem = std::make_shared<server::testing::MemoryBroker>();
  std::shared_ptr<registry::FakeRegister> reg = std::make_shared<registry::FakeRegister>("fakereg");
  std::shared_ptr<DecodeLog> decoded = std::make_shared<DecodeLog>();

  void TearDown() override { mem->Clear(); }

  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The two content
  // types get codecs with different tags but one log, which is how a test tells which of them was
  // chosen.
  std::shared_ptr<Server> MakeServer() {
    return NewServer({server::Address("127.0.0.1:0"), server::Name("svc"), server::Broker(mem),
                      server::Codec("application/grpc", std::make_shared<TaggedCodec>("grpc", decoded)),
                      server::Codec("application/grpc+proto", std::make_shared<TaggedCodec>("proto", decoded)),
                      [this](server::Options& o) { o.Register = reg; }});
  }
  // Makes a subscriber with a single handler, whose endpoint is named "Func". It is not yet added
  // to the server; that takes a Subscribe.
  std::shared_ptr<server::Subscriber> Func(const std::shared_ptr<Server>& s, const std::string& topic,
                                           WorkFunc fn) {
    return s->NewSubscriber(topic, reflect::ValueOf(std::move(fn)));
  }
  // Makes a subscriber with two handlers on one topic, so a single message runs both `a` and `b`.
  std::shared_ptr<server::Subscriber> Object(const std::shared_ptr<Server>& s, const std::string& topic,
                                             WorkFunc a, WorkFunc b) {
    return s->NewSubscriber(topic, reflect::ValueOf(std::make_shared<subtest::Pair>(std::move(a), std::move(b))));
  }
  // Adds `subs` and starts `s`.
  void Start(const std::shared_ptr<Server>& s, const std::vector<std::shared_ptr<server::Subscriber>>& subs) {
    // Subscribers go in before the start, because one added later receives nothing. A failing
    // ASSERT here returns from this helper and not from the calling test, which then goes on; the
    // macro also requires the helper to return void.
    for (const auto& sub : subs) ASSERT_FALSE(s->Subscribe(sub));
    ASSERT_FALSE(s->Init());
    ASSERT_FALSE(s->Start());
  }
  // Returns the error of the delivery itself, including what handlers returned. The tests read
  // their handlers' results right after this call, without waiting.
  Error Publish(const std::string& topic, std::string body, metadata::Metadata header = {}) {
    broker::Message msg;
    msg.Header = std::move(header);
    // The body travels as raw bytes, so a test can also send some that do not decode, such as
    // "\xff\xff\xff".
    msg.Body = codec::RawMessage(std::move(body));
    return mem->Publish(Background(), topic, &msg, {});
  }
};

TEST_F(GrpcDelivery, EndpointsCarryPlainMetadataKeys) {
  auto s = MakeServer();
  auto fn = Func(s, "orders", Ok);
  ASSERT_EQ(fn->Endpoints().size(), 1u);
  EXPECT_EQ(fn->Endpoints()[0]->Name, "Func");
  // Compares the raw map, so the spelling of the keys counts: "Topic" in place of "topic" would
  // fail here.
  EXPECT_EQ(fn->Endpoints()[0]->Metadata.Raw(),
            (metadata::Metadata::Map{{"subscriber", "true"}, {"topic", "orders"}}));
  // A second subscriber for the same topic is no conflict here, as neither of the two is added to
  // the server.
  auto obj = Object(s, "orders", Ok, Ok);
  ASSERT_EQ(obj->Endpoints().size(), 2u);
  EXPECT_EQ(obj->Endpoints()[0]->Name, "Pair.A");
  EXPECT_EQ(obj->Endpoints()[1]->Name, "Pair.B");
}

TEST_F(GrpcDelivery, ContentTypeChoosesTheCodecAndDefaultsToGrpc) {
  struct Case {
    std::string name;
    std::string content_type;  // empty: no Content-Type entry
    std::string body;
    std::string want_error;  // empty: delivered; "*": any error
    std::string want_ct;     // the Content-Type the handler sees
    std::vector<std::string> want_decoded;  // which codec decoded, and how
  };
  // Parameters after ";" do not take part in the choice: "application/grpc+proto; charset=utf-8"
  // finds the codec of "application/grpc+proto", while the handler still sees the whole value.
  // ";charset=utf-8" leaves an empty type, which counts as unknown and does not fall back to the
  // default. The default applies when the entry is absent.
  const std::vector<Case> cases = {
      {"NoContentType", "", Wire("a"), "", "application/grpc", {"grpc.Unmarshal"}},
      {"Grpc", "application/grpc", Wire("a"), "", "application/grpc", {"grpc.Unmarshal"}},
      {"Proto", "application/grpc+proto", Wire("a"), "", "application/grpc+proto", {"proto.Unmarshal"}},
      {"ParametersDropped", "application/grpc+proto; charset=utf-8", Wire("a"), "",
       "application/grpc+proto; charset=utf-8", {"proto.Unmarshal"}},
      {"CaseMatters", "Application/GRPC", Wire("a"), "unknown content-type", "", {}},
      {"NoCodec", "text/csv", "a", "unknown content-type", "", {}},
      {"ParametersOnly", ";charset=utf-8", Wire("a"), "unknown content-type", "", {}},
      {"DecodeFailure", "application/grpc", "\xff\xff\xff", "*", "", {"grpc.Unmarshal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker for each case keeps the subscription count below to this case's server. It must
    // be in place before MakeServer, which copies the pointer.
    mem = std::make_shared<server::testing::MemoryBroker>();
    // Throws away entries a previous case may have left after a failed check.
    decoded->Take();
    std::mutex mu;
    std::vector<std::string> seen;
    metadata::Metadata::Map incoming;
    auto s = MakeServer();
    Start(s, {Func(s, "n", [&](const Context& ctx, Work& w) {
            std::lock_guard lk(mu);
            seen.push_back(w.message());
            incoming = metadata::FromIncomingContext(ctx).first.Raw();
            return Error();
          })});
    metadata::Metadata header(metadata::Metadata::Map{{"x-request-id", "r1"}});
    // Written through Raw() so that the key keeps this spelling. An empty content_type adds no
    // entry at all, which differs from an entry with an empty value.
    if (!c.content_type.empty()) header.Raw()["Content-Type"] = c.content_type;
    Error err = Publish("n", c.body, header);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
      // A plain copy: keys as delivered, not canonicalised.
      EXPECT_EQ(incoming, (metadata::Metadata::Map{{"Content-Type", c.want_ct}, {"x-request-id", "r1"}}));
    } else {
      ASSERT_TRUE(err);
      // The wording of a decoding failure comes from the codec, so "*" checks merely that there is
      // an error.
      if (c.want_error != "*") {
        EXPECT_EQ(err.Text(), c.want_error);
      }
      EXPECT_TRUE(seen.empty()) << "no handler runs for a message that cannot be decoded";
    }
    // For an unknown content type the expected list is empty: the message is refused before a
    // codec is asked.
    EXPECT_EQ(decoded->Take(), c.want_decoded);
    ASSERT_FALSE(s->Stop());
    EXPECT_EQ(mem->Subscriptions(), 0u) << "the stop's deregistration drops the subscription";
    mem->Clear();
  }
}

TEST_F(GrpcDelivery, MessageWithoutHeaderGetsTheDefaultContentType) {
  std::string ct;
  auto s = MakeServer();
  Start(s, {Func(s, "n", [&](const Context& ctx, Work& w) {
          // Joins what the handler saw into one string: "application/grpc" + "/" + "x" gives the
          // "application/grpc/x" expected below.
          ct = metadata::FromIncomingContext(ctx).first.Raw()["Content-Type"] + "/" + w.message();
          return Error();
        })});
  broker::Message msg;  // Header absent
  msg.Body = codec::RawMessage(Wire("x"));
  // Goes to the broker directly, because the fixture's Publish assigns Header even when the
  // metadata is empty.
  EXPECT_FALSE(mem->Publish(Background(), "n", &msg, {}));
  EXPECT_EQ(ct, "application/grpc/x");
  ASSERT_FALSE(s->Stop());
}

TEST_F(GrpcDelivery, HandlerErrorsAreJoined) {
  // Builds a handler that fails with `text`. The inner lambda copies just the pointer, so the
  // argument must outlive the server; string literals do.
  auto fail = [](const char* text) { return [text](const Context&, Work&) { return Error::New(text); }; };
  auto s = MakeServer();
  Start(s, {Object(s, "one", fail("a failed"), Ok), Object(s, "both", fail("a failed"), fail("b failed"))});
  // One handler of the pair fails and the other succeeds; the success adds nothing to the text.
  EXPECT_EQ(Publish("one", Wire("x")).Text(), "subscriber error: a failed");
  const std::string both = Publish("both", Wire("x")).Text();
  // The two handlers run concurrently, so either may fail first. Both orders are right; the prefix
  // appears once and a newline separates the errors.
  EXPECT_TRUE(both == "subscriber error: a failed\nb failed" || both == "subscriber error: b failed\na failed")
      << both;
  ASSERT_FALSE(s->Stop());
}

// The two handlers of one delivery run at the same time (each waits until the other has
// begun), and several publishers deliver at once, each message to its own decoded value.
TEST_F(GrpcDelivery, HandlersAndDeliveriesRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> begun;
  std::multiset<std::string> done;
  // For "m3" the first handler raises the count to 1 and waits, which releases the mutex. The
  // second raises it to 2 and wakes the first, and both pass. Handlers run one after the other
  // would leave the first waiting until its 30 seconds are over, and its error would fail the
  // test.
  auto meet = [&](const Context&, Work& w) {
    std::unique_lock lk(mu);
    ++begun[w.message()];
    // Handlers of up to eight messages wait on this one condition variable. Waking a single waiter
    // could pick one of another message and leave the right one asleep.
    cv.notify_all();
    if (!cv.wait_for(lk, 30s, [&] { return begun[w.message()] == 2; })) {
      return Error::New("the other handler of " + w.message() + " never ran alongside");
    }
    done.insert(w.message());
    return Error();
  };
  auto s = MakeServer();
  Start(s, {Object(s, "n", meet, meet)});
  constexpr int kPublishers = 8;
  std::vector<std::thread> publishers;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector does not move.
  std::vector<Error> errs(kPublishers);
  for (int i = 0; i < kPublishers; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run.
    publishers.emplace_back([&, i] { errs[i] = Publish("n", Wire("m" + std::to_string(i))); });
  }
  for (auto& t : publishers) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  std::multiset<std::string> want;
  // Each message is expected twice, once from A and once from B, which makes 16 entries. A
  // multiset keeps such duplicates, so a missing or an extra run shows.
  for (int i = 0; i < kPublishers; ++i) want.insert({"m" + std::to_string(i), "m" + std::to_string(i)});
  EXPECT_EQ(done, want);
  ASSERT_FALSE(s->Stop());
}

TEST_F(GrpcDelivery, SubscriberAddedAfterStartReceivesNothing) {
  std::atomic<int> early{0}, late{0};
  auto s = MakeServer();
  Start(s, {Func(s, "n", [&](const Context&, Work&) { return ++early, Error(); })});
  // Adding the subscriber succeeds, but no broker subscription is made for it: the count below
  // stays at 1.
  ASSERT_FALSE(s->Subscribe(Func(s, "n", [&](const Context&, Work&) { return ++late, Error(); })));
  EXPECT_FALSE(Publish("n", Wire("x")));
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(mem->Subscriptions(), 1u);
  ASSERT_FALSE(s->Stop());
}

TEST_F(GrpcDelivery, SubscribeChecks) {
  auto s = MakeServer();
  auto sub = Func(s, "orders", Ok);
  ASSERT_FALSE(s->Subscribe(sub));
  EXPECT_EQ(s->Subscribe(sub).Text(), "subscriber &{topic:orders} already exists");
  // A null pointer and a subscriber of another server type get the same text.
  EXPECT_EQ(s->Subscribe(nullptr).Text(), "invalid subscriber: expected *subscriber");
  // Described by the default server, it would advertise "Topic" where this server says "topic".
  EXPECT_EQ(s->Subscribe(server::NewSubscriber("t", reflect::ValueOf(std::function(Ok)))).Text(),
            "invalid subscriber: expected *subscriber");
  // NewSubscriber does not report a value without handlers; the error comes when the subscriber is
  // added.
  EXPECT_EQ(s->Subscribe(s->NewSubscriber("t", 42)).Text(), "invalid subscriber: no handler functions");
  auto one_arg = s->NewSubscriber("t", reflect::ValueOf(std::function([](Work&) { return Error(); })));
  EXPECT_EQ(s->Subscribe(one_arg).Text(),
            "subscriber Func takes wrong number of args: 1 required signature func(context.Context, "
            "interface{}) error");
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Start());
  // The check for duplicates also holds on a running server. The subscribers refused above left
  // nothing behind, so the broker counts one subscription.
  EXPECT_EQ(s->Subscribe(sub).Text(), "subscriber &{topic:orders} already exists");
  EXPECT_EQ(mem->Subscriptions(), 1u);
  ASSERT_FALSE(s->Stop());
}

// Deregistration drops the subscriptions while the server keeps serving; a later Register does
// not subscribe again.
TEST_F(GrpcDelivery, DeregistrationDropsSubscriptions) {
  std::atomic<int> got{0};
  auto s = MakeServer();
  Start(s, {Func(s, "a", [&](const Context&, Work&) { return ++got, Error(); }),
            Func(s, "b", [&](const Context&, Work&) { return ++got, Error(); })});
  EXPECT_EQ(mem->Subscriptions(), 2u);
  ASSERT_FALSE(s->Deregister());
  EXPECT_EQ(mem->Subscriptions(), 0u);
  ASSERT_FALSE(s->Register());
  EXPECT_EQ(mem->Subscriptions(), 0u);
  // Publishing to a topic without subscriptions is not an error, so `got` is what shows that
  // nothing was delivered.
  EXPECT_FALSE(Publish("a", Wire("x")));
  EXPECT_EQ(got, 0);
  ASSERT_FALSE(s->Stop());
}

// A Start that fails on its second subscription leaves no subscription at the broker.
TEST_F(GrpcDelivery, FailedSubscribeFailsStartAndDropsWhatItMade) {
  // Assigned before MakeServer, which hands the broker of that moment to the server.
  mem = std::make_shared<FailingNthSubscribe>(2);
  auto s = MakeServer();
  ASSERT_FALSE(s->Subscribe(Func(s, "a", Ok)));
  ASSERT_FALSE(s->Subscribe(Func(s, "b", Ok)));
  ASSERT_FALSE(s->Init());
  // Start is called directly, as the fixture's helper would assert success. The first subscription
  // is made, the second fails, and Start returns the broker's text unchanged.
  EXPECT_EQ(s->Start().Text(), "broker down");
  EXPECT_EQ(mem->Subscriptions(), 0u);
}

// A stop that finds the server unregistered (its registry failed at start) still drops the
// subscriptions; the next start subscribes again, so each message is handled once.
TEST_F(GrpcDelivery, RestartAfterFailedRegistrationSubscribesOnce) {
  // Set before the start, so the server never gets registered. The Start helper still asserts
  // success: a failing registry does not fail the start.
  reg->FailAlways(registry::FakeRegister::Op::kRegister, Error::New("registry down"));
  std::atomic<int> got{0};
  auto s = MakeServer();
  Start(s, {Func(s, "n", [&](const Context&, Work&) { return ++got, Error(); })});
  ASSERT_FALSE(s->Stop());
  EXPECT_EQ(mem->Subscriptions(), 0u) << "a stopped server kept its subscription";
  EXPECT_FALSE(Publish("n", Wire("x")));
  EXPECT_EQ(got, 0);
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Start());
  EXPECT_EQ(mem->Subscriptions(), 1u);
  EXPECT_FALSE(Publish("n", Wire("x")));
  // A subscription left over from the first start would bring this to 2, because one message would
  // then be handled twice.
  EXPECT_EQ(got, 1);
  ASSERT_FALSE(s->Stop());
}

TEST(GrpcServerLock, RLockerTakesTheReadLock) {
  auto s = NewServer();
  {
    auto reader = s->RLocker();
    // lock_guard needs just lock() and unlock(), which `reader` maps to the server's read lock.
    // `lk` is declared second and so is destroyed first, while `reader` still exists.
    std::lock_guard lk(reader);
    EXPECT_TRUE(s->TryRLock()) << "readers share the lock";
    // Gives back the extra read lock taken by TryRLock, so the failed TryLock below is due to
    // `reader` alone.
    s->RUnlock();
    EXPECT_FALSE(s->TryLock()) << "a writer waits for the reader";
  }
  // Succeeds because leaving the block released the read lock. A hold that remained would make
  // this fail.
  ASSERT_TRUE(s->TryLock());
  s->Unlock();
}

}  // namespace
}  // namespace orvex::grpcserver
