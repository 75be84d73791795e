/*
 * Checks the logging layer from its small parts upward: levels, values and options, then the
 * do-nothing default logger, loggers carried in a context, entry building and the recording
 * logger. The later tests send calls through the public call forms and read back what reached
 * Write as stored records. The default logger and the registered attribute functions are
 * process-wide state, so they outlive a single test. The test that replaces the default logger
 * therefore puts the saved one back, and the registered attribute function returns nothing for
 * contexts without its key.
 */
#include "framework/logger/logger.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "framework/logger/logger_test_util.h"

namespace orvex::logger {
namespace {

using namespace std::chrono_literals;

// Levels run from -2 to 3, and a number outside that range reads as "info" instead of failing. The
// cases -3 and 127 still fit in int8_t, so the cast keeps them out of range and does not wrap them
// into a valid level.
TEST(LoggerLevel, TextsAndOutOfRangeValues) {
  const struct {
    int v;
    std::string_view text;
  } cases[] = {{-2, "trace"}, {-1, "debug"}, {0, "info"}, {1, "warn"}, {2, "error"},
               {3, "fatal"},  {7, "info"},   {-3, "info"}, {127, "info"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Level(static_cast<int8_t>(c.v)).String(), c.text) << c.v;
    // The fmt formatter must agree with String, since log messages may format a level directly.
    EXPECT_EQ(fmt::format("{}", Level(static_cast<int8_t>(c.v))), c.text) << c.v;
  }
  const Level& ref = WarnLevel;
  EXPECT_EQ(ref.String(), "warn");
}

// The receiver is the logger's threshold and the argument is the record's level. With InfoLevel
// (0) as threshold, WarnLevel (1) passes and DebugLevel (-1) does not; equal levels pass.
TEST(LoggerLevel, EnabledMeansAtOrAboveTheLoggersLevel) {
  const struct {
    Level logger_level, record_level;
    bool enabled;
  } cases[] = {
      {InfoLevel, DebugLevel, false}, {InfoLevel, WarnLevel, true},  {DebugLevel, DebugLevel, true},
      {FatalLevel, ErrorLevel, false}, {TraceLevel, TraceLevel, true}, {InfoLevel, FatalLevel, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.logger_level.Enabled(c.record_level), c.enabled)
        << c.logger_level.String() << " " << c.record_level.String();
  }
}

// Parsing ignores letter case and surrounding whitespace, so " DEBUG\n" gives DebugLevel. Near
// misses such as "warning", the numeric form "0" and empty text are errors and do not fall back to
// info.
TEST(LoggerLevel, Parse) {
  const struct {
    std::string_view text;
    bool ok;
    Level level;
  } cases[] = {
      {"trace", true, TraceLevel}, {"debug", true, DebugLevel}, {"info", true, InfoLevel},
      {"warn", true, WarnLevel},   {"error", true, ErrorLevel}, {"fatal", true, FatalLevel},
      {" DEBUG\n", true, DebugLevel}, {"Warn", true, WarnLevel}, {"warning", false, {}},
      {"", false, {}},             {"0", false, {}},
  };
  for (const auto& c : cases) {
    Result<Level> r = ParseLevel(c.text);
    // A mismatch ends the test here, so the branches below read the level only on success and the
    // error only on failure.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.level) << c.text;
    } else {
      EXPECT_EQ(r.error().Text(), "invalid log level");
    }
  }
}

// Each case picks a constructor by its argument type. The largest uint64_t stays unsigned, where a
// signed conversion would print -1; 'c' becomes text and not the number 99; the map prints n
// before x-request-id because its keys are sorted.
TEST(LoggerValue, NaturalTextForms) {
  const orvex::Error err = orvex::Error::New("boom");
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value(), "<nil>"},
      {"text", "text"},
      {std::string("s"), "s"},
      {std::string_view("sv"), "sv"},
      {42, "42"},
      {-7L, "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {true, "true"},
      {'c', "c"},
      {err, "boom"},
      {orvex::Error(), "<nil>"},
      {std::chrono::milliseconds(250), "250ms"},
      {Value::Map{{"x-request-id", "abc"}, {"n", 1}}, "{n: 1, x-request-id: abc}"},
      {InfoLevel, "info"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.text);
  EXPECT_EQ(Value(err), Value(err));
  EXPECT_NE(Value(err), Value(orvex::Error::New("boom")));  // errors compare by identity
  // The two maps are separate allocations, so this holds only if equality looks at their contents.
  EXPECT_EQ(Value(Value::Map{{"k", 1}}), Value(Value::Map{{"k", 1}}));
  // Both print as "1", but one is kInt and the other kUint, and values of different kinds are
  // never equal.
  EXPECT_NE(Value(1), Value(uint64_t{1}));
  EXPECT_NE(Value("1"), Value(1));
}

TEST(LoggerOptions, Defaults) {
  Options o = NewOptions();
  EXPECT_EQ(o.Out.get(), &std::cerr);
  EXPECT_FALSE(o.Context.IsAbsent());
  EXPECT_EQ(o.Name, "");
  EXPECT_TRUE(o.Fields.empty());
  // Checks for a lower bound because a vector may reserve more than it was asked for.
  EXPECT_GE(o.Fields.capacity(), 6u);
  EXPECT_EQ(o.CallerSkipCount, 3);
  EXPECT_EQ(o.TimeKey, "timestamp");
  EXPECT_EQ(o.LevelKey, "level");
  EXPECT_EQ(o.ErrorKey, "error");
  EXPECT_EQ(o.MessageKey, "msg");
  EXPECT_EQ(o.SourceKey, "caller");
  EXPECT_EQ(o.StacktraceKey, "stacktrace");
  EXPECT_FALSE(o.AddStacktrace);
  EXPECT_FALSE(o.AddSource);
  EXPECT_EQ(o.Level, InfoLevel);
  EXPECT_FALSE(o.LevelDownLock);
  ASSERT_TRUE(o.TimeFunc);
  EXPECT_EQ(o.Meter, meter::DefaultMeter());
  EXPECT_EQ(DefaultKey, "X-Request-Id");
}

// Fields is a flat list of alternating keys and values. The second WithFields discards the four
// values set by the first, leaving two and not six.
TEST(LoggerOptions, WithFieldsReplacesEarlierFields) {
  Options o = NewOptions({WithFields({"a", 1, "b", 2}), WithFields({"x-request-id", "id-1"})});
  EXPECT_EQ(o.Fields, (std::vector<Value>{"x-request-id", "id-1"}));
}

// Empty type used as a context key: the type itself identifies the slot, so it needs no members.
struct AttrKey {};

TEST(LoggerContextAttrFuncs, RegisteredFunctionsReachOnlyOptionsBuiltLater) {
  // Must be built before the registration below, as it stands for options that already existed at
  // that point.
  Options before = NewOptions();
  RegisterContextAttrFunc([](const orvex::Context& ctx) -> std::vector<Value> {
    // The lookup gives null when the key is missing, and an empty result then adds no fields to
    // the record.
    if (const auto* v = ctx.Value<AttrKey, std::string>()) return {"attr", *v};
    return {};
  });
  Options after = NewOptions();
  EXPECT_EQ(after.ContextAttrFuncs.size(), before.ContextAttrFuncs.size() + 1);
  EXPECT_EQ(DefaultContextAttrFuncs().size(), after.ContextAttrFuncs.size());

  auto ctx = WithValue<AttrKey>(Background(), std::string("v"));
  EXPECT_TRUE(ContextAttrs(before, ctx).empty());
  EXPECT_EQ(ContextAttrs(after, ctx), (std::vector<Value>{"attr", "v"}));
  EXPECT_TRUE(ContextAttrs(after, Background()).empty());
  // An absent context must be accepted as well, giving no attributes.
  EXPECT_TRUE(ContextAttrs(after, orvex::Context()).empty());

  // Created after the registration, so its options include the new function and the pair ends up
  // among the record's fields.
  auto rec = NewRecordingLogger();
  rec->Infof(ctx, "hello");
  ASSERT_EQ(rec->Records().size(), 1u);
  ASSERT_NE(rec->Records()[0].Field("attr"), nullptr);
  // Records returns a copy, so the pointer from Field lives only as long as this expression. That
  // is why the lookup is repeated and not kept in a variable.
  EXPECT_EQ(*rec->Records()[0].Field("attr"), Value("v"));
}

// A fatal call on this logger must return to its caller. If one ended the process, the test run
// would stop here.
TEST(DefaultLogger, DisabledAtEveryLevelAndFatalReturns) {
  auto l = DefaultLogger();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l, DefaultLogger());
  EXPECT_EQ(l->String(), "noop");
  for (Level lvl : {TraceLevel, DebugLevel, InfoLevel, WarnLevel, ErrorLevel, FatalLevel}) {
    EXPECT_FALSE(l->V(lvl)) << lvl.String();
  }
  const orvex::Error err = orvex::Error::New("boom");
  l->Fatalf(Background(), "failed to init default meter: {}", err);
  l->Fatal(Background(), "fatal", err);
  l->Log(orvex::Context(), FatalLevel, "absent context");
  bool continued = true;  // reached only because the fatal forms return
  EXPECT_TRUE(continued);
}

