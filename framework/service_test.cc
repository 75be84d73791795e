/*
 * Checks the service by what its parts are asked to do: recording servers, a fake registry and
 * hooks append event names to one Log, and the tests compare that list with the expected order.
 * Take empties the log, so each comparison covers only the steps since the one before. Default
 * components write nothing to the log, so they don't appear in the expected lists. The recorders
 * keep a plain pointer to the Log, which each test therefore declares before the service.
 */
#include "framework/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "framework/register/register_testing.h"

namespace orvex {
namespace {

// A shared, ordered record of what the components were asked to do.
struct Log {
  // Needed because the racing test has Run and Stop adding events from two threads.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    // Moves the events out and leaves an empty list in one locked step, so an event is reported by
    // exactly one Take.
    return std::exchange(events, {});
  }
};

// A server that logs Init, Start and Stop as its name plus the step, such as "s1.Start", and does
// nothing in the handler and subscriber calls. The Log is borrowed and must outlive it.
class RecordingServer final : public server::Server {
 public:
  RecordingServer(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
  Error Handle(std::shared_ptr<server::Handler>) override { return {}; }
  Error Init(const std::vector<server::Option>&) override {
    log_->Add(name_ + ".Init");
    return {};
  }
  std::string Name() const override { return name_; }
  std::shared_ptr<server::Handler> NewHandler(std::any, const std::vector<server::HandlerOption>&) override {
    return nullptr;
  }
  std::shared_ptr<server::Subscriber> NewSubscriber(const std::string&, std::any,
                                                    const std::vector<server::SubscriberOption>&) override {
    return nullptr;
  }
  server::Options Options() const override { return server::NewOptions({server::Name(name_)}); }
  Error Start() override {
    // Logged before start_err is returned, so a failing start still shows up as an event.
    log_->Add(name_ + ".Start");
    return start_err;
  }
  Error Stop() override {
    log_->Add(name_ + ".Stop");
    return {};
  }
  std::string String() const override { return "recording"; }
  Error Subscribe(std::shared_ptr<server::Subscriber>) override { return {}; }
  // Public so that a test can make Start fail; by default it holds no error.
  Error start_err;

 private:
  std::string name_;
  Log* log_;
};

// Builds a hook that logs its name first and then returns err, so a failing hook is still visible
// in the log.
LifecycleHook Hook(Log* log, std::string name, Error err = {}) {
  return [log, name = std::move(name), err](const orvex::Context&) {
    log->Add(name);
    return err;
  };
}

// Registry calls reach the shared log through the fake's call hook.
std::shared_ptr<registry::FakeRegister> Registry(Log* log) {
  auto r = std::make_shared<registry::FakeRegister>("fake");
  r->OnCall([log](const registry::FakeRegister::Call& c) {
    switch (c.op) {
      case registry::FakeRegister::Op::kConnect: log->Add("reg.Connect"); break;
      case registry::FakeRegister::Op::kDisconnect: log->Add("reg.Disconnect"); break;
      case registry::FakeRegister::Op::kInit: log->Add("reg.Init"); break;
      // Other registry operations are left out, so the expected lists hold only lifecycle calls.
      default: break;
    }
  });
  return r;
}

// Assigns the whole list, so the default registry is replaced rather than joined by r.
Option Registers(std::shared_ptr<registry::Register> r) {
  return [r](Options& o) {
    o.Registers = {r};
    return Error();
  };
}

// Start accepts an empty store list; only an empty server list is an error there.
Option NoStores() {
  return [](Options& o) {
    o.Stores.clear();
    return Error();
  };
}

// The member pointer picks the hook list. The hook is appended, so two options for the same field
// run in the order they were given.
Option Hooks(std::vector<LifecycleHook> Options::*field, LifecycleHook h) {
  return [field, h](Options& o) {
    (o.*field).push_back(h);
    return Error();
  };
}

TEST(ServiceOptions, DefaultsAreOneOfEachKind) {
  auto svc = NewService();
  Options o = svc->Options();
  EXPECT_EQ(o.Auths.size(), 1u);
  EXPECT_EQ(o.Brokers.size(), 1u);
  EXPECT_EQ(o.Loggers.size(), 1u);
  EXPECT_EQ(o.Meters.size(), 1u);
  EXPECT_EQ(o.Configs.size(), 1u);
  EXPECT_EQ(o.Clients.size(), 1u);
  EXPECT_EQ(o.Stores.size(), 1u);
  EXPECT_EQ(o.Registers.size(), 1u);
  EXPECT_EQ(o.Tracers.size(), 1u);
  EXPECT_EQ(o.Routers.size(), 1u);
  ASSERT_EQ(o.Servers.size(), 1u);
  // Compares pointers: the list holds the shared default instance itself, not a new server of the
  // same kind.
  EXPECT_EQ(o.Servers[0], server::DefaultServer());
  EXPECT_EQ(o.Brokers[0], broker::DefaultBroker());
  EXPECT_EQ(o.Loggers[0], logger::DefaultLogger());
  EXPECT_FALSE(o.Context.IsAbsent());
  // A default context that had already ended would make Run stop right after starting.
  EXPECT_FALSE(o.Context.IsDone());
  EXPECT_EQ(svc->Name(), "");
  EXPECT_EQ(svc->String(), "voduz");
  // Lists are the record's own: changing one service's list leaves another's alone.
  Options other = NewOptions();
  // A fresh NewOptions still has its one server afterwards, so the clear reached only this copy.
  other.Servers.clear();
  EXPECT_EQ(NewOptions().Servers.size(), 1u);
}

TEST(ServiceOptions, ServerOptionReplacesTheList) {
  Log log;
  auto a = std::make_shared<RecordingServer>("a", &log);
  auto b = std::make_shared<RecordingServer>("b", &log);
  // The default server is gone and the given order is kept, which lookup by name and the lifecycle
  // both depend on.
  EXPECT_EQ(NewOptions({Server({a, b})}).Servers, (std::vector<std::shared_ptr<server::Server>>{a, b}));
  EXPECT_TRUE(NewOptions({Server({})}).Servers.empty());
  // A failing option does not stop NewOptions.
  Options o = NewOptions({[](Options&) { return Error::New("bad"); }, Server({a})});
  EXPECT_EQ(o.Servers.size(), 1u);
}

TEST(ServiceLookup, ByNameFirstMatchElseFirst) {
  Log log;
  auto x = std::make_shared<RecordingServer>("a", &log);
  auto y = std::make_shared<RecordingServer>("b", &log);
  // Shares its name with y, so a lookup of "b" has two candidates.
  auto z = std::make_shared<RecordingServer>("b", &log);
  auto svc = NewService({Server({x, y, z})});
  EXPECT_EQ(svc->Server(), x);
  EXPECT_EQ(svc->Server({"b"}), y) << "the first of two with the same name";
  EXPECT_EQ(svc->Server({"c"}), x) << "no match gives the first";
  EXPECT_EQ(svc->Server({"b", "a"}), x) << "two names count as none";
  // Calls getNameIndex directly, with a null in front. The result 1 shows that the skipped element
  // still counts as a position.
  std::vector<std::shared_ptr<RecordingServer>> with_gap{nullptr, y};
  EXPECT_EQ(getNameIndex("b", with_gap), 1u) << "absent elements are skipped";
}

TEST(ServiceLifecycle, StartAndStopRunInTheirOrder) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  auto s2 = std::make_shared<RecordingServer>("s2", &log);
  auto svc = NewService({Server({s1, s2}), Registers(Registry(&log)),
                         Hooks(&Options::BeforeStart, Hook(&log, "BeforeStart")),
                         Hooks(&Options::AfterStart, Hook(&log, "AfterStart")),
                         Hooks(&Options::BeforeStop, Hook(&log, "BeforeStop")),
                         Hooks(&Options::AfterStop, Hook(&log, "AfterStop"))});
  ASSERT_FALSE(svc->Init());
  // The registry comes before the servers, and servers follow their list order. No config event is
  // expected, as the default config has no target.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"reg.Init", "s1.Init", "s2.Init"}));
  // Start is not part of the Service interface, so the test needs the concrete record.
  auto* record = dynamic_cast<ServiceRecord*>(svc.get());
  ASSERT_FALSE(record->Start());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeStart", "reg.Connect", "s1.Start",
                                                  "s2.Start", "AfterStart"}));
  // Ends a context unrelated to the service's own, which is still live when Stop runs.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  ASSERT_FALSE(svc->Stop(done)) << "a cancelled argument changes nothing";
  // The registry is disconnected last, after the AfterStop hook, so servers and hooks finish while
  // it is still connected.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"BeforeStop", "s1.Stop", "s2.Stop", "AfterStop",
                                                  "reg.Disconnect"}));
}

