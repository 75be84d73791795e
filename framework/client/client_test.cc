/*
 * Exercises the client library through fakes that stand in for its meter, selector, router and
 * broker and write down what the client does to them. The fixture hands these fakes to a new
 * client, runs Init and keeps shared pointers to them, so a test makes a call or publishes and
 * then reads the result back from the fakes. Attempts can run on another thread and outlive their
 * call, so the meter, selector and back-off log guard their state with a mutex. Some tests change
 * process-wide state, such as the default codec map, an environment variable or the default
 * client, and put it back before they end.
 */
#include "framework/client/client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/errors/errors.h"
#include "framework/semconv/semconv.h"

namespace orvex::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A meter that keeps counter values and the number of duration updates per name and labels.
class RecordingMeter final : public meter::Meter {
 public:
  // Holds the state of the meter and its instruments in one place. Counters, histograms and
  // summaries share ownership of it, so an instrument can still write after the meter is gone. The
  // mutex guards both maps.
  struct Store {
    std::mutex mu;
    std::map<std::string, int64_t> counters;
    std::map<std::string, int> updates;
  };

  // Joins the name and the labels with bars in the order given: name "n" with labels {"endpoint",
  // "E"} becomes "n|endpoint|E". Order matters, so a test must list labels in the same order as
  // the code that created the instrument, or it reads another entry.
  static std::string Key(std::string_view name, const std::vector<std::string>& labels) {
    std::string k(name);
    for (const auto& l : labels) k += "|" + l;
    return k;
  }

  // Uses find rather than indexing, so reading a counter leaves the map as it was. A counter that
  // was never touched reads as 0, the same as one that went up and came back down.
  int64_t CounterValue(std::string_view name, const std::vector<std::string>& labels) const {
    std::lock_guard lk(store_->mu);
    auto it = store_->counters.find(Key(name, labels));
    return it == store_->counters.end() ? 0 : it->second;
  }
  // Returns how often a histogram or summary was updated, not what was observed. Both kinds write
  // to this one map, so they are told apart by name alone.
  int Updates(std::string_view name, const std::vector<std::string>& labels) const {
    std::lock_guard lk(store_->mu);
    auto it = store_->updates.find(Key(name, labels));
    return it == store_->updates.end() ? 0 : it->second;
  }

  // The clone starts with an empty store of its own. Anything counted through it stays invisible
  // to the meter it was cloned from.
  std::shared_ptr<meter::Meter> Clone(const std::vector<meter::Option>&) const override {
    return std::make_shared<RecordingMeter>();
  }
  // Builds a new object on each call, yet two calls with the same name and labels count together,
  // because the value lives in the store under the key and not in the counter.
  std::shared_ptr<meter::Counter> Counter(std::string_view name,
                                          const std::vector<std::string>& labels) override {
    return std::make_shared<RecCounter>(store_, Key(name, labels));
  }
  // Float counters and gauges are not recorded. Code under test that asks for one gets a null
  // pointer, so a test that needs them must extend this class first.
  std::shared_ptr<meter::FloatCounter> FloatCounter(std::string_view,
                                                    const std::vector<std::string>&) override {
    return nullptr;
  }
  std::shared_ptr<meter::Gauge> Gauge(std::string_view, std::function<double()>,
                                      const std::vector<std::string>&) override {
    return nullptr;
  }
  std::shared_ptr<meter::Histogram> Histogram(std::string_view name,
                                              const std::vector<std::string>& labels) override {
    return std::make_shared<RecHistogram>(store_, Key(name, labels));
  }
  std::shared_ptr<meter::Summary> Summary(std::string_view name,
                                          const std::vector<std::string>& labels) override {
    return std::make_shared<RecSummary>(store_, Key(name, labels));
  }
  // Drops the window and the quantiles, so a summary made here shares its update count with one
  // made by Summary under the same name and labels.
  std::shared_ptr<meter::Summary> SummaryExt(std::string_view name, nanoseconds,
                                             const std::vector<double>&,
                                             const std::vector<std::string>& labels) override {
    return Summary(name, labels);
  }
  Error Init(const std::vector<meter::Option>&) override { return {}; }
  std::string Name() const override { return "rec"; }
  meter::Options Options() const override { return meter::NewOptions(); }
  std::shared_ptr<meter::Meter> Set(const std::vector<meter::Option>&) const override {
    return nullptr;
  }
  std::string String() const override { return "recording"; }
  Error Write(std::ostream&, const std::vector<meter::Option>&) override { return {}; }

