/*
 * Tests the default configuration through its public interface: options, targets, steps, hooks and
 * the filling of records from tags. The records at the top are the inputs; their Reflection
 * descriptions carry the tags, under several keys so that StructTag can select another set of
 * defaults. Step and TracingLoad append names to a vector owned by the test, and comparing that
 * vector shows what ran and in which order. Tests of failures also check that the target keeps its
 * old values.
 */
#include "framework/config/config.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/logger/logger_test_util.h"

namespace orvex::config {
namespace {

// Has no Reflection on purpose: a load into it must fail because the type describes no fields.
struct Settings {
  int Port = 0;
};

// Nested in App both by value and by shared_ptr. Only Host has an "alt" tag, so loading with that
// key must leave Port at 0.
struct Inner {
  int Port = 0;
  std::string Host;
  struct Reflection;
};
struct Inner::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Port", &Inner::Port, R"(default:"8081")"),
                      reflect::Entry("Host", &Inner::Host, R"(default:"localhost" alt:"alt")"));
};

// Has fields of many kinds so that one load covers the conversions. Three tag keys serve different
// tests: "default" for normal loads, "alt" for another key, and "range" for a value that does not
// fit.
struct App {
  int Port = 0;
  std::string Name;
  std::vector<std::string> Tags;
  std::map<std::string, int> Limits;
  std::string ID;
  std::string UUID;
  // An int8_t holds at most 127, so the default 12 fits and the "range" value 300 does not.
  int8_t Small = 0;
  std::chrono::milliseconds Timeout{0};
  Inner Sub;
  std::shared_ptr<Inner> Ref;
  Inner* Raw = nullptr;
  int NoTag = 0;
  // Has the default "5" in its tag, yet must stay 0 because the loader treats the field as
  // unexported.
  int hidden = 0;
  struct Reflection;
};
struct App::Reflection {
  static constexpr auto kFields = reflect::Fields(
      reflect::Entry("Port", &App::Port, R"(default:"8080" alt:"7070")"),
      reflect::Entry("Name", &App::Name, R"(default:"app")"),
      reflect::Entry("Tags", &App::Tags, R"(default:"a,b;c")"),
      reflect::Entry("Limits", &App::Limits, R"(default:"x=1,y=2")"),
      reflect::Entry("ID", &App::ID, R"(default:"voduz:generate id")"),
      reflect::Entry("UUID", &App::UUID, R"(default:"voduz:generate uuid")"),
      reflect::Entry("Small", &App::Small, R"(default:"12" range:"300")"),
      reflect::Entry("Timeout", &App::Timeout, R"(default:"1.5s")"),
      reflect::Entry("Sub", &App::Sub), reflect::Entry("Ref", &App::Ref),
      reflect::Entry("Raw", &App::Raw), reflect::Entry("NoTag", &App::NoTag),
      reflect::Entry("hidden", &App::hidden, R"(default:"5")"));
};

// A record that refers to its own type: filling must end.
struct Node {
  // The tagged value shows that the outer record is still filled although its two pointers to the
  // same type stay nil.
  int Value = 0;
  std::shared_ptr<Node> Next;
  std::unique_ptr<Node> Owned;
  struct Reflection;
};
struct Node::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Value", &Node::Value, R"(default:"1")"),
                      reflect::Entry("Next", &Node::Next), reflect::Entry("Owned", &Node::Owned));
};

// Records whose defaults cannot be applied, one fault each.
struct WithArray {
  // The default "1,2" would match the two elements in number, so the error comes from the array
  // kind and not from the count.
  std::array<int, 2> Pair{};
  struct Reflection;
};
struct WithArray::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Pair", &WithArray::Pair, R"(default:"1,2")"));
};
// Splitting "a=1,b" gives "a=1" and "b"; the second piece has no value and makes the whole default
// an error.
struct WithBadPair {
  std::map<std::string, std::string> M;
  struct Reflection;
};
struct WithBadPair::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("M", &WithBadPair::M, R"(default:"a=1,b")"));
};
// The value after json: is not quoted, so the tag is malformed before the default key is reached.
// The loader must report this instead of treating the field as untagged.
struct WithBadTag {
  int Port = 0;
  struct Reflection;
};
struct WithBadTag::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Port", &WithBadTag::Port, R"(json:port default:"80")"));
};
// Port has a valid default and comes before On, whose "yes" is not an accepted bool word. A Port
// of 0 after the load therefore proves that nothing was written before the fault.
struct WithBadDefault {
  int Port = 0;
  bool On = false;
  struct Reflection;
};
struct WithBadDefault::Reflection {
  static constexpr auto kFields =
      reflect::Fields(reflect::Entry("Port", &WithBadDefault::Port, R"(default:"80")"),
                      reflect::Entry("On", &WithBadDefault::On, R"(default:"yes")"));
};

