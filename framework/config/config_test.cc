#include "framework/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/logger/logger_test_util.h"

namespace orvex::config {
namespace {

struct Settings {
  int Port = 0;
};

// A step that records `name` and returns `err`.
StepFunc Step(std::string name, std::vector<std::string>* trace, Error err = {}) {
  return [name, trace, err](const orvex::Context&, Config&) {
    trace->push_back(name);
    return err;
  };
}

HookLoad TracingLoad(std::string name, std::vector<std::string>* trace) {
  return [name, trace](FuncLoad next) -> FuncLoad {
    return [name, trace, next](const orvex::Context& ctx, const std::vector<LoadOption>& opts) {
      trace->push_back(name);
      return next(ctx, opts);
    };
  };
}

TEST(ConfigOptions, Defaults) {
  Options o = NewOptions();
  EXPECT_TRUE(o.Struct.IsAbsent());
  EXPECT_EQ(o.Codec, nullptr);
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_EQ(o.Tracer, tracer::DefaultTracer());
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_TRUE(o.StructTag.empty());
  EXPECT_FALSE(o.AllowFail);

  auto c = NewConfig();
  EXPECT_EQ(c->Options().StructTag, "default");
  EXPECT_EQ(NewConfig({StructTag("env")})->Options().StructTag, "env");
  EXPECT_EQ(c->String(), "default");
  EXPECT_EQ(NewConfig({Name("app")})->Name(), "app");

  LoadOptions l = NewLoadOptions();
  EXPECT_TRUE(l.Struct.IsAbsent());
  EXPECT_TRUE(l.Context.IsAbsent());
  EXPECT_FALSE(l.Override);
  EXPECT_FALSE(l.Append);
}

TEST(ConfigOptions, TargetReferencesTheCallersRecord) {
  Settings s;
  Target t = s;
  EXPECT_FALSE(t.IsAbsent());
  ASSERT_NE(t.Ref().Get<Settings>(), nullptr);
  EXPECT_EQ(t.Ref().Get<Settings>(), &s);
  EXPECT_TRUE(Target(static_cast<Settings*>(nullptr)).IsAbsent());
  EXPECT_TRUE(Target(nullptr).IsAbsent());
  EXPECT_EQ(NewOptions({Struct(&s)}).Struct.Ref().Get<Settings>(), &s);
}

TEST(DefaultConfig, HasNoTargetAndIsReplaceable) {
  auto first = DefaultConfig();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, DefaultConfig());
  EXPECT_TRUE(first->Options().Struct.IsAbsent());
  auto mine = NewConfig({Name("mine")});
  SetDefaultConfig(mine);
  EXPECT_EQ(DefaultConfig(), mine);
  SetDefaultConfig(first);
}

TEST(DefaultConfig, LoadWithoutTarget) {
  std::vector<std::string> trace;
  auto strict = NewConfig({AfterLoad(Step("after", &trace))});
  EXPECT_TRUE(strict->Load(Background()).Is(ErrInvalidStruct()));
  EXPECT_TRUE(trace.empty());

  auto lenient = NewConfig({AllowFail(true), AfterLoad(Step("after", &trace))});
  EXPECT_FALSE(lenient->Load(Background()));
  EXPECT_EQ(trace, std::vector<std::string>{"after"});
}

TEST(DefaultConfig, SkipLoadRunsNoStep) {
  std::vector<std::string> trace;
  bool asked = false;
  auto c = NewConfig({BeforeLoad(Step("before", &trace)), AfterLoad(Step("after", &trace)),
                      SkipLoad([&](const orvex::Context&, Config& cfg) {
                        asked = cfg.String() == "default";
                        return true;
                      })});
  EXPECT_FALSE(c->Load(Background()));  // no target either: skipped before it matters
  EXPECT_TRUE(asked);
  EXPECT_TRUE(trace.empty());
}

TEST(DefaultConfig, FailingBeforeLoadStopsUnlessAllowFail) {
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
  const Error boom = Error::New("boom");
  std::vector<std::string> trace;

  auto strict = NewConfig({Logger(rec), BeforeLoad(Step("b1", &trace, boom)),
                           BeforeLoad(Step("b2", &trace)), AfterLoad(Step("after", &trace))});
  EXPECT_TRUE(strict->Load(Background()).Is(boom));
  EXPECT_EQ(trace, std::vector<std::string>{"b1"});
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(rec->Records()[0].message, "default BeforeLoad err: boom");
  EXPECT_EQ(rec->Records()[0].level, logger::ErrorLevel);

  trace.clear();
  rec->Clear();
  auto lenient = NewConfig({Logger(rec), AllowFail(true), BeforeLoad(Step("b1", &trace, boom)),
                            BeforeLoad(Step("b2", &trace)), AfterLoad(Step("after", &trace))});
  EXPECT_FALSE(lenient->Load(Background()));
  EXPECT_EQ(trace, (std::vector<std::string>{"b1", "b2", "after"}));
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(rec->Records()[0].message, "default BeforeLoad err: boom");
}

TEST(DefaultConfig, AnEmptyStepEndsTheList) {
  std::vector<std::string> trace;
  auto c = NewConfig({BeforeSave(Step("s1", &trace)), BeforeSave(StepFunc()),
                      BeforeSave(Step("s2", &trace)), AfterSave(Step("after", &trace))});
  EXPECT_FALSE(c->Save(Background()));
  EXPECT_EQ(trace, (std::vector<std::string>{"s1", "after"}));
}

TEST(DefaultConfig, SaveRunsItsStepsAndWritesNothing) {
  std::vector<std::string> trace;
  const Error boom = Error::New("boom");
  auto c = NewConfig({BeforeSave(Step("before", &trace)), AfterSave(Step("after", &trace, boom))});
  EXPECT_TRUE(c->Save(Background()).Is(boom));
  EXPECT_EQ(trace, (std::vector<std::string>{"before", "after"}));

  trace.clear();
  auto skipped = NewConfig({BeforeSave(Step("before", &trace)),
                            SkipSave([](const orvex::Context&, Config&) { return true; })});
  EXPECT_FALSE(skipped->Save(Background()));
  EXPECT_TRUE(trace.empty());
}

TEST(DefaultConfig, InitRunsItsStepsAroundTheHooks) {
  std::vector<std::string> trace;
  const Error boom = Error::New("boom");
  auto c = NewConfig();
  EXPECT_TRUE(c->Init({BeforeInit(Step("before", &trace, boom)), AfterInit(Step("after", &trace)),
                       Hooks({TracingLoad("h", &trace)})})
                  .Is(boom));
  EXPECT_EQ(trace, std::vector<std::string>{"before"});
  // The failed Init stopped before applying the hooks.
  trace.clear();
  c->Load(Background());
  EXPECT_TRUE(trace.empty());
}

TEST(DefaultConfig, InitAppliesLoadHooksInListOrder) {
  std::vector<std::string> trace;
  bool saved = false;
  HookSave save_hook = [&saved](FuncSave next) -> FuncSave {
    return [&saved, next](const orvex::Context& ctx, const std::vector<SaveOption>& opts) {
      saved = true;
      return next(ctx, opts);
    };
  };
  auto c = NewConfig({AllowFail(true), Hooks({TracingLoad("h1", &trace), save_hook, 7,
                                              options::Hook(), TracingLoad("h2", &trace)})});
  // Hooks given to NewConfig wait for Init.
  EXPECT_FALSE(c->Load(Background()));
  EXPECT_TRUE(trace.empty());

  ASSERT_FALSE(c->Init({Context(Background())}));
  ASSERT_FALSE(c->Init());  // a second Init does not wrap twice
  EXPECT_FALSE(c->Load(Background()));
  EXPECT_EQ(trace, (std::vector<std::string>{"h2", "h1"}));
  EXPECT_FALSE(saved);
  EXPECT_FALSE(c->Save(Background()));
  EXPECT_TRUE(saved);
}

TEST(DefaultConfig, ContextOptionReachesTheInitSteps) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool seen_done = false;
  auto c = NewConfig({BeforeInit([&](const orvex::Context& step_ctx, Config&) {
    seen_done = step_ctx.IsDone();
    return Error();
  })});
  ASSERT_FALSE(c->Init({Context(ctx)}));
  EXPECT_TRUE(seen_done);
  EXPECT_TRUE(c->Options().Context.IsDone());
}

TEST(DefaultConfig, LoadOptionTargetReplacesTheConfiguredOne) {
  // Without a field description of the type the fill fails; the error names the type that the
  // load options gave, not the configured one.
  Settings configured, given;
  auto c = NewConfig({Struct(configured)});
  Error err = c->Load(Background(), {LoadStruct(&given)});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Settings"), std::string::npos) << err.Text();
  EXPECT_FALSE(err.Is(ErrInvalidStruct()));

  std::vector<std::string> trace;
  auto lenient = NewConfig({Struct(configured), AllowFail(true), AfterLoad(Step("after", &trace))});
  EXPECT_FALSE(lenient->Load(Background()));
  EXPECT_EQ(trace, std::vector<std::string>{"after"});
  EXPECT_EQ(configured.Port, 0);
}

TEST(DefaultConfig, WatchIsNotImplemented) {
  auto w = NewConfig()->Watch(Background());
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(ErrWatcherNotImplemented()));
  EXPECT_EQ(w.error().Text(), "watcher not implemented");
}

}  // namespace
}  // namespace orvex::config