 private:
  // The methods above can use these nested types before their declaration because member function
  // bodies are compiled with the whole class in view.
  struct RecCounter final : meter::Counter {
    RecCounter(std::shared_ptr<Store> s, std::string k) : s(std::move(s)), k(std::move(k)) {}
    // Indexing creates a missing entry at 0 before adding, so the first Add(1) leaves 1. A
    // negative n is allowed, and Dec relies on that.
    void Add(int64_t n) override {
      std::lock_guard lk(s->mu);
      s->counters[k] += n;
    }
    void Dec() override { Add(-1); }
    // The value is kept signed and converted on the way out, so a counter at -1 would come back as
    // the largest uint64_t. CounterValue returns the signed number instead.
    uint64_t Get() const override {
      std::lock_guard lk(s->mu);
      return static_cast<uint64_t>(s->counters[k]);
    }
    void Inc() override { Add(1); }
    void Set(uint64_t n) override {
      std::lock_guard lk(s->mu);
      s->counters[k] = static_cast<int64_t>(n);
    }
    std::shared_ptr<Store> s;
    std::string k;
  };
  // Shared base of the histogram and the summary, which differ only in the meter interface they
  // implement. Bump can be const because it changes the store behind the pointer and not the
  // object itself.
  struct Updater {
    void Bump() const {
      std::lock_guard lk(s->mu);
      ++s->updates[k];
    }
    std::shared_ptr<Store> s;
    std::string k;
  };
  struct RecHistogram final : meter::Histogram, Updater {
    RecHistogram(std::shared_ptr<Store> s, std::string k) : Updater{std::move(s), std::move(k)} {}
    void Reset() override {}
    void Update(double) override { Bump(); }
    // The start time is ignored. Tests can check that a duration was reported, and how often,
    // without depending on how long the call took.
    void UpdateDuration(std::chrono::steady_clock::time_point) override { Bump(); }
  };
  struct RecSummary final : meter::Summary, Updater {
    RecSummary(std::shared_ptr<Store> s, std::string k) : Updater{std::move(s), std::move(k)} {}
    void Update(double) override { Bump(); }
    void UpdateDuration(std::chrono::steady_clock::time_point) override { Bump(); }
  };

  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

// A selector that always picks the first address and remembers what was recorded.
class RecordingSelector final : public selector::Selector {
 public:
  // Ignores the error, so failed and successful attempts are recorded alike. The notification
  // wakes a test that is blocked in WaitForRecords.
  Error Record(const std::string& addr, const Error&) override {
    std::lock_guard lk(mu_);
    recorded_.push_back(addr);
    cv_.notify_all();
    return {};
  }
  Error Reset() override { return {}; }
  // Fails on an empty list, which is how a lookup that finds no routes turns into an error of the
  // call. Otherwise the returned function gives the same address however often it is called.
  Result<selector::Next> Select(const std::vector<std::string>& addrs,
                                const std::vector<selector::SelectOption>&) override {
    if (addrs.empty()) return selector::ErrNoneAvailable();
    // The lambda keeps its own copy of the string, since it may be called after the caller's
    // address list is gone.
    std::string first = addrs.front();
    return selector::Next([first] { return first; });
  }
  std::string String() const override { return "recording"; }

  // Returns a copy made under the lock, so the caller can compare it while another thread may
  // still be recording.
  std::vector<std::string> Recorded() const {
    std::lock_guard lk(mu_);
    return recorded_;
  }
  // Blocks until at least n addresses were recorded, and passes at once if they already were.
  // There is no time limit, so n must be a number the test is certain to reach.
  void WaitForRecords(size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return recorded_.size() >= n; });
  }

 private:
  // Mutable because the const readers above have to lock the mutex and wait on the condition
  // variable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> recorded_;
};

// A router that answers with fixed routes or a fixed error and remembers its queries.
class FakeRouter final : public router::Router {
 public:
  // Tests fill in routes or error before the call and read queries after it. When error is set it
  // wins over routes.
  std::vector<router::Route> routes;
  Error error;
  std::vector<router::QueryOptions> queries;

  Error Close() override { return {}; }
  Error Init(const std::vector<router::Option>&) override { return {}; }
  Result<std::vector<router::Route>> Lookup(const std::vector<router::QueryOption>& opts) override {
    // The query is stored before the error check, so failed lookups show up too. Folding the
    // options into a QueryOptions lets a test read plain fields such as Service and Network.
    queries.push_back(router::NewQuery(opts));
    if (error) return error;
    return routes;
  }
  std::string Name() const override { return "fake"; }
  router::Options Options() const override { return {}; }
  std::string String() const override { return "fake"; }
  std::shared_ptr<router::Table> Table() override { return nullptr; }
  Result<std::shared_ptr<router::Watcher>> Watch(const std::vector<router::WatchOption>&) override {
    // Reports success but holds a null watcher, so a caller has to check the pointer as well as
    // the result.
    return std::shared_ptr<router::Watcher>();
  }
};

// A broker that keeps what is published.
class RecordingBroker final : public broker::Broker {
 public:
  // The message is stored by value and not as the pointer the broker received, so tests can
  // inspect it after the publishing call has returned.
  struct Published {
    std::string topic;  // empty for batch publications
    broker::Message msg;
    bool body_only = false;
  };
  std::vector<Published> published;
  // Counted apart from the messages because a batch of one arrives through Publish and an empty
  // batch still arrives through BatchPublish. The size of the list alone could not show which way
  // was taken.
  int publish_calls = 0;
  int batch_calls = 0;

  std::string Address() const override { return ""; }
  Error BatchPublish(const orvex::Context&, const std::vector<broker::Message*>& msgs,
                     const std::vector<broker::PublishOption>& opts) override {
    ++batch_calls;
    // The options apply to the batch as a whole, so each message in it gets the same body_only
    // flag.
    auto po = broker::NewPublishOptions(opts);
    // The interface passes no topic for a batch. A test that wants the topic has to read it from
    // the message header.
    for (auto* m : msgs) published.push_back({"", *m, po.BodyOnly});
    return {};
  }
  Error Connect(const orvex::Context&) override { return {}; }
  Error Disconnect(const orvex::Context&) override { return {}; }
  Error Init(const std::vector<broker::Option>&) override { return {}; }
  std::string Name() const override { return "rec"; }
  broker::Options Options() const override { return {}; }
  Error Publish(const orvex::Context&, const std::string& topic, broker::Message* msg,
                const std::vector<broker::PublishOption>& opts) override {
    ++publish_calls;
    published.push_back({topic, *msg, broker::NewPublishOptions(opts).BodyOnly});
    return {};
  }
  std::string String() const override { return "recording"; }
  Result<std::shared_ptr<broker::Subscriber>> Subscribe(
      const orvex::Context&, const std::string&, broker::Handler,
      const std::vector<broker::SubscribeOption>&) override {
    return Error::New("not supported");
  }
};