// A step that records `name` and returns `err`.
StepFunc Step(std::string name, std::vector<std::string>* trace, Error err = {}) {
  return [name, trace, err](const orvex::Context&, Config&) {
    trace->push_back(name);
    return err;
  };
}

// The outer lambda is the hook, called when Init builds the slot; the inner one runs on each Load.
// It records its name before calling `next`, so the trace lists the outermost hook first.
HookLoad TracingLoad(std::string name, std::vector<std::string>* trace) {
  return [name, trace](FuncLoad next) -> FuncLoad {
    return [name, trace, next](const orvex::Context& ctx, const std::vector<LoadOption>& opts) {
      trace->push_back(name);
      return next(ctx, opts);
    };
  };
}

// NewOptions leaves the tag key empty, and only the configuration's constructor turns it into
// "default"; both stages are checked.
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

// Compares addresses, since a Target that held a copy would fill a record the caller never sees.
TEST(ConfigOptions, TargetReferencesTheCallersRecord) {
  Settings s;
  Target t = s;
  EXPECT_FALSE(t.IsAbsent());
  ASSERT_NE(t.Ref().Get<Settings>(), nullptr);
  EXPECT_EQ(t.Ref().Get<Settings>(), &s);
  // A typed null pointer and a plain nullptr take different constructors, and both must give an
  // absent target.
  EXPECT_TRUE(Target(static_cast<Settings*>(nullptr)).IsAbsent());
  EXPECT_TRUE(Target(nullptr).IsAbsent());
  EXPECT_EQ(NewOptions({Struct(&s)}).Struct.Ref().Get<Settings>(), &s);
}

// Changes process-wide state, so it keeps the first configuration and puts it back at the end for
// the tests that follow.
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

// The same missing target gives two outcomes: the strict load returns before its AfterLoad step,
// while the lenient one runs the step and succeeds.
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
                        // Records that the predicate received the configuration itself, not just
                        // that it was called.
                        asked = cfg.String() == "default";
                        return true;
                      })});
  EXPECT_FALSE(c->Load(Background()));  // no target either: skipped before it matters
  EXPECT_TRUE(asked);
  EXPECT_TRUE(trace.empty());
}

// In the strict run b1 fails, so neither b2 nor the after step runs. With AllowFail all three run
// in order.
TEST(DefaultConfig, FailingBeforeLoadStopsUnlessAllowFail) {
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
  const Error boom = Error::New("boom");
  std::vector<std::string> trace;

  auto strict = NewConfig({Logger(rec), BeforeLoad(Step("b1", &trace, boom)),
                           BeforeLoad(Step("b2", &trace)), AfterLoad(Step("after", &trace))});
  EXPECT_TRUE(strict->Load(Background()).Is(boom));
  EXPECT_EQ(trace, std::vector<std::string>{"b1"});
  // The strict run logs the failure as well as returning it, because the log call comes before the
  // AllowFail check.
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
  // The empty function ends the BeforeSave list before s2 without being an error. AfterSave is a
  // separate list and still runs.
  auto c = NewConfig({BeforeSave(Step("s1", &trace)), BeforeSave(StepFunc()),
                      BeforeSave(Step("s2", &trace)), AfterSave(Step("after", &trace))});
  EXPECT_FALSE(c->Save(Background()));
  EXPECT_EQ(trace, (std::vector<std::string>{"s1", "after"}));
}

TEST(DefaultConfig, SaveRunsItsStepsAndWritesNothing) {
  std::vector<std::string> trace;
  const Error boom = Error::New("boom");
  // The error sits in the last step, so the trace shows both lists ran before Save returned it.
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
  // The steps and the hook are passed to Init itself, which works because Init applies its options
  // before it runs BeforeInit.
  EXPECT_TRUE(c->Init({BeforeInit(Step("before", &trace, boom)), AfterInit(Step("after", &trace)),
                       Hooks({TracingLoad("h", &trace)})})
                  .Is(boom));
  EXPECT_EQ(trace, std::vector<std::string>{"before"});
  // The failed Init stopped before applying the hooks.
  trace.clear();
  (void)c->Load(Background());  // it fails without a target; the point is that no hook ran
  EXPECT_TRUE(trace.empty());
}

