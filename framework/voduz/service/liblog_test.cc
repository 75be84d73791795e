// The libraries' log lines as records of the default logger: one record per line whatever the
// text holds, in JSON and in text form, at the library's level, cut when long, and to standard
// error while the default logger is the do-nothing one.
#include "framework/voduz/service/liblog.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/stdlog.h"
#include "framework/codec/json.h"
#include "framework/logger/logger.h"
#include "framework/logger/logger_test_util.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::voduz {
namespace {

constexpr std::string_view kForged = "zz\n{\"level\":\"error\",\"msg\":\"forged\"}\r\nnext";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A writing default logger into a string, for each test; the do-nothing one again afterwards.
class LibraryLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RouteLibraryLogs();
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  }
  void TearDown() override { logger::SetDefaultLogger(nullptr); }

  void UseLogger(spdlogger::Format f, logger::Level level = logger::DebugLevel) {
    logger::SetDefaultLogger(spdlogger::NewLogger(
        {spdlogger::WithWriter(out_), spdlogger::WithFormat(f), logger::WithLevel(level)}));
  }
  std::vector<std::string> Written() const { return Lines(out_->str()); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

// Each source's line: one JSON object, the text whole inside its message, the source named.
TEST_F(LibraryLogTest, EachSourceIsOneJSONRecord) {
  UseLogger(spdlogger::Format::kJSON);
  gpr_log(GPR_ERROR, "value=%s", std::string(kForged).c_str());
  const int grpc_line = __LINE__ - 1;
  // A real line of libprotobuf's: a proto3 string field with bytes that are not UTF-8.
  google::protobuf::StringValue v;
  EXPECT_FALSE(v.ParseFromString(std::string("\x0a\x03\xff\n{", 5)));
  stdlog::Print(std::string(kForged) + "\n");

  const std::vector<std::string> lines = Written();
  ASSERT_EQ(lines.size(), 3u) << out_->str();
  std::vector<nlohmann::json> records;
  for (const auto& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    records.push_back(nlohmann::json::parse(line));
  }
  EXPECT_EQ(records[0]["logger"], "grpc");
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "value=" + std::string(kForged));
  EXPECT_EQ(records[0]["caller"], "liblog_test.cc:" + std::to_string(grpc_line));
  EXPECT_EQ(records[1]["logger"], "protobuf");
  EXPECT_EQ(records[1]["level"], "error");
  EXPECT_NE(records[1]["msg"].get<std::string>().find("UTF-8"), std::string::npos) << lines[1];
  EXPECT_EQ(records[2]["logger"], "stdlog");
  EXPECT_EQ(records[2]["level"], "info");
  EXPECT_EQ(records[2]["msg"], kForged);  // one trailing line break dropped
  EXPECT_FALSE(records[2].contains("caller"));
}

TEST_F(LibraryLogTest, TextFormKeepsOneLinePerRecord) {
  UseLogger(spdlogger::Format::kText);
  gpr_log(GPR_ERROR, "value=%s", std::string(kForged).c_str());
  stdlog::Print(kForged);
  const std::vector<std::string> lines = Written();
  ASSERT_EQ(lines.size(), 2u) << out_->str();
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("timestamp=", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_NE(lines[0].find(R"(msg="value=zz\n{\"level\":\"error\",\"msg\":\"forged\"}\r\nnext")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" logger=grpc "), std::string::npos) << lines[0];
}

// The library's level maps onto the logger's, and the logger's level filters.
TEST_F(LibraryLogTest, LevelsMapAndFilter) {
  struct Case {
    gpr_log_severity severity;
    const char* level;
  };
  for (const Case& c : {Case{GPR_LOG_SEVERITY_DEBUG, "debug"}, Case{GPR_LOG_SEVERITY_INFO, "info"},
                        Case{GPR_LOG_SEVERITY_ERROR, "error"}}) {
    out_->str("");
    UseLogger(spdlogger::Format::kJSON);
    gpr_log(__FILE__, __LINE__, c.severity, "at %s", c.level);
    auto lines = Written();
    ASSERT_EQ(lines.size(), 1u) << c.level;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], c.level);
  }
  out_->str("");
  UseLogger(spdlogger::Format::kJSON, logger::ErrorLevel);
  gpr_log(GPR_INFO, "dropped");
  GOOGLE_LOG(WARNING) << "dropped too";
  GOOGLE_LOG(ERROR) << "kept";
  auto lines = Written();
  ASSERT_EQ(lines.size(), 1u) << out_->str();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "kept");
}