TEST(DefaultLogger, CloneWithLevelLeavesDefaultAlone) {
  auto d = DefaultLogger();
  auto c = d->Clone({WithLevel(DebugLevel)});
  EXPECT_EQ(c->Options().Level, DebugLevel);
  EXPECT_EQ(d->Options().Level, InfoLevel);
  // The clone stores DebugLevel in its options, yet V stays false: this logger does not consult
  // its level when deciding whether to log.
  EXPECT_FALSE(c->V(DebugLevel));
  EXPECT_FALSE(d->V(DebugLevel));
  EXPECT_NE(c, d);
  EXPECT_EQ(c->String(), "noop");
}

TEST(DefaultLogger, CloneWithFieldsHoldsExactlyThoseValues) {
  auto c = DefaultLogger()->Clone({WithFields({"x-request-id", "0a1b"})});
  EXPECT_EQ(c->Options().Fields, (std::vector<Value>{"x-request-id", "0a1b"}));
}

TEST(NoopLogger, FieldsLevelAndInit) {
  auto l = NewLogger({WithName("n")});
  EXPECT_EQ(l->Name(), "n");
  // Fields hands back the very same logger and drops the pair, so no new object is made for a
  // logger that writes nothing.
  EXPECT_EQ(l->Fields({"k", "v"}), l);
  EXPECT_TRUE(l->Options().Fields.empty());
  // Level is ignored too, while Init further down does change the options.
  l->Level(DebugLevel);
  EXPECT_EQ(l->Options().Level, InfoLevel);

  auto [ctx, cancel] = WithCancel(Background());
  // Init returns an error object that converts to false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(l->Init({WithContext(ctx), WithName("m")}));
  EXPECT_EQ(l->Name(), "m");
  cancel();
  // The context was cancelled after Init stored it, so the stored one must still follow the
  // original's cancellation.
  EXPECT_TRUE(l->Options().Context.IsDone());
}