// The Hooks option takes the configuration's hook types only: anything else does not compile.
template <typename H>
constexpr bool kHooksTake = requires(H h) { Hooks({h}); };
// Has the shape of a load hook and would convert to HookLoad, but the Hooks option must go by the
// entry's own type and refuse it.
auto same_shape = [](FuncLoad f) { return f; };
static_assert(kHooksTake<HookLoad> && kHooksTake<HookSave>);
static_assert(!kHooksTake<decltype(same_shape)>, "a lambda must be converted to the hook type");
static_assert(!kHooksTake<FuncLoad> && !kHooksTake<int> && !kHooksTake<options::Hook>);

// The list mixes two load hooks, a save hook and two empty entries; the empty ones must be skipped
// and the save hook must not touch Load.
TEST(DefaultConfig, InitAppliesLoadHooksInListOrder) {
  std::vector<std::string> trace;
  bool saved = false;
  HookSave save_hook = [&saved](FuncSave next) -> FuncSave {
    return [&saved, next](const orvex::Context& ctx, const std::vector<SaveOption>& opts) {
      saved = true;
      return next(ctx, opts);
    };
  };
  // AllowFail is needed because there is no target: without it each Load would return
  // ErrInvalidStruct.
  auto c = NewConfig({AllowFail(true), Hooks({TracingLoad("h1", &trace), save_hook, HookLoad(),
                                              options::HookFor<Options>(), TracingLoad("h2", &trace)})});
  // Hooks given to NewConfig wait for Init.
  EXPECT_FALSE(c->Load(Background()));
  EXPECT_TRUE(trace.empty());

  ASSERT_FALSE(c->Init({Context(Background())}));
  ASSERT_FALSE(c->Init());  // a second Init does not wrap twice
  EXPECT_FALSE(c->Load(Background()));
  // The last hook in the list is outermost, so h2 records first. Two entries instead of four show
  // that the second Init rebuilt the slot from the base.
  EXPECT_EQ(trace, (std::vector<std::string>{"h2", "h1"}));
  EXPECT_FALSE(saved);
  EXPECT_FALSE(c->Save(Background()));
  EXPECT_TRUE(saved);
}

TEST(DefaultConfig, ContextOptionReachesTheInitSteps) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling first makes the context recognisable: the background context that NewOptions sets
  // is not done.
  cancel();
  bool seen_done = false;
  auto c = NewConfig({BeforeInit([&](const orvex::Context& step_ctx, Config&) {
    seen_done = step_ctx.IsDone();
    return Error();
  })});
  // The step was given to NewConfig and the context to Init, so the step sees it only if Init
  // applies options before running steps.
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
  // Here the fill itself fails, since Settings has no description. AllowFail hides that error, and
  // the after step still runs.
  auto lenient = NewConfig({Struct(configured), AllowFail(true), AfterLoad(Step("after", &trace))});
  EXPECT_FALSE(lenient->Load(Background()));
  EXPECT_EQ(trace, std::vector<std::string>{"after"});
  EXPECT_EQ(configured.Port, 0);
}

// Some fields are set before the load and others left empty, so one load shows both that defaults
// arrive and that existing values survive.
TEST(DefaultConfigLoad, DefaultsFillOnlyEmptyFields) {
  App a;
  a.Port = 9090;
  a.Sub.Host = "set";
  a.NoTag = 3;
  auto c = NewConfig({Struct(a)});
  ASSERT_FALSE(c->Load(Background()));
  EXPECT_EQ(a.Port, 9090);
  EXPECT_EQ(a.Name, "app");
  EXPECT_EQ(a.Small, 12);
  // The field counts milliseconds, so "1.5s" must become 1500.
  EXPECT_EQ(a.Timeout, std::chrono::milliseconds(1500));
  // Sub merges field by field: the empty Port takes 8081 while the Host set above stays.
  EXPECT_EQ(a.Sub.Port, 8081);
  EXPECT_EQ(a.Sub.Host, "set");
  // Ref started nil, so the load had to create an Inner and fill it from the tags of that type.
  ASSERT_NE(a.Ref, nullptr);
  EXPECT_EQ(a.Ref->Port, 8081);
  EXPECT_EQ(a.Ref->Host, "localhost");
  EXPECT_EQ(a.Raw, nullptr);  // a raw pointer cannot own a record made by the loader
  EXPECT_EQ(a.NoTag, 3);
  EXPECT_EQ(a.hidden, 0);  // unexported: skipped

  // A record with nothing set takes the values that were kept out above, which shows that those
  // defaults do exist.
  App unset;
  ASSERT_FALSE(NewConfig({Struct(unset)})->Load(Background()));
  EXPECT_EQ(unset.Port, 8080);
  EXPECT_EQ(unset.Sub.Host, "localhost");
}