// The record that `err` carries at its top.
errors::Error Record(const Error& err) {
  // As gives a null pointer when err holds no such record. The expectation notes the failure
  // without ending the test, so an empty record is returned next in place of following the null
  // pointer.
  const auto* rec = err.As<errors::Error>();
  EXPECT_NE(rec, nullptr) << err.Text();
  return rec ? *rec : errors::Error{};
}

// Gives a context that has ended before it is used, for checking that no attempt is started.
orvex::Context Cancelled() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

// A back-off that records the attempts it was asked about and what it answered.
struct BackoffLog {
  // Guards calls, which is appended to from whichever thread runs the attempt.
  std::mutex mu;
  std::vector<std::pair<int, nanoseconds>> calls;
  // The returned function keeps a pointer to this log, so the log must outlive the client and its
  // attempts. Tests declare the log before the client, which makes it the later one to be
  // destroyed.
  BackoffFunc Wrap(BackoffFunc inner) {
    return
        [this, inner](const orvex::Context& ctx, const std::shared_ptr<Request>& req, int attempt) {
          // The inner back-off runs before the lock is taken, so a slow one does not hold up
          // Count.
          auto d = inner(ctx, req, attempt);
          std::lock_guard lk(mu);
          // A failed back-off is logged as -1 ns, which cannot be mistaken for a pause of zero or
          // more.
          calls.emplace_back(attempt, d.ok() ? *d : nanoseconds(-1));
          return d;
        };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// --- Contract and options -----------------------------------------------------------------

TEST(ClientOptions, Defaults) {
  Options o = NewOptions();
  EXPECT_EQ(o.CallOptions.Retries, 0);
  EXPECT_EQ(o.CallOptions.RequestTimeout, seconds(5));
  EXPECT_EQ(o.CallOptions.DialTimeout, seconds(5));
  // Zero means no limit for a stream. A request timeout of zero is different: it ends the call at
  // once.
  EXPECT_EQ(o.CallOptions.StreamTimeout, nanoseconds(0));
  EXPECT_TRUE(o.CallOptions.Retry);
  EXPECT_TRUE(o.CallOptions.Backoff);
  // Selector and router are empty at call level but set at client level below, so the client's own
  // are the ones in place unless a call names others.
  EXPECT_EQ(o.CallOptions.Selector, nullptr);
  EXPECT_EQ(o.CallOptions.Router, nullptr);
  EXPECT_EQ(o.PoolSize, 100);
  EXPECT_EQ(o.PoolTTL, seconds(60));
  // Empty although a codec for "application/octet-stream" is registered. A client has to be given
  // a content type before it can publish anything that needs encoding.
  EXPECT_EQ(o.ContentType, "");
  ASSERT_NE(o.Codecs, nullptr);
  // Holds only while the shared default map has its single entry, so tests that register a codec
  // must erase it again.
  ASSERT_EQ(o.Codecs->size(), 1u);
  EXPECT_EQ(o.Codecs->begin()->first, "application/octet-stream");
  EXPECT_EQ(o.Transport, transport::DefaultTransport());
  EXPECT_EQ(o.Router, router::DefaultRouter());
  EXPECT_EQ(o.Broker, broker::DefaultBroker());
  ASSERT_NE(o.Selector, nullptr);
  EXPECT_EQ(o.Selector->String(), "random");
  EXPECT_TRUE(o.Lookup);
  EXPECT_TRUE(o.Hooks.empty());
}

// The map behind Codecs is one shared object: an entry added through one Options value appears in
// another and in a client built later.
TEST(ClientOptions, ClientsShareTheDefaultCodecMap) {
  Options a = NewOptions();
  Options b = NewOptions();
  auto json = codec::NewCodec();
  (*a.Codecs)["application/x-test"] = json;
  EXPECT_EQ(b.Codecs->at("application/x-test"), json);
  EXPECT_EQ(NewClient()->Options().Codecs->count("application/x-test"), 1u);
  // Takes the entry out again, since it would otherwise remain for the rest of the process and
  // break the size check in Defaults.
  DefaultCodecs()->erase("application/x-test");
}

TEST(ClientOptions, BackoffInterval) {
  struct Case {
    nanoseconds min, max;
    int attempt;
    nanoseconds want;
  };
  // Attempt 0 gives the minimum. From then on the wanted values fit 100 ms times the whole part of
  // attempt^e, held between the bounds: 2^e is about 6.58, giving 600 ms, and 5^e is about 79.4,
  // giving 7900 ms, cut to 5 s. With a minimum of 200 ms, attempt 1 rises from 100 ms to 200 ms.
  // The attempt 1 << 30 checks that a huge number ends at the maximum and does not overflow.
  const std::vector<Case> cases = {
      {milliseconds(10), seconds(5), 0, milliseconds(10)},
      {milliseconds(10), seconds(5), 1, milliseconds(100)},
      {milliseconds(10), seconds(5), 2, milliseconds(600)},
      {milliseconds(10), seconds(5), 3, milliseconds(1900)},
      {milliseconds(10), seconds(5), 4, milliseconds(4300)},
      {milliseconds(10), seconds(5), 5, seconds(5)},
      {milliseconds(10), seconds(5), 9, seconds(5)},
      {milliseconds(10), seconds(5), 1 << 30, seconds(5)},
      {milliseconds(200), seconds(1), 1, milliseconds(200)},
      {milliseconds(200), seconds(1), 3, seconds(1)},
  };
  for (const auto& c : cases) {
    // A null request is fine here, because the pause depends on the attempt number and the bounds.
    auto d = BackoffInterval(c.min, c.max)(Background(), nullptr, c.attempt);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c.want) << "attempt " << c.attempt;
  }
  // The process-wide default has the bounds 10 ms and 5 s.
  EXPECT_EQ(*DefaultBackoff()(Background(), nullptr, 2), milliseconds(600));
}

TEST(ClientOptions, RetryNeverNeverRetries) {
  auto r = RetryNever(Background(), nullptr, 0, Error::New("x"));
  // The policy has to succeed and answer false. A failed result would mean that the policy itself
  // broke, which a call reports differently.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST(ClientOptions, MessageOptions) {
  MessageOptions plain = NewMessageOptions();
  // The metadata is present but empty, so headers can be added to it without creating it first.
  EXPECT_FALSE(plain.Metadata.IsAbsent());
  EXPECT_EQ(plain.Metadata.Len(), 0u);

  MessageOptions json = NewMessageOptions({MessageContentType("application/json")});
  EXPECT_EQ(json.ContentType, "application/json");
  // The content type is written in two places, the field and the metadata, and both have to agree.
  EXPECT_EQ(json.Metadata.Raw().at("Content-Type"), "application/json");

  PublishOptions p = NewPublishOptions();
  EXPECT_TRUE(p.Context.IsAbsent());
  EXPECT_TRUE(p.Exchange.empty());
  EXPECT_FALSE(p.BodyOnly);
}

TEST(AnyValue, RefersToLvaluesAndOwnsRvalues) {
  std::string mine = "mine";
  AnyValue ref = mine;
  // The same pointer comes back, so no copy was made and the variable must live as long as the
  // AnyValue is used.
  EXPECT_EQ(ref.Ref().Get<std::string>(), &mine);
  AnyValue owned = std::string("owned");
  ASSERT_NE(owned.Ref().Get<std::string>(), nullptr);
  EXPECT_EQ(*owned.Ref().Get<std::string>(), "owned");
  AnyValue copy = owned;  // copies share the owned value
  EXPECT_EQ(copy.Ref().Get<std::string>(), owned.Ref().Get<std::string>());
  EXPECT_TRUE(AnyValue().IsAbsent());
  EXPECT_TRUE(AnyValue(nullptr).IsAbsent());
  // A string literal counts as a value. Just the default-built and the nullptr forms are absent.
  EXPECT_FALSE(AnyValue("text").IsAbsent());
}

// --- Default client: calls ------------------------------------------------------------------

class DefaultClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Make(std::vector<Option> opts = {}) {
    // The fakes come first and the test's own options after them, so a later option replaces an
    // earlier one: passing Router(nullptr) leaves the client without a router.
    std::vector<Option> all = {Meter(meter_), Selector(selector_), Router(router_),
                               Broker(broker_)};
    all.insert(all.end(), opts.begin(), opts.end());
    auto c = NewClient(all);
    // Hooks take effect through Init, so it runs for each client made here. EXPECT is used because
    // the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(c->Init());
    return c;
  }
  // The labels must stay in this order, as they form the key under which the meter stored the
  // count.
  int64_t Total(const std::string& endpoint, const std::string& status, const std::string& code) {
    return meter_->CounterValue(semconv::ClientRequestTotal,
                                {"endpoint", endpoint, "status", status, "code", code});
  }

