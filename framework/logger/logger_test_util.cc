/*
 * Stores log records in memory for tests to inspect. Each logger guards its own options and Init
 * count with its mutex, while the records live in a Sink that has a separate lock and is shared
 * between derived loggers. Write copies the options, adds the context attributes and passes the
 * finished record to the Sink, which wakes any waiting caller.
 */
#include "framework/logger/logger_test_util.h"

#include <utility>

namespace orvex::logger {

class RecordingLogger::Sink {
 public:
  void Add(RecordedEntry e) {
    {
      std::lock_guard lk(mu_);
      records_.push_back(std::move(e));
    }
    // Notifies after the lock is released, so a woken waiter can take it at once. All waiters are
    // woken because their predicates may differ.
    cv_.notify_all();
  }
  std::vector<RecordedEntry> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }
  bool WaitFor(const std::function<bool(const std::vector<RecordedEntry>&)>& pred,
               std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping, so earlier records count. It runs under the lock
    // and must not call back into this sink.
    return cv_.wait_for(lk, timeout, [&] { return pred(records_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEntry> records_;
};

const Value* RecordedEntry::Field(std::string_view key) const {
  // Writing i + 1 < size avoids unsigned underflow on an empty list and skips a last key without a
  // value. The first match wins.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].String() == key) return &fields[i + 1];
  }
  return nullptr;
}

RecordingLogger::RecordingLogger(logger::Options opts, std::shared_ptr<Sink> sink)
    : opts_(std::move(opts)), sink_(std::move(sink)) {}

std::shared_ptr<Logger> RecordingLogger::Clone(const std::vector<Option>& opts) const {
  logger::Options copy = Options();
  for (const auto& opt : opts) {
    if (opt) opt(copy);
  }
  return std::make_shared<RecordingLogger>(std::move(copy), sink_);
}

std::shared_ptr<Logger> RecordingLogger::Fields(std::vector<Value> fields) const {
  logger::Options copy = Options();
  copy.Fields.insert(copy.Fields.end(), std::make_move_iterator(fields.begin()),
                     std::make_move_iterator(fields.end()));
  return std::make_shared<RecordingLogger>(std::move(copy), sink_);
}

orvex::Error RecordingLogger::Init(const std::vector<Option>& opts) {
  std::lock_guard lk(mu_);
  ++init_calls_;
  for (const auto& opt : opts) {
    // Options run while mu_ is held, so they must not call this logger.
    if (opt) opt(opts_);
  }
  return {};
}

void RecordingLogger::Level(logger::Level level) {
  std::lock_guard lk(mu_);
  opts_.Level = level;
}

std::string RecordingLogger::Name() const {
  std::lock_guard lk(mu_);
  return opts_.Name;
}

logger::Options RecordingLogger::Options() const {
  std::lock_guard lk(mu_);
  return opts_;
}

bool RecordingLogger::V(logger::Level level) const {
  std::lock_guard lk(mu_);
  return opts_.Level.Enabled(level);
}

// Does no level check of its own, so a direct call is recorded at any level.
void RecordingLogger::Write(const orvex::Context& ctx, const Entry& entry) {
  // One snapshot supplies both fields and attribute functions, and those functions run without mu_
  // held.
  logger::Options o = Options();
  RecordedEntry r{entry.level, entry.message, entry.error, o.Fields};
  std::vector<Value> attrs = ContextAttrs(o, ctx);
  r.fields.insert(r.fields.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  sink_->Add(std::move(r));
}

std::vector<RecordedEntry> RecordingLogger::Records() const { return sink_->Records(); }

void RecordingLogger::Clear() { sink_->Clear(); }

bool RecordingLogger::WaitFor(const std::function<bool(const std::vector<RecordedEntry>&)>& pred,
                              std::chrono::nanoseconds timeout) const {
  return sink_->WaitFor(pred, timeout);
}

int RecordingLogger::InitCalls() const {
  std::lock_guard lk(mu_);
  return init_calls_;
}

std::shared_ptr<RecordingLogger> NewRecordingLogger(const std::vector<Option>& opts) {
  return std::make_shared<RecordingLogger>(NewOptions(opts),
                                           std::make_shared<RecordingLogger::Sink>());
}

}  // namespace orvex::logger
