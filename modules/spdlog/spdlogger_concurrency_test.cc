// Many threads logging at once: lines stay whole, and changing a logger while others log through
// it is safe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/codec/json.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::spdlogger {
namespace {

constexpr int kThreads = 8;
constexpr int kRecords = 300;

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line is one whole record of one thread, and each thread's records arrive in order.
void ExpectWholeLines(const std::vector<std::string>& lines, const std::string& payload) {
  ASSERT_EQ(lines.size(), size_t{kThreads} * kRecords);
  const std::regex re("^timestamp=\\S+ level=info msg=\"record (\\d+)\" thread=(\\d+) payload=\"" +
                      payload + "\"$");
  std::map<int, int> next;  // thread -> next record number
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int record = std::stoi(m[1]), thread = std::stoi(m[2]);
    EXPECT_EQ(record, next[thread]++) << line;
  }
  EXPECT_EQ(next.size(), size_t{kThreads});
}

// One long value per record, so that a torn write would show.
std::string Payload() {
  std::string p;
  for (int i = 0; i < 40; ++i) p += "lorem ipsum ";
  return p;
}

TEST(SpdLoggerConcurrency, LoggersMadeApartShareALockPerStream) {
  auto out = std::make_shared<std::ostringstream>();
  // Two loggers made independently on one stream, and clones of each: they must not interleave,
  // and the stream (which is not thread-safe itself) must see one writer at a time.
  std::vector<std::shared_ptr<logger::Logger>> roots = {spdlogger::NewLogger({WithWriter(out)}),
                                                        spdlogger::NewLogger({WithWriter(out)})};
  const std::string payload = Payload();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto l = roots[t % 2]->Fields({"thread", t, "payload", payload});
      for (int i = 0; i < kRecords; ++i) l->Infof(Background(), "record {}", i);
    });
  }
  for (auto& th : threads) th.join();
  ExpectWholeLines(SplitLines(out->str()), payload);
}

TEST(SpdLoggerConcurrency, ManyThreadsToOneFile) {
  std::string path = ::testing::TempDir() + "spdlogger_concurrency_" +
                     std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log";
  Result<Sink> file = OpenFile(path, /*truncate=*/true);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  auto base = spdlogger::NewLogger({WithSink(*file)});
  const std::string payload = Payload();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto l = base->Clone({logger::WithFields({"thread", t, "payload", payload})});
      for (int i = 0; i < kRecords; ++i) l->Infof(Background(), "record {}", i);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  ExpectWholeLines(SplitLines(content.str()), payload);
  std::remove(path.c_str());
}

// A sink of the test's own that keeps the lines.
class LinesSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

TEST(SpdLoggerConcurrency, InitAndLevelWhileOthersLog) {
  auto sink = std::make_shared<LinesSink>();
  auto l = spdlogger::NewLogger({WithSink(sink)});
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !done.load() || i < 200; ++i) {
        if (l->V(logger::InfoLevel)) l->Info(Background(), "m", t);
        l->Clone()->Warnf(Background(), "w {}", i);
        (void)l->Options();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    l->Level(i % 2 ? logger::InfoLevel : logger::ErrorLevel);
    ASSERT_FALSE(l->Init({WithFormat(i % 3 ? Format::kJSON : Format::kText),
                          logger::WithFields({"round", i})}));
  }
  done = true;
  for (auto& th : writers) th.join();
  // Each line is a whole record in one of the two forms.
  for (const std::string& line : sink->Lines()) {
    if (line.front() == '{') {
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    } else {
      EXPECT_THAT(line, ::testing::StartsWith("timestamp=")) << line;
    }
  }
}

}  // namespace
}  // namespace orvex::spdlogger
