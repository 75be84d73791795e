// Test doubles for the server tests: a recording broker with recording subscriptions, a
// delivered event, a recorder for retry sleeps, and a minimal server over a Registration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/broker/broker.h"
#include "framework/server/internal/registration.h"
#include "framework/server/server.h"

namespace orvex::server::testing {

using namespace std::chrono_literals;

// Waits on a condition over state guarded by `mu`, bounded so a broken test fails, not hangs.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, 30s, pred);
}

// Key of a context value that names the context in tests.
struct NameKey {};
inline orvex::Context Named(const std::string& name) {
  return WithValue<NameKey>(Background(), name);
}
inline std::string NameOf(const orvex::Context& ctx) {
  const std::string* n = ctx.IsAbsent() ? nullptr : ctx.Value<NameKey, std::string>();
  return n ? *n : std::string();
}

class FakeSubscription : public broker::Subscriber {
 public:
  FakeSubscription(std::string topic, broker::SubscribeOptions opts, orvex::Error unsubscribe_err)
      : topic_(std::move(topic)), opts_(std::move(opts)), err_(std::move(unsubscribe_err)) {}
  broker::SubscribeOptions Options() const override { return opts_; }
  std::string Topic() const override { return topic_; }
  orvex::Error Unsubscribe(const orvex::Context& ctx) override {
    std::lock_guard lk(mu_);
    unsubscribed_with_.push_back(ctx);
    return err_;
  }
  std::vector<orvex::Context> UnsubscribedWith() const {
    std::lock_guard lk(mu_);
    return unsubscribed_with_;
  }

 private:
  const std::string topic_;
  const broker::SubscribeOptions opts_;
  const orvex::Error err_;
  mutable std::mutex mu_;
  std::vector<orvex::Context> unsubscribed_with_;
};

// Records connects, disconnects and subscriptions; can fail Connect and Subscribe.
class FakeBroker : public broker::Broker {
 public:
  struct Subscription {
    std::string topic;
    broker::Handler handler;
    broker::SubscribeOptions opts;
    std::shared_ptr<FakeSubscription> sub;
  };

  orvex::Error connect_err;
  orvex::Error subscribe_err;
  orvex::Error unsubscribe_err;

  std::string Address() const override { return "fake:1"; }
  orvex::Error BatchPublish(const orvex::Context&, const std::vector<broker::Message*>&,
                            const std::vector<broker::PublishOption>&) override {
    return {};
  }
  orvex::Error Connect(const orvex::Context&) override {
    std::lock_guard lk(mu_);
    ++connects_;
    cv_.notify_all();
    return connect_err;
  }
  orvex::Error Disconnect(const orvex::Context&) override {
    std::lock_guard lk(mu_);
    ++disconnects_;
    cv_.notify_all();
    return {};
  }
  orvex::Error Init(const std::vector<broker::Option>&) override { return {}; }
  std::string Name() const override { return "fake"; }
  broker::Options Options() const override { return broker::NewOptions(); }
  orvex::Error Publish(const orvex::Context&, const std::string&, broker::Message*,
                       const std::vector<broker::PublishOption>&) override {
    return {};
  }
  std::string String() const override { return "fakebroker"; }
  orvex::Result<std::shared_ptr<broker::Subscriber>> Subscribe(
      const orvex::Context&, const std::string& topic, broker::Handler handler,
      const std::vector<broker::SubscribeOption>& opts) override {
    if (subscribe_err) return subscribe_err;
    auto so = broker::NewSubscribeOptions(opts);
    auto sub = std::make_shared<FakeSubscription>(topic, so, unsubscribe_err);
    std::lock_guard lk(mu_);
    subs_.push_back({topic, std::move(handler), so, sub});
    return std::shared_ptr<broker::Subscriber>(sub);
  }

  int Connects() const {
    std::lock_guard lk(mu_);
    return connects_;
  }
  int Disconnects() const {
    std::lock_guard lk(mu_);
    return disconnects_;
  }
  bool WaitDisconnects(int n) {
    return WaitUntil(mu_, cv_, [&] { return disconnects_ >= n; });
  }
  // Drops the recorded subscriptions: their handlers hold the server's options, which hold this
  // broker, so a test clears them to break that cycle.
  void Clear() {
    std::lock_guard lk(mu_);
    subs_.clear();
  }
  std::vector<Subscription> Subscriptions() const {
    std::lock_guard lk(mu_);
    return subs_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int disconnects_ = 0;
  std::vector<Subscription> subs_;
};

class FakeEvent : public broker::Event {
 public:
  explicit FakeEvent(broker::Message msg) : msg_(std::move(msg)) {}
  orvex::Error Ack() override { return {}; }
  orvex::Context Context() const override { return Background(); }
  orvex::Error Error() const override { return err_; }
  broker::Message* Message() override { return &msg_; }
  void SetError(orvex::Error err) override { err_ = std::move(err); }
  std::string Topic() const override { return "t"; }