  std::shared_ptr<RecordingMeter> meter_ = std::make_shared<RecordingMeter>();
  std::shared_ptr<RecordingSelector> selector_ = std::make_shared<RecordingSelector>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<RecordingBroker> broker_ = std::make_shared<RecordingBroker>();
};

TEST_F(DefaultClientTest, WithoutRouterOrAddressTheCallFailsWithRouteNotFound) {
  auto c = Make({Router(nullptr)});
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp = "untouched";
  Error err = c->Call(Background(), req, rsp);
  const errors::Error rec = Record(err);
  EXPECT_EQ(rec.ID, "di.reror.uziror");
  EXPECT_EQ(rec.Detail, "route not found");
  EXPECT_EQ(rec.Code, 500);
  // A failed call must leave the caller's response as it was.
  EXPECT_EQ(rsp, "untouched");
  EXPECT_EQ(Total("Svc.Method", "failure", "500"), 1);
  EXPECT_EQ(Total("Svc.Method", "success", "200"), 0);
  // The in-flight counter is raised and lowered around a call, so it must be back at 0 even when
  // the call fails.
  EXPECT_EQ(meter_->CounterValue(semconv::ClientRequestInflight, {"endpoint", "Svc.Method"}), 0);
  EXPECT_EQ(meter_->Updates(semconv::ClientRequestLatencyMicroseconds, {"endpoint", "Svc.Method"}),
            1);
  EXPECT_EQ(meter_->Updates(semconv::ClientRequestDurationSeconds, {"endpoint", "Svc.Method"}), 1);
}

TEST_F(DefaultClientTest, GivenAddressesSkipTheLookup) {
  auto c = Make();
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithAddress({"10.0.0.1:8080"})}));
  // The fake router has no routes, so a lookup would have made the call fail. The empty query list
  // confirms that none took place.
  EXPECT_TRUE(router_->queries.empty());
  EXPECT_EQ(selector_->Recorded(), std::vector<std::string>{"10.0.0.1:8080"});
  EXPECT_EQ(Total("Svc.Method", "success", "200"), 1);
}

TEST_F(DefaultClientTest, ProxyReplacesEveryAddress) {
  auto c = Make({Proxy("127.0.0.1:9999")});
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithAddress({"10.0.0.1:8080"})}));
  // The proxy wins even over an address given for this one call.
  EXPECT_EQ(selector_->Recorded(), std::vector<std::string>{"127.0.0.1:9999"});
}

