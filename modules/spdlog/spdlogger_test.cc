/*
 * Drives the logger through its public calls and compares what comes out with literal expected
 * text, or with parsed JSON where key order is not at issue. The common fixture gives each test a
 * fresh in-memory sink and a frozen clock, so a whole line is known in advance; records pile up in
 * the sink, so tests clear it between steps. Other tests write to a string stream, a temporary
 * file or a redirected standard error. Tests that change process-wide state (TZ, the error
 * descriptor, the default logger) undo or replace it at the end. The last fixture runs a fake
 * request through two hook orders.
 */
#include "modules/spdlog/spdlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "framework/codec/json.h"
#include <spdlog/sinks/base_sink.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "framework/base/stdlog.h"
#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/server/request_test_util.h"
#include "framework/voduz/wrapper/logger/logger.h"
#include "framework/voduz/wrapper/requestid/requestid.h"

namespace orvex::spdlogger {
namespace {

using logger::Value;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A sink of the test's own: it keeps every line it is handed, as its formatter renders it.
class LinesSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again; Lines and Clear take
  // the same lock from outside. Running the formatter, instead of copying the payload, is what
  // puts the trailing "\n" in the kept line, so tests also see how the logger set the formatter.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    // The buffer is not null-terminated, so the length has to be passed.
    lines_.emplace_back(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// 2026-12-20T16:31:53.123Z
std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  // sys_days counts from midnight UTC, so this instant is the same in every time zone; only the
  // kStdlog form, which prints local time, renders it differently when TZ changes.
  return sys_days{year{2026} / 12 / 20} + 16h + 31min + 53s + 123ms;
}

class SpdLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<logger::Logger> Make(std::vector<logger::Option> opts = {}) {
    // The defaults go in front because later options win: a test that passes WithWriter or another
    // WithSink to Make overrides the fixture's sink, while one that passes nothing still gets the
    // sink and the frozen clock.
    opts.insert(opts.begin(), {WithSink(sink_), logger::WithTimeFunc(FixedTime)});
    return spdlogger::NewLogger(opts);
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  // Takes the one record written since the last clear and empties the sink, so a test can log and
  // check step after step. A wrong count is a non-fatal failure, because ASSERT cannot be used in
  // a function that returns a value; with no record the result is an empty string.
  std::string OnlyLine() {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    sink_->Clear();
    return lines.empty() ? std::string() : lines[0];
  }

  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  orvex::Context ctx_ = Background();
};

TEST_F(SpdLoggerTest, LevelsFilterRecords) {
  using logger::Level;
  // Ordered from least to most severe, and in the same order as the six log calls below, so the
  // expected lines built from it come out in the order they were written.
  const Level all[] = {logger::TraceLevel, logger::DebugLevel, logger::InfoLevel,
                       logger::WarnLevel,  logger::ErrorLevel, logger::FatalLevel};
  for (Level set : all) {
    SCOPED_TRACE(set.String());
    // With the level at warn, for example, the first three calls write nothing and the sink must
    // hold exactly the warn, error and fatal lines. Plain and formatted calls are mixed so that
    // both kinds pass through the level check.
    auto l = Make({spdlogger::WithLevel(set)});
    l->Trace(ctx_, "m");
    l->Debug(ctx_, "m");
    l->Info(ctx_, "m");
    l->Warnf(ctx_, "{}", "m");
    l->Errorf(ctx_, "{}", "m");
    l->Fatal(ctx_, "m");
    std::vector<std::string> want;
    for (Level rec : all) {
      // V must give the same answer as the filter that decides whether a record is written, since
      // callers use it to skip work.
      EXPECT_EQ(l->V(rec), rec >= set) << rec.String();
      if (rec >= set) {
        want.push_back(fmt::format("timestamp=2026-12-20T16:31:53.123Z level={} msg=m\n",
                                   rec.String()));
      }
    }
    EXPECT_EQ(Lines(), want);
    // The sink outlives the loop's logger, so lines left here would be counted against the next
    // level.
    sink_->Clear();
  }
}

TEST_F(SpdLoggerTest, LevelSetterAndOptionsAgree) {
  auto l = Make();
  EXPECT_FALSE(l->V(logger::DebugLevel));
  l->Level(logger::DebugLevel);
  EXPECT_TRUE(l->V(logger::DebugLevel));
  EXPECT_EQ(l->Options().Level, logger::DebugLevel);
  l->Debug(ctx_, "now");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=debug msg=now\n");
  // Init returns an error value that tests false when there is none. It changes the logger in
  // place, so the sink and clock given to Make still serve the record logged below.
  ASSERT_FALSE(l->Init({spdlogger::WithLevel(logger::ErrorLevel)}));
  EXPECT_FALSE(l->V(logger::WarnLevel));
  // A level outside the six is emitted by its value and printed as "info".
  EXPECT_TRUE(l->V(logger::Level(7)));
  // The logger stands at error level here, so this record gets through only because 7 compares as
  // at least as severe as ErrorLevel.
  l->Log(ctx_, logger::Level(7), "odd");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=odd\n");
}

// The " WARN " row shows that level names are matched without regard to case or surrounding
// blanks, while an empty text is an error and not a default.
TEST(SpdLoggerParse, LevelsAndFormatsFromText) {
  const struct {
    const char* text;
    bool ok;
    logger::Level want;
  } levels[] = {{"trace", true, logger::TraceLevel}, {"debug", true, logger::DebugLevel},
                {"info", true, logger::InfoLevel},   {" WARN ", true, logger::WarnLevel},
                {"error", true, logger::ErrorLevel}, {"fatal", true, logger::FatalLevel},
                {"verbose", false, {}},              {"", false, {}}};
  for (const auto& c : levels) {
    SCOPED_TRACE(c.text);
    auto got = logger::ParseLevel(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    // The value may be read only from a successful result; for the failing rows the check ends at
    // ok().
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  const struct {
    const char* text;
    bool ok;
    Format want;
  } formats[] = {{"text", true, Format::kText},
                 {"JSON", true, Format::kJSON},
                 {"stdlog", true, Format::kStdlog},
                 {"xml", false, {}}};
  for (const auto& c : formats) {
    SCOPED_TRACE(c.text);
    auto got = ParseFormat(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      // The name of a format must parse back to the same format, so a new one needs its entry in
      // both functions.
      EXPECT_EQ(*ParseFormat(FormatName(c.want)), c.want);
    }
  }
  EXPECT_EQ(ParseFormat("xml").error().Text(), "invalid log format");
}

// Values of fields, as the text form writes them and as the JSON form carries them.
struct FieldCase {
  const char* name;
  Value value;
  // Written with the quotes and escapes the text form adds, so it is compared as is.
  std::string text;      // the token after "k="
  // Compared after parsing, so it holds the decoded value with its JSON type: -42 must be a number
  // and not the string "-42".
  nlohmann::json json;   // the value under "k"
};

// Bytes that are not UTF-8 are replaced one by one: the three bytes ED A0 80, an encoded
// surrogate, give three U+FFFD. The largest uint64_t checks that it is not squeezed through a
// signed type or a double. A map becomes one quoted token in text but an object in JSON. Some
// literals are split, as in "\xFF" "b", because a hex escape would otherwise take the following b
// as another digit.
std::vector<FieldCase> FieldCases() {
  return {
      {"plain", Value("abc"), "abc", "abc"},
      {"blank", Value("hello world"), "\"hello world\"", "hello world"},
      {"empty", Value(""), "\"\"", ""},
      {"newline", Value("a\nb\r\n"), "\"a\\nb\\r\\n\"", "a\nb\r\n"},
      {"quote and backslash", Value("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"",
       "say \"hi\" \\o/"},
      {"equals", Value("a=b"), "\"a=b\"", "a=b"},
      {"tab and escape", Value("a\tb\x1b[0m"), "\"a\\tb\\u001b[0m\"", "a\tb\x1b[0m"},
      {"unicode", Value("h\xC3\xA9llo\xE2\x9C\x93\xF0\x9F\x98\x80"),
       "h\xC3\xA9llo\xE2\x9C\x93\xF0\x9F\x98\x80", "h\xC3\xA9llo\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {"not utf-8", Value("a\xFF" "b\xC3"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"surrogate bytes", Value("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"int", Value(-42), "-42", -42},
      {"uint", Value(uint64_t{18446744073709551615u}), "18446744073709551615",
       uint64_t{18446744073709551615u}},
      {"double", Value(0.5), "0.5", 0.5},
      {"bool", Value(true), "true", true},
      {"null", Value(nullptr), "<nil>", nullptr},
      {"error", Value(orvex::Error::New("bad\nthing")), "\"bad\\nthing\"", "bad\nthing"},
      {"map", Value(Value::Map{{"a", Value(1)}, {"b", Value("x y")}}), "\"{a: 1, b: x y}\"",
       nlohmann::json{{"a", 1}, {"b", "x y"}}},
  };
}

TEST_F(SpdLoggerTest, FieldsInTheTextForm) {
  for (const FieldCase& c : FieldCases()) {
    SCOPED_TRACE(c.name);
    // A logger per case keeps the fields apart, since they belong to the logger and not to the
    // record.
    Make({logger::WithFields({"k", c.value})})->Info(ctx_, "m");
    EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=m k=" + c.text + "\n");
  }
}

TEST_F(SpdLoggerTest, FieldsInTheJSONForm) {
  // The exact line is checked once because it fixes the order of the keys; the parsed objects
  // compared in the loop below cannot show it.
  Make({WithFormat(Format::kJSON), logger::WithFields({"k", "v"})})->Info(ctx_, "m");
  EXPECT_EQ(OnlyLine(),
            "{\"timestamp\":\"2026-12-20T16:31:53.123Z\",\"level\":\"info\",\"msg\":\"m\","
            "\"k\":\"v\"}\n");
  for (const FieldCase& c : FieldCases()) {
    SCOPED_TRACE(c.name);
    // The value as the message and the key as well: every text of the record is escaped.
    std::string text = c.value.String();
    // The value's text also serves as the message and as a second key with the value 1, so a
    // single record sends the same awkward bytes through all three places where text is written.
    Make({WithFormat(Format::kJSON), logger::WithFields({"k", c.value, text, 1})})
        ->Info(ctx_, text);
    std::string line = OnlyLine();
    // The first line break found must be the last character: the one in "a\nb\r\n" has to be
    // escaped, or the record would span several lines.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["k"], c.json);
    // For string values the expected text is the decoded JSON one, which already has U+FFFD in
    // place of bad bytes; the raw text would not match in the "not utf-8" case.
    std::string clean = c.json.is_string() ? c.json.get<std::string>() : text;
    // For values of other kinds only the entry under "k" is compared.
    if (c.value.kind() != Value::Kind::kString) continue;
    EXPECT_EQ(j["msg"], clean);
    EXPECT_EQ(j[clean], 1);
  }
}

TEST_F(SpdLoggerTest, HowFieldListsAreRead) {
  const struct {
    const char* name;
    // A map takes up one place in the list and not two, so in the second case "c" and 3 after it
    // still pair up. A key that is no text is written as its text, 7 as "7=", and keys follow the
    // same quoting rule as values.
    std::vector<Value> fields;
    std::string tail;
  } cases[] = {
      {"pairs", {"a", 1, "b", "two"}, " a=1 b=two"},
      {"a map adds its entries", {Value(Value::Map{{"x-request-id", Value("id1")}}), "c", 3},
       " x-request-id=id1 c=3"},
      {"a lone value", {"a", 1, "orphan"}, " a=1 !BADKEY=orphan"},
      {"a key that is not a text", {7, "seven"}, " 7=seven"},
      {"a key that needs quotes", {"a key", "v"}, " \"a key\"=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({logger::WithFields(c.fields)})->Info(ctx_, "m");
    EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=m" + c.tail + "\n");
  }
}

TEST_F(SpdLoggerTest, MessagesAndErrors) {
  const orvex::Error boom = orvex::Error::New("boom");
  auto l = Make();
  l->Error(ctx_, "Server register error", boom);
  EXPECT_EQ(OnlyLine(),
            "timestamp=2026-12-20T16:31:53.123Z level=error msg=\"Server register error\" "
            "error=boom\n");
  // Here the error is only an argument for the second placeholder, so it ends up inside the
  // message and no error= pair follows, unlike in the plain call above.
  l->Errorf(ctx_, "handler: {} err: {}", "Greeter.Hello", boom);
  EXPECT_EQ(OnlyLine(),
            "timestamp=2026-12-20T16:31:53.123Z level=error msg=\"handler: Greeter.Hello err: "
            "boom\"\n");
  l->Info(ctx_, "two\nlines");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=\"two\\nlines\"\n");

  auto j = Make({WithFormat(Format::kJSON)});
  j->Error(ctx_, "failed", boom);
  // Comparing the whole object, and not single keys, also fails on a key that should not be there,
  // such as an empty error or stack trace.
  EXPECT_EQ(nlohmann::json::parse(OnlyLine()),
            (nlohmann::json{{"timestamp", "2026-12-20T16:31:53.123Z"},
                            {"level", "error"},
                            {"msg", "failed"},
                            {"error", "boom"}}));
}

TEST_F(SpdLoggerTest, RecordKeysFollowTheOptions) {
  // An option is just a callable that changes the Options, so settings can be made by a lambda
  // directly.
  auto l = Make({[](logger::Options& o) {
    o.TimeKey = "ts";
    o.LevelKey = "lvl";
    o.MessageKey = "message";
    o.ErrorKey = "err";
  }});
  l->Warn(ctx_, "m", orvex::Error::New("e"));
  EXPECT_EQ(OnlyLine(), "ts=2026-12-20T16:31:53.123Z lvl=warn message=m err=e\n");
}

TEST_F(SpdLoggerTest, FatalWritesAndReturns) {
  auto l = Make();
  // The second call and the check after it run only if this one returns, which is how the test
  // shows that the process goes on.
  l->Fatal(ctx_, "cannot set up", orvex::Error::New("no meter"));
  l->Fatalf(ctx_, "still {}", "here");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "timestamp=2026-12-20T16:31:53.123Z level=fatal msg=\"cannot set up\" "
                         "error=\"no meter\"\n",
                         "timestamp=2026-12-20T16:31:53.123Z level=fatal msg=\"still here\"\n"}));
}

TEST_F(SpdLoggerTest, CloneAndFieldsLeaveTheOriginalAsItWas) {
  auto base = Make({logger::WithFields({"a", 1}), logger::WithName("base")});
  // WithFields replaces the whole field list, so this clone prints b=2 without a=1; Fields on the
  // next logger appends, and prints a=1 b=2.
  auto replaced =
      base->Clone({logger::WithFields({"b", 2}), spdlogger::WithLevel(logger::DebugLevel)});
  auto added = base->Fields({"b", 2});
  auto json = base->Clone({WithFormat(Format::kJSON)});
  auto same = base->Clone();

  // Writes nothing, as base is still at info level: the debug level given to the clone must not
  // leak back. The expected list therefore starts with the clone's debug line.
  base->Debug(ctx_, "hidden");
  replaced->Debug(ctx_, "m");
  added->Info(ctx_, "m");
  json->Info(ctx_, "m");
  same->Info(ctx_, "m");
  base->Info(ctx_, "m");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "timestamp=2026-12-20T16:31:53.123Z level=debug msg=m b=2\n",
                         "timestamp=2026-12-20T16:31:53.123Z level=info msg=m a=1 b=2\n",
                         "{\"timestamp\":\"2026-12-20T16:31:53.123Z\",\"level\":\"info\","
                         "\"msg\":\"m\",\"a\":1}\n",
                         "timestamp=2026-12-20T16:31:53.123Z level=info msg=m a=1\n",
                         "timestamp=2026-12-20T16:31:53.123Z level=info msg=m a=1\n"}));
  EXPECT_EQ(base->Options().Fields, (std::vector<Value>{"a", 1}));
  EXPECT_EQ(added->Options().Fields, (std::vector<Value>{"a", 1, "b", 2}));
  EXPECT_EQ(base->Options().Level, logger::InfoLevel);
  // A clone keeps the options it was not asked to change, here the name.
  EXPECT_EQ(replaced->Name(), "base");
  EXPECT_EQ(base->String(), "spdlog");

  // A level set on the original later reaches neither its earlier clones nor them it.
  same->Level(logger::ErrorLevel);
  EXPECT_TRUE(base->V(logger::InfoLevel));
  base->Level(logger::DebugLevel);
  EXPECT_FALSE(same->V(logger::InfoLevel));
  // A clone copies the options as they are when it is made, so one taken after Level sees the new
  // level, while the earlier clone keeps its own.
  EXPECT_EQ(base->Clone()->Options().Level, logger::DebugLevel);
}