TEST(NoopLogger, CloneAndParentInitEachOtherNever) {
  // A clone with nothing to change and one with changes: Init on either side stays on that side.
  auto parent = NewLogger({WithName("p")});
  // The lists cover no options, a null option that must be skipped, and a real change. The first
  // two matter most, since a clone with nothing to change could be tempted to share state with its
  // parent.
  for (const std::vector<Option>& opts : {std::vector<Option>{}, std::vector<Option>{nullptr},
                                          std::vector<Option>{WithLevel(ErrorLevel)}}) {
    auto clone = parent->Clone(opts);
    ASSERT_NE(clone, parent);
    EXPECT_EQ(clone->Name(), "p");
    EXPECT_FALSE(parent->Init({WithName("p2")}));
    EXPECT_EQ(clone->Name(), "p");
    EXPECT_FALSE(clone->Init({WithName("c")}));
    EXPECT_EQ(clone->Name(), "c");
    EXPECT_EQ(parent->Name(), "p2");
    // Puts the parent's name back so the next round starts from "p" again.
    EXPECT_FALSE(parent->Init({WithName("p")}));
  }
}

TEST(SetDefaultLogger, ReplacesAndNullRestoresNoop) {
  // The default is process-wide, so it is kept here and put back at the end for the tests that
  // expect the do-nothing logger.
  auto saved = DefaultLogger();
  auto rec = NewRecordingLogger();
  SetDefaultLogger(rec);
  EXPECT_EQ(DefaultLogger(), rec);
  SetDefaultLogger(nullptr);
  EXPECT_EQ(DefaultLogger()->String(), "noop");
  SetDefaultLogger(saved);
  EXPECT_EQ(DefaultLogger(), saved);
}

