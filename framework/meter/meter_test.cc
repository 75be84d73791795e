/*
 * Checks the option functions, the label sorting and the do-nothing meter through the public
 * functions alone. The option tests build Options values directly, while the meter tests read them
 * back through Options and Name. Two tests change process-wide state, the default address and the
 * default meter, and each puts the earlier value back at its end so that the order of tests does
 * not matter.
 */
#include "framework/meter/meter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "framework/semconv/semconv.h"

namespace orvex::meter {
namespace {

using Strings = std::vector<std::string>;

TEST(MeterOptions, DefaultsFollowPackageVariablesAtCallTime) {
  Options before = NewOptions();
  EXPECT_EQ(before.Address, ":9090");
  EXPECT_EQ(before.Path, "/metrics");
  EXPECT_EQ(before.MetricPrefix, "voduz_");
  EXPECT_EQ(before.LabelPrefix, "voduz_");
  EXPECT_TRUE(before.Labels.empty());
  EXPECT_FALSE(before.WriteProcessMetrics);
  EXPECT_FALSE(before.WriteFDMetrics);
  EXPECT_FALSE(before.Context.IsAbsent());

  // The variable is shared by the whole test program, so it is saved here and restored below. The
  // checks between are EXPECT, which carry on after a failure, so the restore is still reached.
  const std::string saved = DefaultAddress;
  DefaultAddress = ":8080";  // as the service presets do at start-up
  EXPECT_EQ(NewOptions().Address, ":8080");
  EXPECT_EQ(before.Address, ":9090");
  DefaultAddress = saved;
}

TEST(MeterOptions, OptionsApplyInOrder) {
  // Address is given twice to show that the later one wins, and the empty MetricPrefix shows that
  // an empty string replaces the default instead of being taken as unset.
  Options o = NewOptions({Name("m"), Address(":1"), Address(":2"), Path("/p"), MetricPrefix(""),
                          LabelPrefix("l_"), WriteProcessMetrics(true), WriteFDMetrics(true)});
  EXPECT_EQ(o.Name, "m");
  EXPECT_EQ(o.Address, ":2");
  EXPECT_EQ(o.Path, "/p");
  EXPECT_EQ(o.MetricPrefix, "");
  EXPECT_EQ(o.LabelPrefix, "l_");
  EXPECT_TRUE(o.WriteProcessMetrics);
  EXPECT_TRUE(o.WriteFDMetrics);
}

TEST(MeterOptions, LabelsAppend) {
  Options o = NewOptions({Labels("type", "grpc")});
  // A braced list selects the vector overload, as the template cannot deduce its types from
  // braces. The option is applied straight to an existing Options value, giving 2 + 2 strings.
  Labels({"a", "b"})(o);
  EXPECT_EQ(o.Labels, (Strings{"type", "grpc", "a", "b"}));
}

TEST(MeterLabels, SortByKeyMovesWholePairs) {
  struct Case {
    Strings in;
    Strings sorted;  // SortLabelsByKey
    Strings built;   // BuildLabels
  };
  const Case cases[] = {
      {{"b", "2", "a", "1", "c", "3"}, {"a", "1", "b", "2", "c", "3"}, {"a", "1", "b", "2", "c", "3"}},
      {{"b", "2", "a", "1", "z"}, {"a", "1", "b", "2", "z"}, {"a", "1", "b", "2"}},
      {{"k", "first", "a", "x", "k", "second"},
       {"a", "x", "k", "first", "k", "second"},
       {"a", "x", "k", "first", "k", "second"}},
      {{"B", "1", "a", "2"}, {"B", "1", "a", "2"}, {"B", "1", "a", "2"}},  // byte-wise order
      {{"only"}, {"only"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    Strings s = c.in;
    SortLabelsByKey(s);
    EXPECT_EQ(s, c.sorted) << ::testing::PrintToString(c.in);
    Strings b = c.in;
    Strings& ret = BuildLabels(b);
    // Comparing addresses proves that the caller's own vector is returned, not a copy with equal
    // contents.
    EXPECT_EQ(&ret, &b);
    EXPECT_EQ(b, c.built) << ::testing::PrintToString(c.in);
  }
}

TEST(NoopMeter, MetricsReadZeroAndWriteNothing) {
  auto m = NewMeter();
  EXPECT_EQ(m->String(), "noop");
  auto c = m->Counter(semconv::ServerRequestTotal, {"endpoint", "e"});
  c->Inc();
  c->Add(5);
  c->Set(9);
  EXPECT_EQ(c->Get(), 0u);
  // Both temporaries live until the end of the full expression, so the second metric cannot reuse
  // the first one's address and compare equal by chance.
  EXPECT_NE(m->Counter("x"), m->Counter("x"));  // a new record per lookup

  auto f = m->FloatCounter("f");
  f->Add(1.5);
  EXPECT_EQ(f->Get(), 0.0);

  bool called = false;
  auto g = m->Gauge("g", [&] {
    called = true;
    return 7.0;
  });
  EXPECT_EQ(g->Get(), 0.0);
  EXPECT_FALSE(called);

  m->Histogram("h")->UpdateDuration(std::chrono::steady_clock::now());
  m->SummaryExt("s", std::chrono::minutes(1), {0.5, 0.9}, {})->Update(1);

  std::ostringstream out;
  // An Error tests true when there is a failure, so false here means that the write succeeded.
  EXPECT_FALSE(m->Write(out));
  EXPECT_TRUE(out.str().empty());
}

TEST(NoopMeter, CloneAndSetCopyOptionsInitChangesInPlace) {
  auto m = NewMeter({Name("base")});
  auto clone = m->Clone({Labels("type", "grpc")});
  auto set = m->Set({Name("set")});
  EXPECT_EQ(clone->Options().Labels, (Strings{"type", "grpc"}));
  EXPECT_EQ(clone->Name(), "base");
  EXPECT_EQ(set->Name(), "set");
  EXPECT_TRUE(m->Options().Labels.empty());
  EXPECT_EQ(m->Name(), "base");

  EXPECT_FALSE(m->Init({Name("renamed"), WriteFDMetrics(true)}));
  EXPECT_EQ(m->Name(), "renamed");
  EXPECT_TRUE(m->Options().WriteFDMetrics);
  // The clone was made before Init, so keeping the old name shows that the two meters do not share
  // their options.
  EXPECT_EQ(clone->Name(), "base");
}

TEST(DefaultMeter, IsNoopUntilReplaced) {
  auto d = DefaultMeter();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->String(), "noop");
  // Equal pointers show that the slot keeps the meter it built rather than making one per call.
  EXPECT_EQ(DefaultMeter(), d);

  auto other = NewMeter({Name("other")});
  SetDefaultMeter(other);
  EXPECT_EQ(DefaultMeter(), other);
  SetDefaultMeter(nullptr);
  ASSERT_NE(DefaultMeter(), nullptr);
  EXPECT_EQ(DefaultMeter()->String(), "noop");
  // Puts back the meter held at the start, since the null call above left a different one in the
  // slot.
  SetDefaultMeter(d);
}

}  // namespace
}  // namespace orvex::meter