TEST_F(SpdLoggerTest, InitWithAnotherContextKeepsFormatAndDestination) {
  auto l = Make({WithFormat(Format::kJSON)});
  auto [ctx, cancel] = WithCancel(Background());
  // Replaces the options' context, which also carries the format setting, so the form has to be
  // carried over to the new one. That the next record reaches sink_ shows the destination survives
  // as well.
  ASSERT_FALSE(l->Init({logger::WithContext(ctx), logger::WithName("svc")}));
  l->Info(ctx_, "m");
  // A line in the text form would make the parser throw, so this checks the form as well as the
  // message.
  EXPECT_EQ(nlohmann::json::parse(OnlyLine())["msg"], "m");
  EXPECT_EQ(l->Name(), "svc");
  ASSERT_FALSE(l->Init({WithFormat(Format::kText)}));
  l->Info(ctx_, "m");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=m\n");
  cancel();
}

TEST_F(SpdLoggerTest, TheLastDestinationOptionWins) {
  auto out = std::make_shared<std::ostringstream>();
  // Make puts WithSink first, so the writer given here comes later and wins. The logger below is
  // built without Make to get the opposite order, the writer first and the sink last.
  auto to_stream = Make({WithWriter(out)});
  auto back_to_sink =
      spdlogger::NewLogger({WithWriter(out), WithSink(sink_), logger::WithTimeFunc(FixedTime)});
  to_stream->Info(ctx_, "to stream");
  back_to_sink->Info(ctx_, "to sink");
  // The full comparison also shows that the second logger, which was given the same stream before
  // its sink, wrote nothing to it.
  EXPECT_EQ(out->str(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=\"to stream\"\n");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=\"to sink\"\n");
  // A clone that changes only other options writes where its original does.
  to_stream->Clone({logger::WithFields({"c", 1})})->Info(ctx_, "again");
  EXPECT_THAT(out->str(), HasSubstr("msg=again c=1\n"));
  // Compares the raw pointer, so the default must refer to the global std::cerr itself and not to
  // another stream on the same descriptor.
  EXPECT_EQ(spdlogger::NewLogger()->Options().Out.get(), &std::cerr);
}