TEST_F(DefaultClientTest, RoutesAreLookedUpAndPickedByMetric) {
  // The route with metric 20 stands first. If the order were kept, the selector would take b:2, so
  // getting a:1 shows that the addresses were sorted by metric.
  router_->routes = {{{}, "svc", "", "", "", "", "b:2", 20},
                     {{}, "svc", "", "", "", "", "a:1", 10}};
  auto c = Make();
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithNetwork("mesh")}));
  ASSERT_EQ(router_->queries.size(), 1u);
  EXPECT_EQ(router_->queries[0].Service, "svc");
  EXPECT_EQ(router_->queries[0].Network, "mesh");
  // The recording selector takes the first address: the lowest metric.
  EXPECT_EQ(selector_->Recorded(), std::vector<std::string>{"a:1"});
}

TEST_F(DefaultClientTest, SelectionFailureIsReturnedUnchanged) {
  auto c = Make();  // the router knows no routes
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  Error err = c->Call(Background(), req, rsp);
  // The lookup succeeds with an empty list, and the failure comes from the selector. It reaches
  // the caller without being wrapped in a record.
  EXPECT_TRUE(err.Is(selector::ErrNoneAvailable())) << err.Text();
  // A plain error reads back as a record with code 0.
  EXPECT_EQ(Total("Svc.Method", "failure", "0"), 1);
}

TEST(LookupRoute, RouterErrorsBecomeRecords) {
  auto r = std::make_shared<FakeRouter>();
  CallOptions opts;
  opts.Router = r;
  auto req = NewClient()->NewRequest("svc", "Svc.M", nullptr);

  // A missing route and any other router failure get different texts: the first names the service
  // in front of the router's message, the second says that the next node could not be got.
  r->error = router::ErrRouteNotFound();
  auto nf = LookupRoute(Background(), req, opts);
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(Record(nf.error()).Detail, "service svc: route not found");
  EXPECT_EQ(Record(nf.error()).Code, 500);

  r->error = Error::New("dns down");
  auto other = LookupRoute(Background(), req, opts);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(Record(other.error()).Detail, "error getting next svc node: dns down");

  opts.Router = nullptr;
  // With no router the plain route error is returned, without the service name in front.
  EXPECT_TRUE(LookupRoute(Background(), req, opts).error().Is(router::ErrRouteNotFound()));
  // Given addresses are returned in their order and need no router, which is still null here.
  opts.Address = {"x:1", "y:2"};
  EXPECT_EQ(*LookupRoute(Background(), req, opts), (std::vector<std::string>{"x:1", "y:2"}));
}

TEST_F(DefaultClientTest, AnEndedContextGivesTheTimeoutRecordWithoutAttempt) {
  BackoffLog log;
  auto c = Make({Backoff(log.Wrap(DefaultBackoff()))});
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  // Covers both ways a context can be over beforehand: cancelled, and past a deadline of zero. The
  // detail of the record must carry the text of whichever reason applies.
  for (auto ctx : {Cancelled(), WithTimeout(Background(), nanoseconds(0)).first}) {
    Error err = c->Call(ctx, req, rsp, {WithAddress({"a:1"})});
    const errors::Error rec = Record(err);
    EXPECT_EQ(rec.ID, "di.reror.uziror");
    EXPECT_EQ(rec.Code, 408);
    EXPECT_EQ(rec.Status, "Request Timeout");
    EXPECT_EQ(rec.Detail, ctx.Err().Text());
  }
  // A request timeout of 0 ends the call's own context at once.
  Error zero = c->Call(Background(), req, rsp, {WithAddress({"a:1"}), WithRequestTimeout({})});
  EXPECT_EQ(Record(zero).Detail, "context deadline exceeded");
  // The back-off is asked before each attempt, so a count of 0 shows that no attempt began.
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(selector_->Recorded().empty());
  // Two ended contexts and one zero timeout make three failures, each counted although no attempt
  // ran.
  EXPECT_EQ(Total("Svc.Method", "failure", "408"), 3);
}

TEST_F(DefaultClientTest, RetriesWithBackOffUntilTheAttemptsAreUsedUp) {
  BackoffLog log;
  std::vector<int> asked;
  // Two retries allow three attempts, numbered 0 to 2. Without a router each one fails quickly, so
  // the policy is asked after each, the last one included.
  auto c = Make({Router(nullptr), Retries(2), Backoff(log.Wrap(DefaultBackoff())),
                 Retry([&](const orvex::Context&, const std::shared_ptr<Request>&, int attempt,
                           const Error&) -> Result<bool> {
                   asked.push_back(attempt);
                   return true;
                 })});
  auto req = c->NewRequest("svc", "Svc.Method", nullptr);
  std::string rsp;
  Error err = c->Call(Background(), req, rsp);
  EXPECT_EQ(Record(err).Detail, "route not found");
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(log.Count(), 3u);
  // The first attempt waits too. The pauses add up to 10 + 100 + 600 = 710 ms, well within the
  // default request timeout of 5 s, so the call ends by running out of attempts and not of time.
  EXPECT_EQ(log.calls[0], std::make_pair(0, nanoseconds(milliseconds(10))));
  EXPECT_EQ(log.calls[1], std::make_pair(1, nanoseconds(milliseconds(100))));
  EXPECT_EQ(log.calls[2], std::make_pair(2, nanoseconds(milliseconds(600))));
  // Metrics count calls and not attempts: three failed attempts give one failure.
  EXPECT_EQ(Total("Svc.Method", "failure", "500"), 1);
}