TEST(ServiceLifecycle, FailuresStopTheStepAndUndoNothing) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  Error boom = Error::New("boom");
  auto svc = NewService({Server({s1}), Registers(Registry(&log)),
                         Hooks(&Options::BeforeStart, Hook(&log, "h1", boom)),
                         Hooks(&Options::BeforeStart, Hook(&log, "h2"))});
  auto* record = dynamic_cast<ServiceRecord*>(svc.get());
  EXPECT_TRUE(record->Start().Is(boom));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"h1"})) << "no later hook, registry or server";

  // An empty list holds no null and passes the component check, so the hook runs before Start
  // finds that there is no server.
  auto empty = NewService({Server({}), Registers(Registry(&log)),
                           Hooks(&Options::BeforeStart, Hook(&log, "h"))});
  Error err = dynamic_cast<ServiceRecord*>(empty.get())->Start();
  EXPECT_EQ(err.Text(), "cant start nil server");
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"h"})) << "hooks ran, no registry connected";

  // Reuses s1, which the first service never reached, and now makes its Start fail.
  s1->start_err = boom;
  auto failing = NewService({Server({s1})});
  EXPECT_TRUE(failing->Run().Is(boom)) << "Run returns Start's error without stopping";
  // The missing "s1.Stop" shows that Run neither waited nor stopped after the failed Start.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"s1.Start"}));
}