// A directory for one test. Files are deleted before the directory because rmdir removes only an
// empty one, so a file created there by any path other than File's would keep it from being
// removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's in place, so it needs a writable string that
    // ends with them. On failure the path stays empty and the destructor skips rmdir.
    std::string tmpl = ::testing::TempDir() + "spdlogger_XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    for (const auto& f : files_) std::remove(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  // Only builds the path and notes it for deletion; it creates nothing. Deleting a name that was
  // never created fails without effect.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SpdLoggerTest, FileSinksAppendAndFlushEveryRecord) {
  TempDir dir;
  std::string path = dir.File("app.log");
  {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the sink opens the file.
    std::ofstream(path) << "earlier\n";
  }
  Result<Sink> file = OpenFile(path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  auto l = spdlogger::NewLogger({WithSink(*file), logger::WithTimeFunc(FixedTime)});
  l->Fatal(ctx_, "last words");
  // Read while the logger still holds the file: the record was flushed as it was written.
  EXPECT_EQ(ReadFile(path),
            "earlier\ntimestamp=2026-12-20T16:31:53.123Z level=fatal msg=\"last words\"\n");

  // Opening alone must empty the file, before any record is written, even while the first sink
  // still has it open.
  Result<Sink> truncated = OpenFile(path, /*truncate=*/true);
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(ReadFile(path), "");

  // Below a plain file no directory can be made.
  Result<Sink> missing = OpenFile(path + "/app.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr("open log file"));
}

TEST_F(SpdLoggerTest, StandardErrorByDefault) {
  // The redirection is made on the descriptor, so it catches what goes through std::cerr, through
  // C stdio and through direct writes alike. The old descriptor is kept in a duplicate to be put
  // back afterwards.
  TempDir dir;
  std::string path = dir.File("stderr.log");
  int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Anything already buffered has to leave for the real standard error now, or it would land in
  // the file ahead of the expected first line.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(file, STDERR_FILENO), 0);
  spdlogger::NewLogger({logger::WithTimeFunc(FixedTime)})->Warn(ctx_, "to stderr");
  stdlog::Print("from the standard logger");
  // Flushed before the descriptor is put back, or text still buffered would miss the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::string got = ReadFile(path);
  // The first line is known exactly because of the fixed clock. The standard logger's line starts
  // with the current time, so only its end is compared.
  EXPECT_THAT(got, ::testing::StartsWith(
                       "timestamp=2026-12-20T16:31:53.123Z level=warn msg=\"to stderr\"\n"));
  EXPECT_THAT(got, ::testing::EndsWith(" from the standard logger\n"));
}

// Sets TZ for one test, so local times are known.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none. When two of these are nested, the inner one restores the outer one's zone first and
    // the outer one then restores the original.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(SpdLoggerTest, StdlogFormatMatchesTheStandardLogger) {
  ScopedTZ tz("UTC");
  auto l = Make({WithFormat(Format::kStdlog)});
  // The message ends in a line break, yet the expected line has just one: the message's own is
  // dropped and the sink's formatter adds it. The break inside "two\nlines" below is escaped
  // instead, without quotes around the message, while the field value with a blank is quoted.
  l->Info(ctx_, "orvex: 4 processors (cgroup quota)\n");
  l->Warn(ctx_, "register failed", orvex::Error::New("no route"));
  l->Fields({"node", "a b"})->Info(ctx_, "two\nlines");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "2026/12/20 16:31:53 orvex: 4 processors (cgroup quota)\n",
                         "2026/12/20 16:31:53 register failed error=\"no route\"\n",
                         "2026/12/20 16:31:53 two\\nlines node=\"a b\"\n"}));
  // The prefix has the standard logger's own shape, in local time.
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} $)");
  EXPECT_TRUE(std::regex_match(stdlog::Prefix(), shape));
  // Prefix gives the current time, so only its length is used here: "2026/12/20 16:31:53 " has 20
  // characters, and the first 20 of the logger's line must have the same shape.
  EXPECT_TRUE(std::regex_match(Lines()[0].substr(0, stdlog::Prefix().size()), shape));

  // The logger made under UTC must follow the change, so local time is worked out for each record:
  // 16:31:53 UTC plus three hours prints as 19:31:53.
  ScopedTZ east("UTC-3");  // POSIX sign: three hours ahead of UTC
  l->Info(ctx_, "local");
  EXPECT_EQ(Lines().back(), "2026/12/20 19:31:53 local\n");
}

