// A recording logger for tests: it keeps every emitted record (level, message, error, fields)
// instead of writing it.
//
//   auto rec = logger::NewRecordingLogger({logger::WithLevel(logger::DebugLevel)});
//   component_opts.Logger = rec;
//   ...
//   ASSERT_TRUE(rec->WaitFor([](auto& rs) { return rs.size() == 1; }, std::chrono::seconds(10)));
//   EXPECT_EQ(rec->Records()[0].message, "handler: Svc.Call err: boom");
//
// It behaves like a writing logger: V(l) is Options().Level.Enabled(l); Level() changes the
// level; a record's fields are the logger's Fields option followed by the pairs of its context
// attribute functions for the record's context. Clone and Fields return loggers that record into
// the same list, so a per-request clone's records show up in the base logger. Every operation is
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logger/logger.h"

namespace orvex::logger {

struct RecordedEntry {
  logger::Level level;
  std::string message;
  orvex::Error error;
  std::vector<Value> fields;
  // The value of `fields` under `key` (keys are compared as texts), or nullptr.
  const Value* Field(std::string_view key) const;
};

class RecordingLogger final : public Logger {
 public:
  // The list shared by a logger and every logger cloned from it.
  class Sink;

  RecordingLogger(logger::Options opts, std::shared_ptr<Sink> sink);

  std::shared_ptr<Logger> Clone(const std::vector<Option>& opts = {}) const override;
  std::shared_ptr<Logger> Fields(std::vector<Value> fields) const override;
  orvex::Error Init(const std::vector<Option>& opts = {}) override;
  void Level(logger::Level level) override;
  std::string Name() const override;
  logger::Options Options() const override;
  std::string String() const override { return "recording"; }
  bool V(logger::Level level) const override;
  void Write(const orvex::Context& ctx, const Entry& entry) override;

  // Every record written through this logger or its clones, in order.
  std::vector<RecordedEntry> Records() const;
  void Clear();
  // Waits until `pred` holds for the records, or `timeout` passes; returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<RecordedEntry>&)>& pred,
               std::chrono::nanoseconds timeout) const;
  // How many times Init was called on this logger.
  int InitCalls() const;

 private:
  mutable std::mutex mu_;
  logger::Options opts_;
  int init_calls_ = 0;
  std::shared_ptr<Sink> sink_;
};

// A recording logger with NewOptions(opts) and a list of its own.
std::shared_ptr<RecordingLogger> NewRecordingLogger(const std::vector<Option>& opts = {});

}  // namespace orvex::logger
