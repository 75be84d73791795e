/*
 * Checks the option defaults, the do-nothing store and the process-wide default store. The helpers
 * supply contexts that have already ended and a read hook that logs its name, so the order and
 * number of hook calls can be compared as a list of strings. An Error tests true when it is set,
 * which is why success is written as EXPECT_FALSE. Compile-time assertions near the end pin down
 * which types the Hooks option accepts.
 */
#include "framework/store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::store {
namespace {

// The returned context stays cancelled after the local cancel function is gone.
orvex::Context Cancelled() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

// A zero timeout has run out at once, so the context ends with DeadlineExceeded, not with Canceled
// as above; the tests tell the two apart.
orvex::Context Expired() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::nanoseconds(0));
  return ctx;
}

// A HookRead that records its name in `trace` before calling on.
HookRead TracingRead(std::string name, std::vector<std::string>* trace) {
  // The name is copied but `trace` is a bare pointer, so the vector must outlive every call
  // through the store that holds this hook.
  return [name, trace](FuncRead next) -> FuncRead {
    return [name, trace, next](const orvex::Context& ctx, const std::string& key, codec::AnyRef dst,
                               const std::vector<ReadOption>& opts) {
      // Recording before calling on makes the outermost hook appear first in the trace.
      trace->push_back(name);
      return next(ctx, key, dst, opts);
    };
  };
}

TEST(StoreOptions, Defaults) {
  Options o = NewOptions();
  EXPECT_EQ(o.Separator, "/");
  // These compare pointers: the options must share the process-wide instances, not hold equivalent
  // new ones.
  EXPECT_EQ(o.Codec, codec::DefaultCodec());
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_FALSE(o.Context.IsDone());
  EXPECT_TRUE(o.Name.empty());
  EXPECT_TRUE(o.Hooks.empty());
  EXPECT_EQ(o.Timeout, std::chrono::nanoseconds(0));
}

TEST(StoreOptions, ContextOptionSetsContext) {
  auto [ctx, cancel] = WithCancel(Background());
  auto s = NewStore();
  ASSERT_FALSE(s->Init({Context(ctx), Name("kv")}));
  // Cancelling after Init shows that the stored context still follows the caller's; a snapshot of
  // its state would not be done here.
  cancel();
  EXPECT_TRUE(s->Options().Context.IsDone());
  EXPECT_EQ(s->Name(), "kv");
  EXPECT_EQ(s->String(), "noop");
}

TEST(NoopStore, ReadLeavesDestinationOrReturnsContextError) {
  auto s = NewStore();
  ASSERT_FALSE(s->Init());
  std::string dst = "unchanged";
  EXPECT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_EQ(dst, "unchanged");

  // The destination must stay untouched on the error path as well as on success.
  Error err = s->Read(Cancelled(), "k", dst);
  EXPECT_TRUE(err.Is(Canceled())) << err.Text();
  EXPECT_EQ(dst, "unchanged");
}

TEST(NoopStore, EveryOperationOnlyLooksAtTheContext) {
  auto s = NewStore();
  ASSERT_FALSE(s->Init());
  std::string dst;
  struct Case {
    const char* name;
    std::function<Error(const orvex::Context&)> op;
  };
  // The lambdas give the five operations one common signature; List returns a Result, so its error
  // is extracted to fit. They capture `s` and `dst` by reference and are used while both are in
  // scope.
  const std::vector<Case> cases = {
      {"Read", [&](const orvex::Context& c) { return s->Read(c, "k", dst, {ReadTimeout({})}); }},
      {"Write", [&](const orvex::Context& c) { return s->Write(c, "k", "v", {WriteTTL({})}); }},
      {"Exists", [&](const orvex::Context& c) { return s->Exists(c, "any key"); }},
      {"Delete", [&](const orvex::Context& c) { return s->Delete(c, "k"); }},
      {"List", [&](const orvex::Context& c) { return s->List(c, {ListPrefix("p")}).error(); }},
  };
  // Five operations under three contexts make 15 checks; the scoped trace names the operation when
  // one fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.op(Background()));
    EXPECT_TRUE(c.op(Cancelled()).Is(Canceled()));
    EXPECT_TRUE(c.op(Expired()).Is(DeadlineExceeded()));
  }
}

TEST(NoopStore, DisconnectSucceedsAfterTheContextEnded) {
  // Init is left out on purpose of the setup, as Disconnect does not use the slots that Init
  // rebuilds.
  auto s = NewStore();
  EXPECT_FALSE(s->Disconnect(Background()));
  EXPECT_FALSE(s->Disconnect(Cancelled())) << "a service disconnects once its context ended";
}

// Connecting the store that holds nothing cannot be cut short: a service started with an ended
// context still starts (and then stops) its servers.
TEST(NoopStore, ConnectSucceedsWhateverTheContext) {
  auto s = NewStore();
  for (const orvex::Context& c : {Background(), Cancelled(), Expired()}) EXPECT_FALSE(s->Connect(c));
}

TEST(NoopStore, ListReturnsNoKeys) {
  auto s = NewStore();
  ASSERT_FALSE(s->Init());
  auto keys = s->List(Background());
  // An empty listing is a success with a value, distinct from a failed Result, so ok() is checked
  // before the value is read.
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
}