TEST_F(SpdLoggerTest, StacktraceStaysInsideTheRecord) {
  auto text = Make({logger::WithAddStacktrace(true)});
  text->Info(ctx_, "m");
  std::string line = OnlyLine();
  EXPECT_THAT(line, HasSubstr(" stacktrace=\""));
  // A stack has one frame per line, so this holds only if the breaks between frames are escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  Make({logger::WithAddStacktrace(true), WithFormat(Format::kJSON)})->Info(ctx_, "m");
  auto j = nlohmann::json::parse(OnlyLine());
  ASSERT_TRUE(j["stacktrace"].is_string());
  // Parsing has undone the escapes, so the line breaks between frames show up again in the value.
  EXPECT_THAT(j["stacktrace"].get<std::string>(), HasSubstr("\n"));  // several frames

  Make()->Info(ctx_, "m");
  EXPECT_THAT(OnlyLine(), Not(HasSubstr("stacktrace")));
}

TEST_F(SpdLoggerTest, ContextPairsFollowTheFieldsWithoutRepeatingThem) {
  // Returns the key "a", which the logger's own fields also hold: the field's a=1 must stay and
  // "from context" be dropped, while trace-id is new and goes at the end.
  auto attrs = [](const orvex::Context&) {
    return std::vector<Value>{"trace-id", "t1", "a", "from context"};
  };
  auto l = Make({logger::WithContextAttrFuncs({attrs}), logger::WithFields({"a", 1})});
  l->Info(ctx_, "m");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=m a=1 trace-id=t1\n");
  // An absent context has no pairs.
  l->Info(orvex::Context(), "m");
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=m a=1\n");
}

