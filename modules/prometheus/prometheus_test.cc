/*
 * Exercises the meter through its public interface: a test looks up metrics, updates them, and
 * compares the returned handles, their values or the text that Write renders. Each test builds its
 * own meter, so no metric carries over from one test to another. WriteOf turns a meter into text,
 * and Samples and Families cut that text into sample lines and family names, whose order is part
 * of what the tests pin. Expected names carry the default voduz_ prefix unless a test sets the
 * prefixes to empty. The last test hands the text to promtool, which must be installed.
 */
#include "modules/prometheus/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace orvex::prometheusmeter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Write returns an error that tests true on failure, hence EXPECT_FALSE. The check is not fatal,
// so a failed write still returns the text rendered up to then and the calling test goes on.
std::string WriteOf(meter::Meter& m) {
  std::ostringstream out;
  EXPECT_FALSE(m.Write(out)) << "Write failed";
  return out.str();
}

// The sample lines of `text` (comments dropped).
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splitting at newlines keeps a sample whole, because a newline inside a label value is
    // written as the two characters backslash and n.
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The family names of `text` in the order of their TYPE lines.
std::vector<std::string> Families(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is 7 characters long, so the name starts at index 7 and ends before the next
    // space: in "# TYPE voduz_h histogram" that space is at 14, which gives 14 - 7 = 7 characters,
    // voduz_h.
    if (line.rfind("# TYPE ", 0) == 0) out.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

TEST(PrometheusMeter, Kind) { EXPECT_EQ(NewMeter()->String(), "prometheus"); }

// Which lookups are one metric: the meter's labels come first, pairs are sorted by key, a
// trailing odd string is dropped and the first pair of a repeated key wins; the pairs themselves,
// not their concatenation, decide.
TEST(PrometheusMeter, IdentityByNameAndLabels) {
  struct Case {
    const char* what;
    std::vector<std::string> meter_labels, a, b;
    bool same;
  };
  // The meter labels are joined ahead of each call's labels. In the row with a meter label the
  // lists are type,grpc,type,x and type,grpc,type,y; both reduce to type=grpc, so the two lookups
  // must meet although the calls differ.
  const std::vector<Case> cases = {
      {"order of pairs", {}, {"b", "2", "a", "1"}, {"a", "1", "b", "2"}, true},
      {"trailing odd string", {}, {"a", "1", "b"}, {"a", "1"}, true},
      {"other value", {}, {"a", "1"}, {"a", "2"}, false},
      {"same concatenation", {}, {"ab", "c"}, {"a", "bc"}, false},
      {"no labels", {}, {}, {}, true},
      {"meter label wins over a call label", {"type", "grpc"}, {"type", "x"}, {"type", "y"}, true},
      {"repeated key in a call", {}, {"a", "1", "a", "2"}, {"a", "1", "a", "3"}, true},
      {"meter label given again", {"type", "grpc"}, {}, {"type", "grpc"}, true},
  };
  for (const auto& c : cases) {
    // A new meter for each row keeps a counter of an earlier row from being found by a later one,
    // as they all use the same metric name.
    auto m = NewMeter({meter::Labels(c.meter_labels)});
    auto x = m->Counter("requests", c.a);
    auto y = m->Counter("requests", c.b);
    // This compares the handles, so it tests for the same object and not for equal counts; both
    // counters are still at zero.
    EXPECT_EQ(x == y, c.same) << c.what;
  }
  // More pairs than a lookup keeps on the stack.
  std::vector<std::string> many, reversed;
  // Two-digit keys make text order equal to number order (k02 before k10, while k2 would sort
  // after k10). This list is therefore already sorted and the next one is exactly backwards, which
  // makes the lookup sort all 40 pairs.
  for (int i = 0; i < 40; ++i) many.insert(many.end(), {fmt::format("k{:02}", i), std::to_string(i)});
  for (int i = 39; i >= 0; --i) reversed.insert(reversed.end(), {fmt::format("k{:02}", i), std::to_string(i)});
  auto m = NewMeter({meter::LabelPrefix("")});
  EXPECT_EQ(m->Counter("many", many), m->Counter("many", reversed));
  // Index 1 is the value of the first pair, k39. One differing value among 40 pairs must be enough
  // to give another counter.
  reversed[1] = "other";
  EXPECT_NE(m->Counter("many", many), m->Counter("many", reversed));
}

TEST(PrometheusMeter, KindsAndNamesAreSeparateMetrics) {
  auto m = NewMeter();
  EXPECT_NE(m->Counter("a"), m->Counter("b"));
  auto c = m->Counter("x", {"k", "v"});
  auto f = m->FloatCounter("x", {"k", "v"});
  c->Inc();
  // The two kinds have different handle types, so their separation is shown by value: incrementing
  // the counter leaves the float counter of the same name and labels at 0.
  EXPECT_EQ(f->Get(), 0);
  EXPECT_EQ(m->Histogram("h"), m->Histogram("h"));
  // The function is not part of a gauge's identity; a second lookup with another function still
  // returns the gauge made by the first.
  EXPECT_EQ(m->Gauge("g", [] { return 1.0; }), m->Gauge("g", [] { return 2.0; }));
}

TEST(PrometheusMeter, PrefixedSortedLabels) {
  auto m = NewMeter();
  m->Counter("requests", {"b", "2", "a", "1"})->Inc();
  const std::string text = WriteOf(*m);
  EXPECT_THAT(Families(text), ElementsAre("voduz_requests"));
  EXPECT_THAT(text, HasSubstr("# TYPE voduz_requests gauge\n"));
  EXPECT_THAT(text, Not(HasSubstr("# HELP")));
  // The pairs were given as b, a and come out as a, b, since the stored label set is sorted by
  // key.
  EXPECT_THAT(Samples(text), ElementsAre(R"(voduz_requests{voduz_a="1",voduz_b="2"} 1)"));

  auto bare = NewMeter({meter::MetricPrefix(""), meter::LabelPrefix("")});
  bare->Counter("requests", {"k", "v"})->Inc();
  EXPECT_THAT(Samples(WriteOf(*bare)), ElementsAre(R"(requests{k="v"} 1)"));
}

TEST(PrometheusMeter, FirstPairOfAKeyWins) {
  auto m = NewMeter({meter::Labels("type", "grpc")});
  // The joined list is type,grpc,type,call,a,1. The meter's type=grpc stands first and wins over
  // type=call, and sorting then puts a ahead of type.
  m->Counter("x", {"type", "call", "a", "1"})->Inc();
  EXPECT_THAT(Samples(WriteOf(*m)), ElementsAre(R"(voduz_x{voduz_a="1",voduz_type="grpc"} 1)"));
}

TEST(PrometheusMeter, CloneSharesStoreSetDoesNot) {
  auto base = NewMeter();
  auto clone = base->Clone({meter::Labels("type", "grpc")});
  EXPECT_EQ(clone->String(), "prometheus");
  // Clone adds the labels to the clone's own options; the base must not pick them up, or its later
  // lookups would find other series.
  EXPECT_TRUE(base->Options().Labels.empty());
  EXPECT_THAT(clone->Options().Labels, ElementsAre("type", "grpc"));

  clone->Counter("x")->Inc();
  base->Counter("y")->Inc();
  // Both meters must print both series, whichever of them created the metric. A label is fixed at
  // lookup, so y has none even when the clone writes it.
  for (auto* m : {base.get(), clone.get()}) {
    EXPECT_THAT(Samples(WriteOf(*m)), ElementsAre(R"(voduz_x{voduz_type="grpc"} 1)", "voduz_y 1"));
  }
  // A clone whose labels equal another's finds the same metrics.
  EXPECT_EQ(base->Counter("x", {"type", "grpc"}), clone->Counter("x"));

  auto set = base->Set({meter::Name("other")});
  EXPECT_EQ(set->Name(), "other");
  // Nothing was looked up on the new meter yet, so the shared x and y would show up here if Set
  // had kept the old stores.
  EXPECT_EQ(WriteOf(*set), "");
  set->Counter("z")->Inc();
  EXPECT_THAT(WriteOf(*base), Not(HasSubstr("voduz_z")));
}

TEST(PrometheusMeter, CounterArithmetic) {
  auto m = NewMeter();
  auto c = m->Counter("c");
  // Two increments and three decrements give 2 - 3 = -1. Get returns an unsigned number and
  // reports a negative value as 0, while Write shows the signed value.
  c->Inc();
  c->Inc();
  c->Dec();
  c->Dec();
  c->Dec();
  EXPECT_EQ(c->Get(), 0u);  // the value is -1
  EXPECT_THAT(Samples(WriteOf(*m)), ElementsAre("voduz_c -1"));
  c->Set(5);
  EXPECT_EQ(c->Get(), 5u);
  c->Add(-2);
  EXPECT_EQ(c->Get(), 3u);
  c->Set(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c->Get(), std::numeric_limits<uint64_t>::max());  // saturates, no overflow

  auto f = m->FloatCounter("f");
  f->Add(1.5);
  f->Sub(0.25);
  EXPECT_DOUBLE_EQ(f->Get(), 1.25);
  f->Set(-3.5);
  EXPECT_DOUBLE_EQ(f->Get(), -3.5);
}

TEST(PrometheusMeter, GaugeReadsItsFunctionWhenRead) {
  auto m = NewMeter();
  // The gauge's function holds a reference to this variable, so the variable has to live as long
  // as Get or Write may call the function.
  double value = 1;
  auto g = m->Gauge("g", [&value] { return value; });
  m->Gauge("broken", [] () -> double { throw std::runtime_error("no value"); });
  m->Gauge("empty", {});
  EXPECT_EQ(g->Get(), 1);
  value = 7.5;
  EXPECT_EQ(g->Get(), 7.5);
  // This lookup finds the gauge created above, whose function throws. Get turns the exception into
  // 0, whereas Write leaves the sample out, so a scraper never sees a made-up zero.
  EXPECT_EQ(m->Gauge("broken", {})->Get(), 0);
  // A gauge without a value is left out; its family stays.
  EXPECT_THAT(Samples(WriteOf(*m)), ElementsAre("voduz_g 7.5"));
}

TEST(PrometheusMeter, HistogramBuckets) {
  auto m = NewMeter();
  auto h = m->Histogram("h", {"k", "v"});
  // Buckets are cumulative and include their upper bound: 0.001 and 0.005 both count at le=0.005
  // (2), 0.3 joins at 0.5 (3), 7 at 10 (4), and 100 is only in +Inf (5). The sum is 0.001 + 0.005
  // + 0.3 + 7 + 100 = 107.306.
  for (double x : {0.001, 0.005, 0.3, 7.0, 100.0}) h->Update(x);
  h->Reset();  // does nothing
  const std::string text = WriteOf(*m);
  EXPECT_THAT(text, HasSubstr("# TYPE voduz_h histogram\n"));
  EXPECT_THAT(Samples(text), ElementsAre(R"(voduz_h_count{voduz_k="v"} 5)", R"(voduz_h_sum{voduz_k="v"} 107.306)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.005"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.01"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.025"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.05"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.1"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.25"} 2)",
                                         R"(voduz_h_bucket{voduz_k="v",le="0.5"} 3)",
                                         R"(voduz_h_bucket{voduz_k="v",le="1"} 3)",
                                         R"(voduz_h_bucket{voduz_k="v",le="2.5"} 3)",
                                         R"(voduz_h_bucket{voduz_k="v",le="5"} 3)",
                                         R"(voduz_h_bucket{voduz_k="v",le="10"} 4)",
                                         R"(voduz_h_bucket{voduz_k="v",le="+Inf"} 5)"));
}

TEST(PrometheusMeter, SummariesWithAndWithoutQuantiles) {
  auto m = NewMeter();
  auto plain = m->Summary("s");
  // The first lookup decides: the same summary, still without quantiles.
  EXPECT_EQ(m->SummaryExt("s", std::chrono::minutes(1), {0.1}), plain);
  // The third argument is empty here, yet the quantiles 0.5, 0.9 and 0.99 are expected below; they
  // do not depend on that argument.
  auto ext = m->SummaryExt("e", std::chrono::minutes(1), {}, {"k", "v"});
  EXPECT_EQ(m->Summary("e", {"k", "v"}), ext);
  // Windows too short for the library (or none) still work.
  auto tiny = m->SummaryExt("t", std::chrono::nanoseconds(1), {});
  auto none = m->SummaryExt("n", std::chrono::nanoseconds(0), {});
  for (double x : {1.0, 2.0, 3.0}) {
    plain->Update(x);
    ext->Update(x);
    tiny->Update(x);
    none->Update(x);
  }
  const std::string text = WriteOf(*m);
  EXPECT_THAT(Families(text), ElementsAre("voduz_s", "voduz_e", "voduz_t", "voduz_n"));
  const auto samples = Samples(text);
  // Only the start of the quantile line is compared. Its value is an estimate over a time window,
  // while count and sum are exact: 3 observations adding up to 6.
  EXPECT_THAT(std::vector(samples.begin(), samples.begin() + 5),
              ElementsAre("voduz_s_count 3", "voduz_s_sum 6", R"(voduz_e_count{voduz_k="v"} 3)",
                          R"(voduz_e_sum{voduz_k="v"} 6)", StartsWith(R"(voduz_e{voduz_k="v",quantile="0.5"} )")));
  for (const char* q : {"0.9", "0.99"}) {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the quantile.
    EXPECT_THAT(text, HasSubstr(fmt::format("voduz_e{{voduz_k=\"v\",quantile=\"{}\"}} ", q)));
  }
  EXPECT_THAT(text, HasSubstr("voduz_t_count 3\nvoduz_t_sum 6\nvoduz_t{quantile=\"0.5\"} "));
  EXPECT_THAT(text, HasSubstr("voduz_n_count 3\nvoduz_n_sum 6\nvoduz_n{quantile=\"0.5\"} "));
}

TEST(PrometheusMeter, FamilyOrderKindByKindInCreationOrder) {
  // The kinds are created in nearly the reverse of the order in which they are written, so
  // creation order across kinds cannot pass for the right result. Within counters, c2 before c1
  // rules out sorting by name, and the labelled c2 joins the existing family instead of adding a
  // second one.
  auto m = NewMeter();
  m->Summary("s1");
  m->Histogram("h1");
  m->FloatCounter("f1");
  m->Gauge("g1", [] { return 0.0; });
  m->Counter("c2");
  m->Counter("c1");
  m->Counter("c2", {"k", "v"});
  EXPECT_THAT(Families(WriteOf(*m)),
              ElementsAre("voduz_c2", "voduz_c1", "voduz_g1", "voduz_f1", "voduz_h1", "voduz_s1"));
}

// The order matters: it is compared element by element with the first seven families of the
// output.
const std::vector<std::string> kProcessFamilies = {
    "process_cpu_seconds_total",        "process_open_fds",
    "process_max_fds",                  "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
    "process_start_time_seconds"};

TEST(PrometheusMeter, InitRegistersProcessAndRuntimeCollectorsOnce) {
  struct Case {
    const char* what;
    std::vector<meter::Option> opts;
    bool collectors;
  };
  const std::vector<Case> cases = {
      {"no switch", {}, false},
      {"process metrics", {meter::WriteProcessMetrics(true)}, true},
      {"fd metrics", {meter::WriteFDMetrics(true)}, true},
  };
  for (const auto& c : cases) {
    auto m = NewMeter();
    m->Counter("c")->Inc();
    // The counter exists before Init, and it must survive Init and still be written after the
    // collectors' families.
    EXPECT_FALSE(m->Init(c.opts)) << c.what;
    EXPECT_FALSE(m->Init(c.opts)) << c.what;  // a second Init adds nothing
    const auto families = Families(WriteOf(*m));
    if (!c.collectors) {
      EXPECT_THAT(families, ElementsAre("voduz_c")) << c.what;
      continue;
    }
    // Process families first, then the runtime's, then the meter's own; each once.
    ASSERT_GT(families.size(), kProcessFamilies.size() + 1) << c.what;
    // The size check above demands at least 9 families: 7 for the process, cxx_threads and
    // voduz_c. Being fatal, it also keeps the fixed offsets here and the index 7 below within the
    // vector.
    EXPECT_EQ(std::vector(families.begin(), families.begin() + 7), kProcessFamilies) << c.what;
    EXPECT_EQ(families[7], "cxx_threads") << c.what;
    EXPECT_EQ(families.back(), "voduz_c") << c.what;
    EXPECT_EQ(std::set(families.begin(), families.end()).size(), families.size()) << c.what;
  }
}

TEST(PrometheusMeter, ProcessFiguresArePlausible) {
  // The switch is given to the constructor and Init is called without options, so Init has to act
  // on options that are already set.
  auto m = NewMeter({meter::WriteProcessMetrics(true)});
  ASSERT_FALSE(m->Init());
  const std::string text = WriteOf(*m);
  auto value = [&](const std::string& name) {
    std::smatch sm;
    // The leading newline ties the name to the start of a line, so a comment line naming the same
    // family does not match. The first sample is still found because its TYPE line comes before
    // it. A missing name gives -1, which fails the comparisons that need a larger value.
    const std::regex re("\n" + name + " ([^\n]+)\n");
    EXPECT_TRUE(std::regex_search(text, sm, re)) << name;
    return sm.empty() ? -1.0 : std::stod(sm[1]);
  };
  EXPECT_GE(value("process_open_fds"), 3);  // at least the standard streams
  EXPECT_GT(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The bounds assume that the test process started within the last hour; the extra second
  // tolerates a start time slightly ahead of the clock reading.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GE(value("cxx_threads"), 1);
}

// What could not be parsed by a scraper is never written; the metric still works.
TEST(PrometheusMeter, UnexposableSeriesAreLeftOut) {
  // Without the empty prefix the keys le, quantile and the empty key would become voduz_le,
  // voduz_quantile and voduz_, all valid names, and the rows and reserved keys below would test
  // nothing.
  auto m = NewMeter({meter::LabelPrefix("")});
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 value", "a", {"k", "\xff"}},
      {"overlong UTF-8 value", "a", {"k", "\xc0\xaf"}},
      {"truncated UTF-8 value", "a", {"k", "ok\xe2\x82"}},
      {"label key with a dash", "a", {"bad-key", "v"}},
      {"empty label key", "a", {"", "v"}},
      {"metric name with a dash", "bad-name", {}},
  };
  for (const auto& c : cases) {
    // Several rows put their series in family a, the one that also gets a valid series below. A
    // bad series must drop out alone, without taking its family with it.
    auto counter = m->Counter(c.name, c.labels);
    counter->Inc();
    EXPECT_EQ(counter->Get(), 1u) << c.what;
  }
  m->Counter("a", {"k", "caf\xc3\xa9 \"q\" \\ \n"})->Inc();
  m->Histogram("h", {"le", "1"})->Update(1);  // "le" belongs to the buckets
  m->Summary("s", {"quantile", "1"})->Update(1);
  // Counters are written before float counters, so the name voduz_a is already taken when this
  // family's turn comes and its sample is left out.
  m->FloatCounter("a")->Add(1);  // a second family of the same name
  EXPECT_THAT(Samples(WriteOf(*m)), ElementsAre("voduz_a{k=\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\"} 1"));
}

// promtool's own parser and linter: parse errors fail; of the lint findings only those the
// framework's fixed names bring (no help text on its families, a "microseconds" unit, a gauge
// named "_total") are accepted.
TEST(PrometheusMeter, OutputPassesPromtool) {
  // A missing tool fails the test instead of skipping it, so the format check cannot drop out
  // unnoticed.
  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0)
      << "promtool is missing: install the Debian package 'prometheus' (scripts/install-deps.sh)";
  auto m = NewMeter({meter::WriteProcessMetrics(true), meter::WriteFDMetrics(true)});
  ASSERT_FALSE(m->Init());
  auto g = m->Clone({meter::Labels("type", "grpc")});
  // The endpoints cover a plain path, the characters that need escaping, and valid non-ASCII text.
  // The last is invalid UTF-8, so its series must be absent for promtool to accept the input.
  for (const char* ep : {"/a.B/C", "/odd \"path\"\n\\", "/caf\xc3\xa9", "/bad\xff"}) {
    g->Counter("server_request_inflight", {"endpoint", ep})->Inc();
    g->Summary("server_request_latency_microseconds", {"endpoint", ep})->Update(12);
    g->Histogram("server_request_duration_seconds", {"endpoint", ep})->Update(0.02);
    g->Counter("server_request_total", {"endpoint", ep, "status", "success", "code", "0"})->Inc();
  }
  g->SummaryExt("empty_window", std::chrono::seconds(5), {});  // no observations: NaN quantiles
  g->FloatCounter("f")->Set(-0.5);
  g->Gauge("g", [] { return std::numeric_limits<double>::infinity(); });
  const std::string text = WriteOf(*m);

  // mkstemp replaces the six X characters in place, so the path has to be a writable array and not
  // a string literal.
  char path[] = "/tmp/prometheusmeter_promtool_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique file is needed from mkstemp. The text is written through a temporary stream
  // that closes at the end of its statement, so the file is complete before promtool opens it.
  close(fd);
  { std::ofstream(path) << text; }
  // popen reads only standard output, so standard error is joined to it to have the findings in
  // the report.
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) report.append(buf, n);
  // The report is read to its end first, so promtool is not cut off while still printing. pclose
  // returns a wait status, which has to be unpacked before the exit code can be compared.
  const int status = pclose(p);
  // Removing the file before the fatal checks keeps a failing run from leaving it behind.
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status)) << report;
  const int rc = WEXITSTATUS(status);
  // Code 3 means that the input parsed but the linter had findings; those are then judged line by
  // line. Other codes, such as the one for a parse error, fail here.
  ASSERT_TRUE(rc == 0 || rc == 3) << "promtool exit " << rc << ":\n" << report << "\ninput:\n" << text;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // A finding begins with the metric's name, so only the ends of lines are compared.
    const bool known = line.ends_with(" no help text") ||
                       line.ends_with(R"( use base unit "seconds" instead of "microseconds")") ||
                       line.ends_with(R"( non-counter metrics should not have "_total" suffix)");
    EXPECT_TRUE(known) << "promtool: " << line << "\ninput:\n" << text;
  }
  // No sample twice (promtool's linter does not check it).
  const auto samples = Samples(text);
  std::set<std::string> series;
  // A series is the text before the last space, because label values may contain spaces but the
  // sample value does not. insert reports false for a series already seen, even if the two values
  // differ.
  for (const auto& s : samples) EXPECT_TRUE(series.insert(s.substr(0, s.rfind(' '))).second) << s;
}

}  // namespace
}  // namespace orvex::prometheusmeter