TEST(ServiceLifecycle, InitStopsAtFailingOption) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  auto svc = NewService({Server({s1})});
  bool first_ran = false;
  // The first option succeeds and sets the flag; the second one's error ends Init before the
  // component check and before any component's Init.
  Error err = svc->Init({[&](Options&) { first_ran = true; return Error(); },
                         [](Options&) { return Error::New("bad option"); }});
  EXPECT_EQ(err.Text(), "bad option");
  EXPECT_TRUE(first_ran);
  EXPECT_TRUE(log.Take().empty()) << "no component Init after a failing option";
}

TEST(ServiceLifecycle, RunWithEndedContextStartsThenStops) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the service exists, so the wait inside Run returns at once and the test
  // cannot hang.
  cancel();
  // Without stores, so that only the server is seen.
  auto svc = NewService({WithContext(ctx), Server({s1}), NoStores()});
  EXPECT_FALSE(svc->Run());
  // No "s1.Init" is expected, because Run begins with Start and does not call Init.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"s1.Start", "s1.Stop"}));
}

// With every default component (the default store included), an ended context still means
// "start, then stop at once", and Run reports no error.
TEST(ServiceLifecycle, RunWithEndedContextAndDefaultComponentsStartsThenStops) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Keeps the default store, so its Connect and Disconnect both receive the ended context and must
  // still report no error.
  auto svc = NewService({WithContext(ctx), Server({s1})});
  EXPECT_FALSE(svc->Run());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"s1.Start", "s1.Stop"}));
}

TEST(ServiceLifecycle, RLockerTakesTheReadLock) {
  // The cast shares ownership, so the record outlives both the temporary result and the reader
  // below, which points at its mutex.
  auto svc = std::dynamic_pointer_cast<ServiceRecord>(NewService());
  ASSERT_NE(svc, nullptr);
  {
    auto reader = svc->RLocker();
    std::lock_guard lk(reader);
    EXPECT_TRUE(svc->TryRLock()) << "readers share the lock";
    // Gives back only the hold taken by TryRLock. The one owned by lk remains, which is why
    // TryLock fails next.
    svc->RUnlock();
    EXPECT_FALSE(svc->TryLock()) << "a writer waits for the reader";
  }
  // The end of the scope released the last read hold, so the write lock is free. It is unlocked
  // again before the record is destroyed.
  ASSERT_TRUE(svc->TryLock());
  svc->Unlock();
}

TEST(ServiceLifecycle, RunReturnsWhenContextEndsAndStopsMayRace) {
  Log log;
  auto s1 = std::make_shared<RecordingServer>("s1", &log);
  auto [ctx, cancel] = WithCancel(Background());
  // Without stores, so that only the server is seen (the cancel below may come first).
  auto svc = NewService({WithContext(ctx), Server({s1}), NoStores()});
  std::thread runner([&] { EXPECT_FALSE(svc->Run()); });
  // The init-capture gives the thread its own copy of the context; before C++20 a structured
  // binding cannot be captured by its plain name.
  std::thread stopper([&, ctx = ctx] {
    ctx.Wait();
    EXPECT_FALSE(svc->Stop(ctx));
  });
  // May come before, during or after Start on the runner thread, so the order of events is not
  // fixed and the test counts them instead.
  cancel();
  runner.join();
  stopper.join();
  // Read after both joins, so no thread can still add an event.
  auto events = log.Take();
  // One stop comes from Run after its wait, the other from the stopper thread.
  EXPECT_EQ(std::count(events.begin(), events.end(), "s1.Stop"), 2) << "both stops reach the server";
}

TEST(ServiceLifecycle, StopAfterTheContextEndedSucceedsWithDefaults) {
  Log log;
  auto [ctx, cancel] = WithCancel(Background());
  auto svc = NewService({WithContext(ctx), Server({std::make_shared<RecordingServer>("s", &log)})});
  ASSERT_FALSE(dynamic_cast<ServiceRecord*>(svc.get())->Start());
  // Stop uses the service's own context, which is this one, so the default components disconnect
  // with an ended context.
  cancel();
  EXPECT_FALSE(svc->Stop(ctx)) << "a graceful stop is no failure";
}