TEST_F(SpdLoggerTest, AccessLine) {
  auto l = Make();
  LogAccess(l, ctx_, {"/greeter.Greeter/Hello", "OK", 1500us, "abc"});
  // An empty request id leaves out the pair altogether instead of writing an empty value. The
  // latency is scaled to a readable unit: 1500us above prints as 1.5ms, and this one as 2s.
  LogAccess(l, ctx_, {"/greeter.Greeter/Hello", "NotFound", 2s, ""});
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "timestamp=2026-12-20T16:31:53.123Z level=info msg=request "
                         "method=/greeter.Greeter/Hello code=OK latency=1.5ms x-request-id=abc\n",
                         "timestamp=2026-12-20T16:31:53.123Z level=info msg=request "
                         "method=/greeter.Greeter/Hello code=NotFound latency=2s\n"}));
  sink_->Clear();
  // The request id the context gives is not repeated.
  auto attrs = [](const orvex::Context&) { return std::vector<Value>{"x-request-id", "abc"}; };
  LogAccess(l->Clone({logger::WithContextAttrFuncs({attrs})}), ctx_, {"/m", "OK", 1ms, "abc"});
  EXPECT_EQ(OnlyLine(), "timestamp=2026-12-20T16:31:53.123Z level=info msg=request method=/m "
                        "code=OK latency=1ms x-request-id=abc\n");
  l->Level(logger::WarnLevel);
  LogAccess(l, ctx_, {"/m", "OK", 1ms, "abc"});
  LogAccess(nullptr, ctx_, {"/m", "OK", 1ms, "abc"});
  EXPECT_TRUE(Lines().empty());
  // The pairs belong to the single record; if they were added to the logger, each access line
  // would repeat those of the calls before it.
  EXPECT_TRUE(l->Options().Fields.empty());

  // Another logger gets the pairs as fields of the record.
  auto rec = logger::NewRecordingLogger();
  LogAccess(rec, ctx_, {"/m", "Internal", 3ms, ""});
  auto records = rec->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "request");
  // The latency is handed over as text and not as a number, so another logger prints it in the
  // same way.
  EXPECT_EQ(records[0].fields,
            (std::vector<Value>{"method", "/m", "code", "Internal", "latency", "3ms"}));
}