TEST(LoggerContext, NewContextAndFromContext) {
  auto l = NewLogger();
  auto ctx = NewContext(Background(), l);
  EXPECT_EQ(FromContext(ctx), l);
  // A context without a logger gives null and not the default logger, so callers have to handle
  // null.
  EXPECT_EQ(FromContext(Background()), nullptr);
  EXPECT_EQ(FromContext(orvex::Context()), nullptr);

  // Storing a logger in an absent context yields a usable one, so callers need not check first.
  auto from_absent = NewContext(orvex::Context(), l);
  EXPECT_FALSE(from_absent.IsAbsent());
  EXPECT_EQ(FromContext(from_absent), l);

  auto inner = NewContext(ctx, nullptr);  // a null logger counts as none
  EXPECT_EQ(FromContext(inner), nullptr);
}

// The per-request clone in the context: the same logger Clone would give, for a do-nothing base
// (kept in the context's storage) and any other; it outlives the context through FromContext.
TEST(LoggerContext, NewContextWithCloneIsTheClone) {
  struct OtherKey {};
  // The explicit shared_ptr<Logger> gives both elements one type, which the braced list needs for
  // its element type to be deduced.
  for (std::shared_ptr<Logger> base : {NewLogger({WithName("b")}), std::shared_ptr<Logger>(NewRecordingLogger({WithName("b")}))}) {
    for (const std::vector<Option>& opts : {std::vector<Option>{}, std::vector<Option>{WithName("c"), WithLevel(ErrorLevel)}}) {
      // Declared outside the inner block so that it survives the context created there.
      std::shared_ptr<Logger> clone;
      {
        auto ctx = NewContextWithClone(Background(), *base, opts);
        clone = FromContext(ctx);
        ASSERT_NE(clone, nullptr) << base->String();
        EXPECT_NE(clone, base);
        EXPECT_EQ(clone->String(), base->String());
        EXPECT_EQ(FromContext(NewContext(ctx, nullptr)), nullptr);  // shadowed by a later slot
        // Adding an unrelated key on top must leave the logger visible.
        EXPECT_EQ(FromContext(WithValue<OtherKey>(ctx, 1)), clone);
      }
      // The context is gone by now, so these checks rely on the returned pointer alone keeping the
      // clone alive.
      EXPECT_EQ(clone->Name(), opts.empty() ? "b" : "c");
      EXPECT_EQ(clone->Options().Level, opts.empty() ? base->Options().Level : ErrorLevel);
      EXPECT_FALSE(clone->Init({WithName("changed")}));
      EXPECT_EQ(clone->Name(), "changed");
      EXPECT_EQ(base->Name(), "b");
    }
  }
}

TEST(LoggerEntry, PlainValuesJoinTextsAndKeepErrorsApart) {
  const orvex::Error a = orvex::Error::New("a failed");
  const orvex::Error b = orvex::Error::New("b failed");
  // The error goes into its own member and leaves no text in the message.
  Entry e = MakeEntry(ErrorLevel, {"Server register error", a});
  EXPECT_EQ(e.level, ErrorLevel);
  EXPECT_EQ(e.message, "Server register error");
  EXPECT_TRUE(e.error.Is(a));

  e = MakeEntry(InfoLevel, {"n", 3, "x", 1.5, true});
  EXPECT_EQ(e.message, "n 3 x 1.5 true");
  EXPECT_FALSE(e.error);

  // The empty error adds neither text nor an error, and the two real ones are joined in argument
  // order with "; ".
  e = MakeEntry(InfoLevel, {a, "between", orvex::Error(), b});
  EXPECT_EQ(e.message, "between");
  EXPECT_EQ(e.error.Text(), "a failed; b failed");

  e = MakeEntry(InfoLevel, {});
  EXPECT_EQ(e.message, "");
  EXPECT_FALSE(e.error);
}