// "a,b;c" mixes both separators and must give three elements; "x=1,y=2" must give two entries with
// integer values.
TEST(DefaultConfigLoad, ListsAndMaps) {
  App a;
  ASSERT_FALSE(NewConfig({Struct(a)})->Load(Background()));
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a.Limits, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
}

TEST(DefaultConfigLoad, OverrideAndAppend) {
  struct Row {
    std::string name;
    bool override, append;
    int port;
    std::vector<std::string> tags;
    std::map<std::string, int> limits;
  };
  const std::vector<std::string> abc{"a", "b", "c"};
  // Append affects only the list: without Override the map keeps z=9. Override replaces the map as
  // a whole, so z disappears instead of joining x and y. With both set, Port is replaced while
  // Tags keeps "mine" and gains the defaults.
  const Row rows[] = {
      {"neither", false, false, 9090, {"mine"}, {{"z", 9}}},
      {"override", true, false, 8080, abc, {{"x", 1}, {"y", 2}}},
      {"append", false, true, 9090, {"mine", "a", "b", "c"}, {{"z", 9}}},
      {"both", true, true, 8080, {"mine", "a", "b", "c"}, {{"x", 1}, {"y", 2}}},
  };
  for (const Row& r : rows) {
    // A new record for each row keeps one row's appended or replaced values out of the next.
    App a;
    a.Port = 9090;
    a.Tags = {"mine"};
    a.Limits = {{"z", 9}};
    a.NoTag = 3;
    auto c = NewConfig({Struct(a)});
    ASSERT_FALSE(c->Load(Background(), {LoadOverride(r.override), LoadAppend(r.append)}))
        << r.name;
    EXPECT_EQ(a.Port, r.port) << r.name;
    EXPECT_EQ(a.Tags, r.tags) << r.name;
    EXPECT_EQ(a.Limits, r.limits) << r.name;
    EXPECT_EQ(a.NoTag, 3) << r.name;  // no default: even overriding keeps the value
  }
}

// Ids are generated during filling, so each load makes new ones; whether they reach the record
// depends on the merge.
TEST(DefaultConfigLoad, GeneratedIdsDifferPerLoad) {
  App first, second;
  auto c = NewConfig({Struct(first)});
  ASSERT_FALSE(c->Load(Background()));
  ASSERT_FALSE(c->Load(Background(), {LoadStruct(second)}));
  EXPECT_EQ(first.ID.size(), 16u);
  EXPECT_EQ(first.UUID.size(), 36u);
  EXPECT_NE(first.ID, second.ID);
  EXPECT_NE(first.UUID, second.UUID);
  // A second load into the same record keeps the ids it has; overriding makes new ones.
  const std::string id = first.ID, uuid = first.UUID;
  // Fresh ids are generated here too, but the record's id is no longer empty, so the merge leaves
  // it alone.
  ASSERT_FALSE(c->Load(Background()));
  EXPECT_EQ(first.ID, id);
  ASSERT_FALSE(c->Load(Background(), {LoadOverride(true)}));
  EXPECT_NE(first.UUID, uuid);
}

// Only Port and Host have an "alt" tag. Name and Sub.Port must stay empty, which shows that the
// loader does not fall back to "default".
TEST(DefaultConfigLoad, OtherTagKey) {
  App a;
  ASSERT_FALSE(NewConfig({Struct(a), StructTag("alt")})->Load(Background()));
  EXPECT_EQ(a.Port, 7070);
  EXPECT_EQ(a.Sub.Host, "alt");
  EXPECT_EQ(a.Sub.Port, 0);
  EXPECT_TRUE(a.Name.empty());
}

TEST(DefaultConfigLoad, RangeErrorLeavesTheTargetAlone) {
  App a;
  // Only Small has a "range" tag; the preset 1 lets the checks after the second load show that
  // other fields are untouched as well.
  a.Port = 1;
  Error err = NewConfig({Struct(a), StructTag("range")})->Load(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrRange()));
  // The text names the field path, the input and the type, and the error still matches its cause
  // through Is.
  EXPECT_EQ(err.Text(), R"(config: field Small: parsing "300" as int8: value out of range)");
  EXPECT_EQ(a.Small, 0);

  // With AllowFail the load succeeds and still fills nothing.
  std::vector<std::string> trace;
  EXPECT_FALSE(NewConfig({Struct(a), StructTag("range"), AllowFail(true),
                          AfterLoad(Step("after", &trace))})
                   ->Load(Background()));
  EXPECT_EQ(trace, std::vector<std::string>{"after"});
  EXPECT_EQ(a.Small, 0);
  EXPECT_EQ(a.Port, 1);
}