 private:
  broker::Message msg_;
  orvex::Error err_;
};

// An in-memory broker that delivers: Publish hands a copy of the message, as an event, to the
// handler of every subscription of the topic, on the publishing thread, and returns the first
// delivery error (every error is also kept, see Errors). Unsubscribe ends a subscription.
// Publish and Subscribe may be called from any number of threads.
class MemoryBroker : public broker::Broker {
 public:
  std::string Address() const override { return "memory"; }
  orvex::Error BatchPublish(const orvex::Context&, const std::vector<broker::Message*>&,
                            const std::vector<broker::PublishOption>&) override {
    return {};
  }
  orvex::Error Connect(const orvex::Context&) override { return {}; }
  orvex::Error Disconnect(const orvex::Context&) override { return {}; }
  orvex::Error Init(const std::vector<broker::Option>&) override { return {}; }
  std::string Name() const override { return "memory"; }
  broker::Options Options() const override { return broker::NewOptions(); }
  std::string String() const override { return "memory"; }

  orvex::Error Publish(const orvex::Context&, const std::string& topic, broker::Message* msg,
                       const std::vector<broker::PublishOption>&) override {
    std::vector<broker::Handler> handlers;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, sub] : subs_) {
        if (sub.topic == topic) handlers.push_back(sub.handler);
      }
    }
    orvex::Error first;
    for (const auto& h : handlers) {
      auto ev = std::make_shared<Event>(topic, msg ? *msg : broker::Message{});
      orvex::Error err = h(ev);
      std::lock_guard lk(mu_);
      if (err) errors_.push_back(err.Text());
      if (!first) first = err;
    }
    return first;
  }

  orvex::Result<std::shared_ptr<broker::Subscriber>> Subscribe(
      const orvex::Context&, const std::string& topic, broker::Handler handler,
      const std::vector<broker::SubscribeOption>& opts) override {
    std::lock_guard lk(mu_);
    const int id = next_id_++;
    subs_[id] = {topic, std::move(handler)};
    return std::shared_ptr<broker::Subscriber>(
        std::make_shared<Subscription>(this, id, topic, broker::NewSubscribeOptions(opts)));
  }

  size_t Subscriptions() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lk(mu_);
    return errors_;
  }
  // Drops every subscription (their handlers hold server options that hold this broker).
  void Clear() {
    std::lock_guard lk(mu_);
    subs_.clear();
  }

 private:
  struct Entry {
    std::string topic;
    broker::Handler handler;
  };
  class Event : public broker::Event {
   public:
    Event(std::string topic, broker::Message msg) : topic_(std::move(topic)), msg_(std::move(msg)) {}
    orvex::Error Ack() override { return {}; }
    orvex::Context Context() const override { return Background(); }
    orvex::Error Error() const override { return err_; }
    broker::Message* Message() override { return &msg_; }
    void SetError(orvex::Error err) override { err_ = std::move(err); }
    std::string Topic() const override { return topic_; }

   private:
    std::string topic_;
    broker::Message msg_;
    orvex::Error err_;
  };
  class Subscription : public broker::Subscriber {
   public:
    Subscription(MemoryBroker* b, int id, std::string topic, broker::SubscribeOptions opts)
        : b_(b), id_(id), topic_(std::move(topic)), opts_(std::move(opts)) {}
    broker::SubscribeOptions Options() const override { return opts_; }
    std::string Topic() const override { return topic_; }
    orvex::Error Unsubscribe(const orvex::Context&) override {
      std::lock_guard lk(b_->mu_);
      b_->subs_.erase(id_);
      return {};
    }

   private:
    MemoryBroker* b_;  // outlives its subscriptions in the tests
    int id_;
    std::string topic_;
    broker::SubscribeOptions opts_;
  };

  mutable std::mutex mu_;
  int next_id_ = 0;
  std::map<int, Entry> subs_;
  std::vector<std::string> errors_;
};

// Installs a recorder as RetrySleep for the lifetime of the object.
class SleepRecorder {
 public:
  SleepRecorder() : saved_(RetrySleep) {
    RetrySleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
    };
  }
  ~SleepRecorder() { RetrySleep = saved_; }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  SleepFunc saved_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A server that only owns registration state, for driving a Registration with any dialect.
class StateServer : public Server {
  RegistrationState shared_;  // first: the references below name its fields

 public:
  StateServer(server::Options opts, const Dialect& dialect, std::string kind)
      : kind_(std::move(kind)), reg_(*this, shared_, dialect) {
    shared_.opts = std::move(opts);
  }

  // The shared state by name, guarded by its lock (tests touch it only while no registration
  // call runs).
  HandlerMap& handlers = shared_.handlers;
  SubscriberMap& subscribers = shared_.subscribers;
  bool& registered = shared_.registered;
  std::shared_ptr<registry::Service>& record = shared_.record;

  Registration& reg() { return reg_; }

  orvex::Error Handle(std::shared_ptr<server::Handler> h) override {
    std::unique_lock lk(shared_.mu);
    handlers[h->Name()] = std::move(h);
    return {};
  }
  orvex::Error Init(const std::vector<Option>&) override { return {}; }
  std::string Name() const override { return Options().Name; }
  std::shared_ptr<server::Handler> NewHandler(std::any, const std::vector<HandlerOption>&) override {
    return nullptr;
  }
  std::shared_ptr<server::Subscriber> NewSubscriber(const std::string&, std::any,
                                                    const std::vector<SubscriberOption>&) override {
    return nullptr;
  }
  server::Options Options() const override {
    std::shared_lock lk(shared_.mu);
    return shared_.opts;
  }
  orvex::Error Start() override { return {}; }
  orvex::Error Stop() override { return {}; }
  std::string String() const override { return kind_; }
  orvex::Error Subscribe(std::shared_ptr<server::Subscriber>) override { return {}; }

 private:
  std::string kind_;
  Registration reg_;
};

}  // namespace orvex::server::testing