TEST(RecordingLogger, CallFormsReachWriteOnlyWhenEnabled) {
  auto rec = NewRecordingLogger({WithLevel(DebugLevel)});
  const orvex::Error err = orvex::Error::New("boom");
  auto ctx = Background();
  rec->Tracef(ctx, "dropped {}", 1);
  rec->Trace(ctx, "dropped");
  rec->Debugf(ctx, "d {} {}", "x", 2);
  rec->Infof(ctx, "starting [service] {}", "svc");
  rec->Warn(ctx, "w", 1);
  rec->Error(ctx, "Server register error", err);
  rec->Errorf(ctx, "e: {}", err);
  rec->Fatalf(ctx, "f");
  rec->Fatal(ctx, "g");
  rec->Log(ctx, InfoLevel, "l");
  rec->Logf(ctx, TraceLevel, "dropped");

  const auto r = rec->Records();
  // Of the eleven calls, the three at trace level fall below DebugLevel, leaving eight. A wrong
  // count must stop the test, because the loop uses r.size() to index the expected list.
  ASSERT_EQ(r.size(), 8u);
  const struct {
    Level level;
    std::string message;
  } want[] = {{DebugLevel, "d x 2"}, {InfoLevel, "starting [service] svc"}, {WarnLevel, "w 1"},
              {ErrorLevel, "Server register error"}, {ErrorLevel, "e: boom"}, {FatalLevel, "f"},
              {FatalLevel, "g"}, {InfoLevel, "l"}};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].level, want[i].level) << i;
    EXPECT_EQ(r[i].message, want[i].message) << i;
  }
  EXPECT_TRUE(r[3].error.Is(err));
  // Errorf only formats the error into the message; an error passed as a plain value, as in the
  // Error call, is what fills the error member.
  EXPECT_FALSE(r[4].error);
}

TEST(RecordingLogger, ClonesAndFieldsShareTheRecords) {
  auto rec = NewRecordingLogger({WithFields({"base", 1})});
  // The clone copies the options but shares the record list, so its level can differ from the base
  // while its records still show up there.
  auto clone = rec->Clone({WithLevel(ErrorLevel)});
  auto fields = rec->Fields({"x-request-id", "abc"});
  EXPECT_FALSE(clone->V(InfoLevel));
  EXPECT_TRUE(fields->V(InfoLevel));

  clone->Info(Background(), "dropped");
  clone->Error(Background(), "kept");
  fields->Info(Background(), "with fields");
  // Raises the threshold of rec only; the loggers derived earlier hold their own options.
  rec->Level(WarnLevel);
  rec->Info(Background(), "dropped after Level");

  const auto r = rec->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "kept");
  EXPECT_EQ(r[0].fields, (std::vector<Value>{"base", 1}));
  EXPECT_EQ(r[1].fields, (std::vector<Value>{"base", 1, "x-request-id", "abc"}));
  EXPECT_EQ(rec->Options().Fields, (std::vector<Value>{"base", 1}));
  rec->Clear();
  EXPECT_TRUE(rec->Records().empty());
}

TEST(RecordingLogger, ConcurrentWritersAreAllRecorded) {
  auto rec = NewRecordingLogger();
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value, because the loop changes the variable while the thread is already
    // running.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (rec->V(InfoLevel)) rec->Infof(Background(), "t{} i{}", t, i);
      }
    });
  }
  // 8 threads with 200 records each make 1600. Records only accumulate here, so once the exact
  // count is reached it stays true and a late wake-up cannot miss it.
  ASSERT_TRUE(rec->WaitFor([](const auto& rs) { return rs.size() == kThreads * kEach; }, 60s));
  for (auto& t : ts) t.join();
  EXPECT_EQ(rec->Records().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(RecordingLogger, InitCountsCallsAndAppliesContext) {
  auto rec = NewRecordingLogger();
  struct K {};
  auto ctx = WithValue<K>(Background(), 5);
  EXPECT_FALSE(rec->Init({WithContext(ctx)}));
  EXPECT_EQ(rec->InitCalls(), 1);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma in
  // Value<K, int>.
  ASSERT_NE((rec->Options().Context.Value<K, int>()), nullptr);
  EXPECT_EQ((*rec->Options().Context.Value<K, int>()), 5);
}

}  // namespace
}  // namespace orvex::logger