TEST_F(DefaultClientTest, RetryPolicyDecides) {
  const Error policy_err = Error::New("policy broke");
  struct Case {
    const char* name;
    Result<bool> answer;
    bool want_policy_error;
  };
  // Answering false stops the retries and keeps the error of the attempt. A policy that fails also
  // stops them, but its own error is returned instead.
  const std::vector<Case> cases = {{"no", false, false}, {"error", policy_err, true}};
  for (const auto& cs : cases) {
    int attempts = 0;
    // Five retries would allow six attempts, so a count of 1 shows that the policy ended the loop.
    // The back-off does the counting because it is asked once per attempt.
    auto c = Make({Router(nullptr), Retries(5),
                   Backoff([&](const orvex::Context&, const std::shared_ptr<Request>&,
                               int) -> Result<nanoseconds> {
                     ++attempts;
                     return nanoseconds(0);
                   }),
                   Retry([&](const orvex::Context&, const std::shared_ptr<Request>&, int,
                             const Error&) { return cs.answer; })});
    std::string rsp;
    Error err = c->Call(Background(), c->NewRequest("svc", "E", nullptr), rsp);
    EXPECT_EQ(attempts, 1) << cs.name;
    EXPECT_EQ(err.Is(policy_err), cs.want_policy_error) << cs.name;
  }
}

TEST_F(DefaultClientTest, BackoffFailureIsAnInternalRecord) {
  auto c = Make({Backoff([](const orvex::Context&, const std::shared_ptr<Request>&,
                            int) -> Result<nanoseconds> { return Error::New("no pause"); })});
  std::string rsp;
  Error err = c->Call(Background(), c->NewRequest("svc", "E", nullptr), rsp);
  // A back-off error is turned into a record with code 500, unlike a selector error, which is
  // passed on as it is.
  EXPECT_EQ(Record(err).Detail, "no pause");
  EXPECT_EQ(Record(err).Code, 500);
}

TEST_F(DefaultClientTest, ACallWhoseContextEndsDuringAnAttemptReturnsAtOnce) {
  // The back-off blocks until released, standing for a slow attempt.
  std::mutex mu;
  // Serves two waiters with different conditions: the canceller waits for entered and the attempt
  // for released. That is why both sides use notify_all.
  std::condition_variable cv;
  bool entered = false, released = false;
  auto c = Make({Backoff(
      [&](const orvex::Context&, const std::shared_ptr<Request>&, int) -> Result<nanoseconds> {
        // The wait below gives up the mutex while it blocks. Otherwise the canceller could never
        // lock it to see that the attempt has begun.
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
        return nanoseconds(0);
      })});
  auto [ctx, cancel] = WithCancel(Background());
  // Waits until the attempt is inside the back-off before cancelling. Cancelling sooner could end
  // the call before an attempt started, which is a different case.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
    cancel();
  });
  std::string rsp;
  Error err = c->Call(ctx, c->NewRequest("svc", "E", nullptr), rsp, {WithAddress({"a:1"})});
  canceller.join();
  // Call has returned here while the back-off is still blocked, as released is not yet set.
  EXPECT_EQ(Record(err).Code, 408);
  EXPECT_EQ(Record(err).Detail, "context canceled");
  c.reset();  // the abandoned attempt must not need the client
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // The abandoned attempt still runs to its end on its own.
  selector_->WaitForRecords(1);
  EXPECT_EQ(selector_->Recorded(), std::vector<std::string>{"a:1"});
}

// The Hooks option takes the client's hook types only: anything else, the broker's hook of the
// same name included, does not compile.
template <typename H>
constexpr bool kHooksTake = requires(H h) { Hooks({h}); };
// Takes and returns a FuncCall just as a HookCall does, so it could be converted to one. It checks
// that Hooks does not do this conversion silently.
auto same_shape = [](FuncCall f) { return f; };
static_assert(kHooksTake<HookCall> && kHooksTake<HookStream> && kHooksTake<HookPublish> &&
              kHooksTake<HookBatchPublish>);
static_assert(!kHooksTake<broker::HookPublish>, "another component's hook is refused");
static_assert(!kHooksTake<decltype(same_shape)>, "a lambda must be converted to the hook type");
static_assert(!kHooksTake<FuncCall> && !kHooksTake<int> && !kHooksTake<options::Hook>);

TEST_F(DefaultClientTest, CallHooksWrapAfterInitOnly) {
  std::vector<std::string> trace;
  // The outer function runs when the hooks are wired up and receives the next step. The inner one
  // runs on each call and decides what happens before and after that step.
  HookCall hook = [&trace](FuncCall next) -> FuncCall {
    return [&trace, next](const orvex::Context& ctx, const std::shared_ptr<Request>& req,
                          codec::AnyRef rsp, const std::vector<CallOption>& opts) {
      trace.push_back("before " + req->Endpoint());
      Error err = next(ctx, req, rsp, opts);
      trace.push_back("after");
      return err;
    };
  };
  // Built with NewClient and not Make, since Make would run Init. The list also carries two empty
  // hooks of other kinds, which must not disturb calls.
  auto c = NewClient({Selector(selector_), Hooks({hook, options::HookFor<Options>(), HookStream()})});
  auto req = c->NewRequest("svc", "E", nullptr);
  std::string rsp;
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithAddress({"a:1"})}));
  EXPECT_TRUE(trace.empty());  // given to NewClient only

  ASSERT_FALSE(c->Init());
  ASSERT_FALSE(c->Init());  // repeated Init does not wrap twice
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithAddress({"a:1"})}));
  EXPECT_FALSE(c->Call(Background(), req, rsp, {WithAddress({"a:1"})}));
  // Each call leaves one pair. A second wrapping by the repeated Init would have nested them as
  // "before E", "before E", "after", "after".
  EXPECT_EQ(trace, (std::vector<std::string>{"before E", "after", "before E", "after"}));
}