TEST(DefaultConfigLoad, BadInputGivesAClearError) {
  WithArray arr;
  WithBadPair pair;
  WithBadTag tag;
  WithBadDefault bad;
  Settings undescribed;
  // Each Target refers to a local record, so `bad` can be inspected after the loop.
  const std::pair<Target, std::string> rows[] = {
      {arr, "config: field Pair: a fixed-length array ([2]int32) cannot take a default"},
      {pair, R"(config: field M: map entry "b" of map[string]string is not a key=value pair)"},
      {tag, R"(config: field Port: malformed tag `json:port default:"80"`)"},
      {bad, R"(config: field On: parsing "yes" as bool: invalid syntax)"},
      {undescribed, "describes no fields to fill"},
  };
  for (const auto& [target, want] : rows) {
    Error err = NewConfig({Struct(target)})->Load(Background());
    ASSERT_TRUE(err) << want;
    // Searches for a part of the text, because the last row leaves out the type name that its
    // message begins with.
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
  EXPECT_EQ(bad.Port, 0);  // a failed fill writes nothing, not even the fields before the fault
}

// Creating a record for Next would need another for its own Next, without end. The load must stop
// at the first repeat of the type and leave both pointers nil.
TEST(DefaultConfigLoad, RecursiveRecordsEnd) {
  Node n;
  ASSERT_FALSE(NewConfig({Struct(n)})->Load(Background()));
  EXPECT_EQ(n.Value, 1);
  EXPECT_EQ(n.Next, nullptr);
  EXPECT_EQ(n.Owned, nullptr);
}

TEST(DefaultConfigLoad, PointerTargets) {
  auto shared = std::make_shared<App>();
  // The target here is the shared_ptr itself; the load follows it and fills the App it owns.
  ASSERT_FALSE(NewConfig({Struct(shared)})->Load(Background()));
  EXPECT_EQ(shared->Port, 8080);

  std::shared_ptr<App> nil;
  // A nil pointer leaves no record to fill, and the load does not create one for the caller.
  EXPECT_TRUE(NewConfig({Struct(nil)})->Load(Background()).Is(ErrInvalidStruct()));
  int not_a_record = 0;
  EXPECT_TRUE(NewConfig({Struct(not_a_record)})->Load(Background()).Is(ErrInvalidStruct()));

  App a;
  // A raw pointer to the record takes another Target constructor and refers to the App directly,
  // not to a pointer.
  ASSERT_FALSE(NewConfig({Struct(&a)})->Load(Background()));
  EXPECT_EQ(a.Port, 8080);
}

// Both records have a description, so the zero in `configured` shows that it was not the target,
// not that its type could not be filled.
TEST(DefaultConfigLoad, LoadOptionTargetIsFilledInstead) {
  App configured, given;
  ASSERT_FALSE(NewConfig({Struct(configured)})->Load(Background(), {LoadStruct(given)}));
  EXPECT_EQ(given.Port, 8080);
  EXPECT_EQ(configured.Port, 0);
}

TEST(DefaultConfigLoad, AllowFailLogsAFailingBeforeLoadAndFills) {
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
  App a;
  auto c = NewConfig({Struct(a), Logger(rec), AllowFail(true),
                      BeforeLoad([](const orvex::Context&, Config&) { return Error::New("boom"); })});
  ASSERT_FALSE(c->Load(Background()));
  // One record means that only the failed step was logged; the load then went on and filled Port.
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(rec->Records()[0].message, "default BeforeLoad err: boom");
  EXPECT_EQ(a.Port, 8080);
}

// The target is valid and would be filled, so a Port of 0 can come only from the skip.
TEST(DefaultConfigLoad, SkipLoadFillsNothing) {
  App a;
  auto c = NewConfig({Struct(a), SkipLoad([](const orvex::Context&, Config&) { return true; })});
  ASSERT_FALSE(c->Load(Background()));
  EXPECT_EQ(a.Port, 0);
}

// Checks the identity of the error as well as its text, since callers may test for either.
TEST(DefaultConfig, WatchIsNotImplemented) {
  auto w = NewConfig()->Watch(Background());
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(ErrWatcherNotImplemented()));
  EXPECT_EQ(w.error().Text(), "watcher not implemented");
}

}  // namespace
}  // namespace orvex::config
