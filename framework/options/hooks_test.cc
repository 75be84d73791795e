#include "framework/options/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/error.h"

namespace orvex::options {
namespace {

// Two small components in the way the framework's components declare and apply hooks.
using Trace = std::vector<std::string>;

using FuncPublish = std::function<Error(Trace&, const std::string& topic)>;
using HookPublish = std::function<FuncPublish(FuncPublish)>;

using FuncRead = std::function<Error(Trace&, int key)>;
using HookRead = std::function<FuncRead(FuncRead)>;
using FuncWrite = std::function<Error(Trace&, int key, int value)>;
using HookWrite = std::function<FuncWrite(FuncWrite)>;

// A hook type of its own with the shape of HookPublish (a small struct type, as components
// whose operations share a signature use); it carries a name the walks below read back.
struct NamedHook : HookPublish {
  std::string name;
};
HookPublish TagPublish(std::string tag, int* built = nullptr);
NamedHook Named(std::string name) { return NamedHook{TagPublish(name), name}; }

// Derives from a hook type but is not declared: not a hook.
struct UndeclaredHook : HookPublish {};

struct MiniBrokerOptions {
  options::Hooks Hooks;
};
struct MiniStoreOptions;

}  // namespace

template <>
struct HookTraits<HookPublish> : HookOfComponent<MiniBrokerOptions> {};
template <>
struct HookTraits<NamedHook> : HookOfComponent<MiniBrokerOptions> {};
template <>
struct HookTraits<HookRead> : HookOfComponent<MiniStoreOptions> {};
template <>
struct HookTraits<HookWrite> : HookOfComponent<MiniStoreOptions> {};
// Declared by mistake for the operation's function rather than its hook: it does not take and
// return its own result type, so it is not a hook type either.
template <>
struct HookTraits<FuncRead> : HookOfComponent<MiniStoreOptions> {};

namespace {

// The broker's option function, as each component has one.
using MiniBrokerOption = std::function<void(MiniBrokerOptions&)>;
MiniBrokerOption BrokerHooks(std::vector<HookFor<MiniBrokerOptions>> hooks) {
  return [hooks = std::move(hooks)](MiniBrokerOptions& o) {
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}

class MiniBroker {
 public:
  void Init(const Hooks& hooks) {
    funcPublish_ = ApplyHooks<HookPublish>(hooks, [this](Trace& t, const std::string& topic) {
      return fnPublish(t, topic);
    });
  }
  Error Publish(Trace& t, const std::string& topic) { return funcPublish_(t, topic); }

 private:
  Error fnPublish(Trace& t, const std::string& topic) {
    t.push_back("publish " + topic);
    return {};
  }
  FuncPublish funcPublish_;
};

class MiniStore {
 public:
  void Init(const Hooks& hooks) {
    funcRead_ = ApplyHooks<HookRead>(hooks, [](Trace& t, int k) {
      t.push_back("read " + std::to_string(k));
      return Error();
    });
    funcWrite_ = ApplyHooks<HookWrite>(hooks, [](Trace& t, int k, int v) {
      t.push_back("write " + std::to_string(k) + "=" + std::to_string(v));
      return Error();
    });
  }
  Error Read(Trace& t, int k) { return funcRead_(t, k); }
  Error Write(Trace& t, int k, int v) { return funcWrite_(t, k, v); }

 private:
  FuncRead funcRead_;
  FuncWrite funcWrite_;
};

HookPublish TagPublish(std::string tag, int* built) {
  return [tag, built](FuncPublish next) -> FuncPublish {
    if (built) ++*built;
    return [tag, next](Trace& t, const std::string& topic) {
      t.push_back(tag + " before");
      Error e = next(t, topic);
      t.push_back(tag + " after");
      return e;
    };
  };
}

HookRead TagRead(std::string tag) {
  return [tag](FuncRead next) -> FuncRead {
    return [tag, next](Trace& t, int k) {
      t.push_back(tag);
      return next(t, k);
    };
  };
}

std::vector<std::string> Walk(const Hooks& hooks, bool backwards) {
  std::vector<std::string> seen;
  auto note = [&](const Hook& h) {
    const NamedHook* n = std::any_cast<NamedHook>(&h);
    seen.push_back(n ? n->name : "?");
  };
  if (backwards) {
    hooks.EachPrev(note);
  } else {
    hooks.EachNext(note);
  }
  return seen;
}

// What a list and a component's option function take, decided at compile time.
template <typename H>
constexpr bool kListTakes = requires(Hooks& hooks, H h) { hooks.Append(h); };
template <typename H>
constexpr bool kBrokerTakes = std::convertible_to<H, HookFor<MiniBrokerOptions>>;

auto closure = [](FuncPublish f) { return f; };
using Closure = decltype(closure);
using PlainFunction = FuncPublish (*)(FuncPublish);

static_assert(kListTakes<HookPublish> && kListTakes<HookRead> && kListTakes<NamedHook>);
static_assert(kListTakes<const HookPublish&> && kListTakes<HookFor<MiniBrokerOptions>>);
static_assert(!kListTakes<Closure>, "a lambda must be converted to the hook type");
static_assert(!kListTakes<PlainFunction>, "a plain function of the same shape is not a hook");
static_assert(!kListTakes<int> && !kListTakes<std::string> && !kListTakes<FuncPublish>);
static_assert(!kListTakes<UndeclaredHook>, "a hook type is declared, not inferred");
static_assert(!kListTakes<FuncRead>, "a declared type must take and return its result type");
static_assert(!kListTakes<Hooks>, "lists are not nested");
static_assert(!kListTakes<Hook>, "an untyped entry is not taken");
static_assert(!std::is_constructible_v<Hooks, Closure> && !std::is_constructible_v<Hooks, int>);
template <typename H>
constexpr bool kReplaceTakes = requires(Hooks& hooks, H h) { hooks.Replace(h); };
static_assert(kReplaceTakes<HookPublish> && !kReplaceTakes<Closure> && !kReplaceTakes<int>);

static_assert(kBrokerTakes<HookPublish> && kBrokerTakes<NamedHook>);
static_assert(!kBrokerTakes<HookRead> && !kBrokerTakes<HookFor<MiniStoreOptions>>,
              "another component's hook is refused by this component's option");
static_assert(!kBrokerTakes<Closure> && !kBrokerTakes<PlainFunction> && !kBrokerTakes<int>);
static_assert(HookOf<HookRead, MiniStoreOptions> && !HookOf<HookRead, MiniBrokerOptions>);

TEST(OptionsHooks, EachComponentAppliesOnlyItsOwnHookTypes) {
  Hooks hooks;
  hooks.Append(TagPublish("bh"), TagRead("sh"));

  MiniBroker broker;
  broker.Init(hooks);
  MiniStore store;
  store.Init(hooks);

  Trace t;
  ASSERT_FALSE(broker.Publish(t, "x"));
  EXPECT_EQ(t, (Trace{"bh before", "publish x", "bh after"}));
  t.clear();
  ASSERT_FALSE(store.Read(t, 1));
  ASSERT_FALSE(store.Write(t, 2, 3));
  EXPECT_EQ(t, (Trace{"sh", "read 1", "write 2=3"}));
}

TEST(OptionsHooks, LastListedRunsOutermost) {
  Hooks hooks;
  hooks.Append(TagPublish("h1"));
  hooks.Append(TagRead("unrelated"), TagPublish("h2"));
  MiniBroker broker;
  broker.Init(hooks);
  Trace t;
  ASSERT_FALSE(broker.Publish(t, "x"));
  EXPECT_EQ(t, (Trace{"h2 before", "h1 before", "publish x", "h1 after", "h2 after"}));
}

TEST(OptionsHooks, InitTwiceGivesTheSameFunctionAndHooksRunOncePerInit) {
  int built = 0;
  Hooks hooks;
  hooks.Append(TagPublish("h", &built));
  MiniBroker broker;
  broker.Init(hooks);
  broker.Init(hooks);
  EXPECT_EQ(built, 2);
  Trace t;
  ASSERT_FALSE(broker.Publish(t, "a"));
  ASSERT_FALSE(broker.Publish(t, "b"));
  EXPECT_EQ(built, 2);
  EXPECT_EQ(t, (Trace{"h before", "publish a", "h after", "h before", "publish b", "h after"}));
}

// Absent entries, empty hook functions and hooks of the same shape but another type are kept
// in the list and skipped when the hooks are applied.
TEST(OptionsHooks, AbsentEmptyAndOtherTypedEntriesAreSkipped) {
  MiniBrokerOptions o;
  BrokerHooks({HookFor<MiniBrokerOptions>(),  // absent
               HookPublish(),                 // an empty hook function
               Named("same shape, other type"),
               HookPublish(closure),          // a lambda converted to the hook type is one
               TagPublish("real")})(o);
  EXPECT_EQ(o.Hooks.size(), 5U);
  MiniBroker broker;
  broker.Init(o.Hooks);
  Trace t;
  ASSERT_FALSE(broker.Publish(t, "x"));
  EXPECT_EQ(t, (Trace{"real before", "publish x", "real after"}));
}

// Entries keep the order given, across calls, and are stored under their own hook type, never
// nested inside the component's entry type.
TEST(OptionsHooks, OptionAppendsInOrderUnderTheHooksOwnTypes) {
  MiniBrokerOptions o;
  BrokerHooks({Named("a")})(o);
  const HookFor<MiniBrokerOptions> b = Named("b");
  BrokerHooks({b, Named("c")})(o);
  o.Hooks.Append(Named("d"), HookFor<MiniBrokerOptions>(Named("e")));
  EXPECT_EQ(Walk(o.Hooks, false), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  std::vector<std::string> ranged;
  for (const Hook& h : o.Hooks) {
    ASSERT_NE(std::any_cast<NamedHook>(&h), nullptr);
    ranged.push_back(std::any_cast<NamedHook>(h).name);
  }
  EXPECT_EQ(ranged, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(std::any_cast<NamedHook>(&b.hook())->name, "b");  // the entry was copied, not moved
}

TEST(OptionsHooks, ConstructorAndReplaceTakeExactlyTheGivenHooks) {
  Hooks hooks(Named("old1"), Named("old2"));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"old1", "old2"}));
  hooks.Replace(Named("x"), HookFor<MiniBrokerOptions>(Named("y")));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"x", "y"}));
  hooks.Replace();
  EXPECT_TRUE(hooks.empty());
  EXPECT_TRUE(Walk(hooks, false).empty());
}

TEST(OptionsHooks, EachPrevWalksBackwards) {
  Hooks hooks;
  EXPECT_TRUE(Walk(hooks, true).empty());
  hooks.Append(Named("1"), Named("2"), Named("3"));
  EXPECT_EQ(Walk(hooks, true), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(OptionsHooks, NoHooksLeavesTheBaseBehaviour) {
  MiniStore store;
  store.Init(Hooks());
  Trace t;
  ASSERT_FALSE(store.Read(t, 7));
  EXPECT_EQ(t, Trace{"read 7"});
}

}  // namespace
}  // namespace orvex::options