TEST_F(DefaultClientTest, StreamSucceedsWithANoopStream) {
  auto c = Make();
  auto req = c->NewRequest("svc", "Svc.Stream", nullptr);
  auto s = c->Stream(Background(), req, {WithAddress({"a:1"})});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto& stream = *s;
  // The stream accepts each operation and reports no error, but carries no data.
  EXPECT_FALSE(stream->Error());
  std::string buf;
  EXPECT_FALSE(stream->Send(buf));
  EXPECT_FALSE(stream->Recv(buf));
  EXPECT_FALSE(stream->CloseSend());
  EXPECT_EQ(stream->Response()->Codec(), nullptr);
  EXPECT_TRUE(stream->Response()->Header().IsAbsent());
  // The stream does not hand back the request it was opened with: its service is empty, not "svc".
  EXPECT_EQ(stream->Request()->Service(), "");
  EXPECT_FALSE(stream->Close());
  EXPECT_EQ(Total("Svc.Stream", "success", "200"), 1);

  auto ended = c->Stream(Cancelled(), req, {WithAddress({"a:1"})});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(Record(ended.error()).Code, 408);
}

TEST_F(DefaultClientTest, StreamTimeoutLimitsTheStream) {
  auto c = Make();
  auto req = c->NewRequest("svc", "S", nullptr);
  auto s = c->Stream(Background(), req, {WithAddress({"a:1"}), WithStreamTimeout(seconds(30))});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Context().Deadline().has_value());
  auto unlimited = c->Stream(Background(), req, {WithAddress({"a:1"})});
  ASSERT_TRUE(unlimited.ok());
  // The default request timeout of 5 s does not apply to streams, so without a stream timeout
  // there is no deadline.
  EXPECT_FALSE((*unlimited)->Context().Deadline().has_value());
}

TEST_F(DefaultClientTest, NewRequestKeepsServiceAndEndpointOnly) {
  auto c = Make();
  std::string body = "body";
  auto req = c->NewRequest("svc", "Svc.M", body, {WithRequestContentType("application/json")});
  EXPECT_EQ(req->Service(), "svc");
  EXPECT_EQ(req->Endpoint(), "Svc.M");
  EXPECT_EQ(req->Method(), "");
  // The content type option and the body were both given above, yet the request reports neither.
  EXPECT_EQ(req->ContentType(), "");
  EXPECT_TRUE(req->Body().IsAbsent());
  EXPECT_FALSE(req->Stream());
  EXPECT_EQ(c->String(), "noop");
}

// --- Default client: publishing -------------------------------------------------------------

TEST_F(DefaultClientTest, PublishEncodesAndHandsOverOneMessage) {
  // The default content type is empty, so the publishing tests set one for which a codec is
  // registered.
  auto c = Make({ContentType("application/octet-stream")});
  auto out = metadata::New();
  out.Set("x-trace", "t1");
  // Metadata of the outgoing context and metadata of the message must both end up in the published
  // header.
  auto ctx = metadata::NewOutgoingContext(Background(), out);
  auto md = metadata::New();
  md.Set("x-extra", "e");
  // An rvalue payload is kept by the message.
  auto msg = c->NewMessage("events", std::string("abc"), {MessageMetadata(md)});
  ASSERT_FALSE(c->Publish(ctx, msg, {PublishBodyOnly(true)}));
  ASSERT_EQ(broker_->publish_calls, 1);
  const auto& p = broker_->published.at(0);
  EXPECT_EQ(p.topic, "events");
  EXPECT_TRUE(p.body_only);
  EXPECT_EQ(p.msg.Body.bytes(), "abc");
  EXPECT_EQ(p.msg.Header.Get("Voduz-Topic").first, "events");
  EXPECT_EQ(p.msg.Header.Get("Content-Type").first, "application/octet-stream");
  EXPECT_EQ(p.msg.Header.Get("X-Trace").first, "t1");
  EXPECT_EQ(p.msg.Header.Get("X-Extra").first, "e");
  // The header must be a map of its own, so that changes to it do not reach the metadata the
  // caller still holds in the context.
  EXPECT_FALSE(p.msg.Header.SameMap(out));
}

TEST_F(DefaultClientTest, PublishWithAnExchangeUsesItAsTopic) {
  auto c = Make({ContentType("application/octet-stream")});
  auto msg = c->NewMessage("events", "payload");
  ASSERT_FALSE(c->Publish(Background(), msg, {PublishExchange("orders")}));
  ASSERT_EQ(broker_->published.size(), 1u);
  EXPECT_EQ(broker_->published[0].topic, "orders");
  // The header must name the exchange as well, so that it agrees with the topic handed to the
  // broker.
  EXPECT_EQ(broker_->published[0].msg.Header.Get("Voduz-Topic").first, "orders");
  EXPECT_EQ(broker_->published[0].msg.Header.Get("Content-Type").first, "application/octet-stream");
}

TEST_F(DefaultClientTest, TopicOverrideFromTheEnvironment) {
  auto c = Make({ContentType("application/octet-stream")});
  // The variable replaces the topic of the message, but an exchange given for the call comes
  // before both: "orders", then "from-env", then "events".
  ASSERT_EQ(setenv("DADAR_EDEDI", "from-env", 1), 0);
  Error err = c->Publish(Background(), c->NewMessage("events", "p"));
  Error with_exchange =
      c->Publish(Background(), c->NewMessage("events", "p"), {PublishExchange("orders")});
  // Unset before the assertions, because a failing ASSERT leaves the test at once and the variable
  // would then affect later tests.
  unsetenv("DADAR_EDEDI");
  ASSERT_FALSE(err);
  ASSERT_FALSE(with_exchange);
  ASSERT_EQ(broker_->published.size(), 2u);
  EXPECT_EQ(broker_->published[0].topic, "from-env");
  EXPECT_EQ(broker_->published[1].topic, "orders");
}