// A request served through the request-id hook and the logger wrapper, with this logger as the
// process's default logger: every line logged through the request's logger names the request.
class RequestLoggerTest : public SpdLoggerTest {
 protected:
  void SetUp() override {
    requestid::RegisterLogAttributes();  // before the logger is made, as at start-up
    // The logger takes the context attribute functions registered by the time it is made, so with
    // these two steps swapped its lines would lack the request id.
    logger::SetDefaultLogger(Make());
  }
  // The default logger is shared by the whole process and writes to this fixture's sink, so it is
  // replaced before another test runs.
  void TearDown() override { logger::SetDefaultLogger(nullptr); }
};

TEST_F(RequestLoggerTest, EveryLineOfARequestCarriesItsId) {
  const struct {
    const char* name;
    bool request_id_outside;  // the hook order: the presets put the logger wrapper outside
    std::vector<std::string> headers;
    std::string want_id;  // empty: a generated one
    bool debug;
  } cases[] = {
      {"preset order, new id", false, {}, "", false},
      {"preset order, caller's id", false, {"x-request-id", "abc"}, "abc", false},
      {"request id outside, new id", true, {}, "", false},
      {"request id outside, debug", true, {"x-request-id", "abc", "x-debug", "true"}, "abc", true},
      {"preset order, debug", false, {"x-debug", "true"}, "", true},
  };
  auto req = std::make_shared<server::testing::FakeRequest>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    // Each hook wraps the chain built so far, so the last in this list is outermost and sees the
    // request first. As listed, the logger wrapper is outside the request-id hook; the swap turns
    // that round.
    std::vector<server::HookHandler> hooks = {requestid::NewServerHandler,
                                              loggerwrapper::NewServerHandler()};
    if (c.request_id_outside) std::swap(hooks[0], hooks[1]);
    std::string id;
    server::FuncHandler chain = [&](const orvex::Context& ctx,
                                    const std::shared_ptr<server::Request>&,
                                    codec::AnyRef) -> orvex::Error {
      // Kept outside the handler so the lines can be checked against it afterwards. The hook must
      // have put the id in the context by now, as the result is dereferenced without a check.
      id = *ctx.Value<requestid::RequestIdKey, std::string>();
      auto l = loggerwrapper::FromIncomingContext(ctx);
      l->Info(ctx, "working");
      l->Infof(ctx, "step {}", 2);
      l->Fields({"k", "v"})->Warn(ctx, "slow");
      // The default logger is at info level, so this is written only when the x-debug header has
      // lowered the level for this request.
      l->Debug(ctx, "detail");
      // An error gives the wrapper something to log in the debug cases, and must also come back
      // out through both hooks, which the ASSERT_TRUE on the chain checks.
      return orvex::Error::New("boom");
    };
    for (const auto& h : hooks) chain = h(chain);
    metadata::Metadata md = metadata::New();
    md.Set(c.headers);
    ASSERT_TRUE(chain(metadata::NewIncomingContext(Background(), md), req, nullptr));
    if (c.want_id.empty()) {
      // A generated id differs from run to run, so only its length is checked.
      EXPECT_EQ(id.size(), 36u) << id;
    } else {
      EXPECT_EQ(id, c.want_id);
    }
    std::vector<std::string> lines = Lines();
    // working, step 2, slow; with x-debug also detail and the wrapper's handler error line.
    ASSERT_EQ(lines.size(), c.debug ? 5u : 3u);
    if (c.debug) {
      // The wrapper logs the handler's error with its own context. In the preset order that
      // context is the one outside the request-id hook, so it names no request.
      std::string wrapper_line = lines.back();
      // The wrapper logs after the handler has returned, so its line is the last. It is taken off
      // the list because the loop below demands the id in each line, which this one lacks in the
      // preset order.
      lines.pop_back();
      EXPECT_THAT(wrapper_line, HasSubstr("msg=\"handler: Greeter.Hello err: boom\""));
      EXPECT_EQ(wrapper_line.find(" x-request-id=") != std::string::npos, c.request_id_outside)
          << wrapper_line;
    }
    const std::string tag = " x-request-id=" + id;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      size_t at = line.find(tag);
      ASSERT_NE(at, std::string::npos);
      // Searches for the key alone, without the id, so that a second pair with a different value
      // is found too.
      EXPECT_EQ(line.find(" x-request-id=", at + 1), std::string::npos);  // once
    }
  }
}

}  // namespace
}  // namespace orvex::spdlogger