TEST_F(LibraryLogTest, LongTextIsCut) {
  UseLogger(spdlogger::Format::kJSON);
  const std::string big(kMaxLibraryLine + 1000, 'x');
  gpr_log(GPR_ERROR, "%s", big.c_str());
  auto lines = Written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], std::string(kMaxLibraryLine, 'x') + "... (1000 bytes cut)");
}

// With the do-nothing default logger the lines still reach standard error, one each, escaped.
TEST_F(LibraryLogTest, WithoutALoggerLinesGoToStandardError) {
  logger::SetDefaultLogger(nullptr);
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "value=%s", std::string(kForged).c_str());
  const int grpc_line = __LINE__ - 1;
  stdlog::Print("two\nlines\n");
  const std::vector<std::string> lines = Lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix_shape = "YYYY/MM/DD HH:MM:SS ";
  // Appended: the same text as a chain of operator+ makes g++ 12 -O3 warn that the inlined move
  // copies out of the small-string buffer (-Warray-bounds), a false positive of its flow analysis.
  std::string want = "grpc error liblog_test.cc:";
  want += std::to_string(grpc_line);
  want += R"(: value=zz\n{"level":"error","msg":"forged"}\r\nnext)";
  EXPECT_EQ(lines[0].substr(prefix_shape.size()), want);
  EXPECT_EQ(lines[1].substr(prefix_shape.size()), R"(two\nlines)");
}

// A logger that logs through a library while it writes: the inner line goes to standard error
// instead of back into the logger.
TEST_F(LibraryLogTest, LineLoggedWhileWritingDoesNotRecurse) {
  auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
  struct Reentering final : logger::Logger {
    explicit Reentering(std::shared_ptr<logger::RecordingLogger> r) : rec(std::move(r)) {}
    std::shared_ptr<logger::Logger> Clone(const std::vector<logger::Option>&) const override {
      return std::make_shared<Reentering>(rec);
    }
    std::shared_ptr<logger::Logger> Fields(std::vector<logger::Value>) const override {
      return std::make_shared<Reentering>(rec);
    }
    orvex::Error Init(const std::vector<logger::Option>&) override { return {}; }
    void Level(logger::Level) override {}
    std::string Name() const override { return ""; }
    logger::Options Options() const override { return rec->Options(); }
    std::string String() const override { return "reentering"; }
    bool V(logger::Level) const override { return true; }
    void Write(const Context& ctx, const logger::Entry& e) override {
      gpr_log(GPR_ERROR, "inner");
      rec->Write(ctx, e);
    }
    std::shared_ptr<logger::RecordingLogger> rec;
  };
  logger::SetDefaultLogger(std::make_shared<Reentering>(rec));
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "outer");
  const std::vector<std::string> err = Lines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(rec->Records().size(), 1u);
  EXPECT_EQ(rec->Records()[0].message, "outer");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find(": inner"), std::string::npos) << err[0];
}

// Lines from many threads at once, while the default logger is replaced: each is one whole
// record of whichever logger was the default when it was written.
TEST_F(LibraryLogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 100;
  UseLogger(spdlogger::Format::kJSON);
  auto second = std::make_shared<std::ostringstream>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          gpr_log(GPR_ERROR, "t%d\nline %d", t, i);
        } else {
          GOOGLE_LOG(ERROR) << "t" << t << "\nline " << i;
        }
      }
    });
  }
  logger::SetDefaultLogger(spdlogger::NewLogger({spdlogger::WithWriter(second), spdlogger::WithFormat(spdlogger::Format::kJSON)}));
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (const std::string& text : {out_->str(), second->str()}) {
    for (const std::string& line : Lines(text)) {
      ASSERT_TRUE(nlohmann::json::accept(line)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace orvex::voduz