TEST_F(DefaultClientTest, PublishWithoutACodecFailsBeforeTheBroker) {
  auto c = Make();  // content type empty: no codec for it
  Error err = c->Publish(Background(), c->NewMessage("events", "payload"));
  EXPECT_EQ(Record(err).Detail, "unknown content-type");
  EXPECT_EQ(Record(err).Code, 500);
  // Neither way into the broker may be used when encoding fails.
  EXPECT_EQ(broker_->publish_calls + broker_->batch_calls, 0);

  // A frame needs no codec.
  codec::Frame frame{"raw bytes"};
  // The frame is passed by pointer and its bytes go out as they are, even though this client still
  // has no content type.
  ASSERT_FALSE(c->Publish(Background(), c->NewMessage("events", &frame)));
  ASSERT_EQ(broker_->published.size(), 1u);
  EXPECT_EQ(broker_->published[0].msg.Body.bytes(), "raw bytes");
}

TEST_F(DefaultClientTest, GivenContentTypeWins) {
  // A codec whose effect shows in the body. Publishing uses Marshal, and the remaining methods
  // just report success to complete the interface.
  struct Upper final : codec::Codec {
    Result<std::string> Marshal(codec::AnyConstRef m,
                                const std::vector<codec::Option>&) const override {
      std::string s(*m.Bytes());
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char can hold.
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return s;
    }
    Error ReadBody(std::istream&, codec::AnyRef) const override { return {}; }
    Error ReadHeader(std::istream&, codec::Message*, codec::MessageType) const override {
      return {};
    }
    std::string String() const override { return "upper"; }
    Error Unmarshal(std::string, codec::AnyRef, const std::vector<codec::Option>&) const override {
      return {};
    }
    Error Write(std::ostream&, codec::Message*, codec::AnyConstRef) const override { return {}; }
  };
  auto c = Make(
      {ContentType("application/octet-stream"), Codec("text/upper", std::make_shared<Upper>())});
  auto msg = c->NewMessage("t", "abc", {MessageContentType("text/upper")});
  // The message carries its own type, so the client's "application/octet-stream" applies just to
  // messages that name none.
  EXPECT_EQ(msg->ContentType(), "text/upper");
  ASSERT_FALSE(c->Publish(Background(), msg));
  EXPECT_EQ(broker_->published.at(0).msg.Body.bytes(), "ABC");
  // The codec went into the map that clients share, so it is removed to keep the default set as
  // other tests expect it.
  DefaultCodecs()->erase("text/upper");
}

TEST_F(DefaultClientTest, BatchPublishHandsOverEveryMessage) {
  auto c = Make({ContentType("application/octet-stream")});
  ASSERT_FALSE(c->BatchPublish(Background(), {c->NewMessage("a", "1"), c->NewMessage("b", "2")}));
  EXPECT_EQ(broker_->batch_calls, 1);
  ASSERT_EQ(broker_->published.size(), 2u);
  // Batch entries get no topic argument, so the header is where each message keeps its own topic.
  EXPECT_EQ(broker_->published[0].msg.Header.Get("Voduz-Topic").first, "a");
  EXPECT_EQ(broker_->published[1].msg.Body.bytes(), "2");

  // One message in a batch goes through Publish; none through BatchPublish.
  ASSERT_FALSE(c->BatchPublish(Background(), {c->NewMessage("c", "3")}));
  EXPECT_EQ(broker_->publish_calls, 1);
  ASSERT_FALSE(c->BatchPublish(Background(), {}));
  // The empty batch raised the count from 1 to 2: it is still passed to the broker, not skipped.
  // The batch of one left it unchanged.
  EXPECT_EQ(broker_->batch_calls, 2);
}

TEST_F(DefaultClientTest, PublishHooksWrapTheirOwnOperation) {
  int single = 0, batch = 0;
  HookPublish hp = [&single](FuncPublish next) -> FuncPublish {
    return [&single, next](const orvex::Context& ctx, const std::shared_ptr<Message>& m,
                           const std::vector<PublishOption>& o) {
      ++single;
      return next(ctx, m, o);
    };
  };
  HookBatchPublish hb = [&batch](FuncBatchPublish next) -> FuncBatchPublish {
    return [&batch, next](const orvex::Context& ctx, const std::vector<std::shared_ptr<Message>>& m,
                          const std::vector<PublishOption>& o) {
      ++batch;
      return next(ctx, m, o);
    };
  };
  auto c = Make({ContentType("application/octet-stream")});
  // Make has already run Init once without hooks, so this also shows that hooks given to a later
  // Init are wired in.
  ASSERT_FALSE(c->Init({Hooks({hp, hb})}));
  ASSERT_FALSE(c->Publish(Background(), c->NewMessage("a", "1")));
  EXPECT_EQ(single, 1);
  EXPECT_EQ(batch, 0);
  ASSERT_FALSE(c->BatchPublish(Background(), {c->NewMessage("a", "1")}));
  // A batch of one reaches the broker through its Publish, but for hooks it is still a batch: the
  // single-message hook is not run again.
  EXPECT_EQ(single, 1);
  EXPECT_EQ(batch, 1);
}

TEST(DefaultClient, IsSharedAndReplaceable) {
  auto first = DefaultClient();
  ASSERT_NE(first, nullptr);
  // Repeated calls must give the same instance, since code throughout the process shares it.
  EXPECT_EQ(first, DefaultClient());
  EXPECT_EQ(first->String(), "noop");
  auto mine = NewClient({Name("mine")});
  SetDefaultClient(mine);
  EXPECT_EQ(DefaultClient(), mine);
  EXPECT_EQ(DefaultClient()->Name(), "mine");
  // Puts the original back, as the default client is process-wide and would otherwise stay
  // replaced for later tests.
  SetDefaultClient(first);
}

}  // namespace
}  // namespace orvex::client