TEST(NoopStore, OperationsBeforeInitUseTheBaseOperations) {
  std::vector<std::string> trace;
  // The hook is given to the constructor, so the first Read finds it stored but inactive; after
  // Init the same call leaves one entry in the trace.
  auto s = NewStore({Hooks({TracingRead("h", &trace)})});
  std::string dst;
  EXPECT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_TRUE(trace.empty());  // hooks are applied by Init only
  ASSERT_FALSE(s->Init());
  EXPECT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_EQ(trace, std::vector<std::string>{"h"});
}

TEST(NoopStore, ReadHookWrapsReadOnly) {
  std::vector<std::string> trace;
  std::vector<std::string> writes;
  HookWrite write_hook = [&writes](FuncWrite next) -> FuncWrite {
    return [&writes, next](const orvex::Context& ctx, const std::string& key,
                           codec::AnyConstRef val, const std::vector<WriteOption>& opts) {
      writes.push_back(key);
      return next(ctx, key, val, opts);
    };
  };
  auto s = NewStore();
  // Both hook types travel in one list, and Init sorts them to their slots by type.
  ASSERT_FALSE(s->Init({Hooks({TracingRead("read", &trace), write_hook})}));

  std::string dst;
  EXPECT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_EQ(trace, std::vector<std::string>{"read"});
  EXPECT_TRUE(writes.empty());

  EXPECT_FALSE(s->Write(Background(), "w", "v"));
  EXPECT_EQ(writes, std::vector<std::string>{"w"});
  // Still one entry: the Write did not pass through the read hook.
  EXPECT_EQ(trace.size(), 1u);
}

TEST(NoopStore, HookCanChangeTheResult) {
  // This hook drops the function it is given, so the base operation never runs and the listing is
  // "a", "b" instead of empty.
  HookList fake = [](FuncList) -> FuncList {
    return [](const orvex::Context&, const std::vector<ListOption>&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    };
  };
  auto s = NewStore();
  ASSERT_FALSE(s->Init({Hooks({fake})}));
  auto keys = s->List(Background());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b"}));
}

TEST(NoopStore, LastListedHookRunsOutermost) {
  std::vector<std::string> trace;
  auto s = NewStore();
  // h1 wraps the base operation first and h2 wraps that result, so a Read enters h2 before h1.
  ASSERT_FALSE(s->Init({Hooks({TracingRead("h1", &trace), TracingRead("h2", &trace)})}));
  std::string dst;
  ASSERT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_EQ(trace, (std::vector<std::string>{"h2", "h1"}));
}

TEST(NoopStore, RepeatedInitDoesNotPileUpHooks) {
  std::vector<std::string> trace;
  // The hook is supplied once and both Init calls add none. If the second Init wrapped the
  // existing slot instead of the base operation, the trace would be "h", "h".
  auto s = NewStore({Hooks({TracingRead("h", &trace)})});
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Init());
  std::string dst;
  ASSERT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_EQ(trace, std::vector<std::string>{"h"});
}

// The Hooks option takes the store's hook types only: anything else does not compile.
template <typename H>
constexpr bool kHooksTake = requires(H h) { Hooks({h}); };
auto same_shape = [](FuncRead f) { return f; };
// The requires-expression depends on H, so a rejected type makes the constant false instead of
// stopping the build, which lets the refusals be asserted too.
static_assert(kHooksTake<HookRead> && kHooksTake<HookWrite> && kHooksTake<HookExists> &&
              kHooksTake<HookList> && kHooksTake<HookDelete>);
static_assert(!kHooksTake<decltype(same_shape)>, "a lambda must be converted to the hook type");
static_assert(!kHooksTake<FuncRead>, "the operation's function is not a hook");
static_assert(!kHooksTake<int> && !kHooksTake<std::string> && !kHooksTake<options::Hook>);

TEST(NoopStore, SkipsAbsentAndEmptyEntries) {
  std::vector<std::string> trace;
  auto s = NewStore();
  // Empty hooks sit on both sides of the real one: they must neither be called nor cut off the
  // entries after them. Write and List get nothing but empty hooks and must still work.
  ASSERT_FALSE(s->Init({Hooks({options::HookFor<Options>(), HookRead(), HookWrite(),
                               TracingRead("h", &trace), HookList()})}));
  std::string dst;
  EXPECT_FALSE(s->Read(Background(), "k", dst));
  EXPECT_FALSE(s->Write(Background(), "k", "v"));
  EXPECT_TRUE(s->List(Background()).ok());
  EXPECT_EQ(trace, std::vector<std::string>{"h"});
}

// The default store is shared by the whole process, so the test keeps the original and puts it
// back at the end; otherwise later tests in the same run would see another store.
TEST(DefaultStore, IsSharedAndReplaceable) {
  auto first = DefaultStore();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, DefaultStore());
  EXPECT_EQ(first->String(), "noop");

  auto mine = NewStore({Name("mine")});
  SetDefaultStore(mine);
  EXPECT_EQ(DefaultStore(), mine);
  // Null must bring back a usable store, and one different from the replacement just removed.
  SetDefaultStore(nullptr);
  EXPECT_NE(DefaultStore(), nullptr);
  EXPECT_NE(DefaultStore(), mine);
  SetDefaultStore(first);
}

}  // namespace
}  // namespace orvex::store