// A null component in any list is a clear error, naming the list, from every lifecycle step that
// sees it, before that step runs a hook or touches a component (it used to crash).
TEST(ServiceLifecycle, NullComponentsAreErrorsNamingTheirList) {
  using Put = std::function<void(Options&, bool front)>;
  // Turns a pointer to a list member into a function that inserts a null there. It is generic
  // because each list has a different element type.
  auto into = [](auto member) -> Put {
    return [member](Options& o, bool front) {
      auto& list = o.*member;
      list.insert(front ? list.begin() : list.end(), nullptr);
    };
  };
  const struct Case {
    std::string want;
    Put put;
  } cases[] = {
      {"nil auth in Auths", into(&Options::Auths)},
      {"nil broker in Brokers", into(&Options::Brokers)},
      {"nil logger in Loggers", into(&Options::Loggers)},
      {"nil meter in Meters", into(&Options::Meters)},
      {"nil config in Configs", into(&Options::Configs)},
      {"nil client in Clients", into(&Options::Clients)},
      {"nil server in Servers", into(&Options::Servers)},
      {"nil store in Stores", into(&Options::Stores)},
      {"nil register in Registers", into(&Options::Registers)},
      {"nil tracer in Tracers", into(&Options::Tracers)},
      {"nil router in Routers", into(&Options::Routers)},
  };
  for (const Case& c : cases) {
    // With Servers holding s1, front gives null, s1 and back gives s1, null, so a check that
    // looked only at the first element would fail the second round.
    for (bool front : {true, false}) {
      SCOPED_TRACE(c.want + (front ? " (first)" : " (last)"));
      Log log;
      auto s1 = std::make_shared<RecordingServer>("s1", &log);
      // Holds c by reference, which is sound because the cases array lives until the test ends.
      Option null_in = [&c, front](Options& o) {
        c.put(o, front);
        return Error();
      };
      // null_in stands after Server and Registers because those replace their lists and would
      // otherwise drop the null.
      auto svc = NewService({Server({s1}), Registers(Registry(&log)), null_in,
                             Hooks(&Options::BeforeStart, Hook(&log, "BeforeStart")),
                             Hooks(&Options::BeforeStop, Hook(&log, "BeforeStop"))});
      auto* record = dynamic_cast<ServiceRecord*>(svc.get());
      EXPECT_EQ(svc->Init().Text(), c.want);
      EXPECT_EQ(record->Start().Text(), c.want);
      EXPECT_EQ(svc->Stop(Background()).Text(), c.want);
      // Run fails inside Start, so it never reaches the wait on a context that nobody cancels
      // here.
      EXPECT_EQ(svc->Run().Text(), c.want);
      EXPECT_TRUE(log.Take().empty()) << "no hook ran and no component was touched";

      // A null brought in by Init's own option functions is seen before any component's Init.
      auto clean = NewService({Server({s1}), Registers(Registry(&log))});
      EXPECT_EQ(clean->Init({null_in}).Text(), c.want);
      EXPECT_TRUE(log.Take().empty());
    }
  }
}

TEST(ServiceOptions, ServerOptionRejectsANullServer) {
  Log log;
  auto a = std::make_shared<RecordingServer>("a", &log);
  Options o = NewOptions();
  // Applied directly, the option's own error can be seen.
  EXPECT_EQ(Server({a, nullptr})(o).Text(), "nil server in Servers");
  EXPECT_FALSE(Server({a})(o));
  // NewOptions drops option errors, so the list keeps the null and the lifecycle reports it.
  auto svc = NewService({Server({nullptr, a})});
  EXPECT_EQ(svc->Init().Text(), "nil server in Servers");
  // The service is built with a valid list; the null arrives through Init, whose option loop
  // returns the error.
  EXPECT_EQ(NewService({Server({a})})->Init({Server({nullptr})}).Text(), "nil server in Servers");
  EXPECT_TRUE(log.Take().empty());
}

TEST(ServiceLifecycle, DefaultConfigIsNeitherInitialisedNorLoaded) {
  // The default configuration has no target record; Init and Start succeed without it.
  EXPECT_FALSE(config::DefaultConfig()->Options().Struct);
  Log log;
  auto svc = NewService({Server({std::make_shared<RecordingServer>("s", &log)})});
  EXPECT_FALSE(svc->Init());
  EXPECT_FALSE(dynamic_cast<ServiceRecord*>(svc.get())->Start());
}

}  // namespace
}  // namespace orvex
