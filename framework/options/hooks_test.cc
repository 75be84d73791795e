#include "framework/options/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/error.h"

namespace orvex::options {
namespace {

// Two small components in the way the framework's components apply hooks.
using Trace = std::vector<std::string>;

using FuncPublish = std::function<Error(Trace&, const std::string& topic)>;
using HookPublish = std::function<FuncPublish(FuncPublish)>;

using FuncRead = std::function<Error(Trace&, int key)>;
using HookRead = std::function<FuncRead(FuncRead)>;
using FuncWrite = std::function<Error(Trace&, int key, int value)>;
using HookWrite = std::function<FuncWrite(FuncWrite)>;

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

HookPublish TagPublish(std::string tag, int* built = nullptr) {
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
    const std::string* s = std::any_cast<std::string>(&h);
    seen.push_back(s ? *s : "?");
  };
  if (backwards) {
    hooks.EachPrev(note);
  } else {
    hooks.EachNext(note);
  }
  return seen;
}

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
  broker.Publish(t, "x");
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
  broker.Publish(t, "a");
  broker.Publish(t, "b");
  EXPECT_EQ(built, 2);
  EXPECT_EQ(t, (Trace{"h before", "publish a", "h after", "h before", "publish b", "h after"}));
}

TEST(OptionsHooks, AbsentAndForeignEntriesAreSkipped) {
  FuncPublish (*same_shape)(FuncPublish) = [](FuncPublish f) { return f; };
  Hooks hooks;
  hooks.Append(Hook(),                 // absent
               HookPublish(),          // an empty hook function
               same_shape,             // same shape, other type
               [](FuncPublish f) { return f; },  // a lambda is not a HookPublish either
               std::string("text"), 42, TagPublish("real"));
  EXPECT_EQ(hooks.size(), 7U);
  MiniBroker broker;
  broker.Init(hooks);
  Trace t;
  broker.Publish(t, "x");
  EXPECT_EQ(t, (Trace{"real before", "publish x", "real after"}));
}

TEST(OptionsHooks, AppendKeepsOrderAndDoesNotNestAnyValues) {
  Hooks hooks;
  hooks.Append(std::string("a"));
  Hook b = std::string("b");
  hooks.Append(b, std::string("c"));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> ranged;
  for (const Hook& h : hooks) ranged.push_back(std::any_cast<std::string>(h));
  EXPECT_EQ(ranged, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(OptionsHooks, ReplaceTakesExactlyTheGivenHooks) {
  Hooks hooks(std::vector<Hook>{std::string("old1"), std::string("old2")});
  hooks.Replace(std::string("x"), std::string("y"));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"x", "y"}));
  hooks.Replace();
  EXPECT_TRUE(hooks.empty());
  EXPECT_TRUE(Walk(hooks, false).empty());
}

TEST(OptionsHooks, EachPrevWalksBackwards) {
  Hooks hooks;
  EXPECT_TRUE(Walk(hooks, true).empty());
  hooks.Append(std::string("1"), std::string("2"), std::string("3"));
  EXPECT_EQ(Walk(hooks, true), (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(Walk(hooks, false), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(OptionsHooks, NoHooksLeavesTheBaseBehaviour) {
  MiniStore store;
  store.Init(Hooks());
  Trace t;
  store.Read(t, 7);
  EXPECT_EQ(t, Trace{"read 7"});
}

}  // namespace
}  // namespace orvex::options
