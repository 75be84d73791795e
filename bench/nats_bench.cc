// nats_bench: publish-to-delivery messages per second and client CPU per message through the
// framework's NATS broker, against the NATS C client used directly in the same run, for core
// NATS and JetStream with 1 and 8 publishers. Starts a nats-server of its own (JetStream, a
// temporary store, a free port); the CPU is this process's (publishers, subscriber and the
// client's threads), not the server's. Both sides publish 128-byte messages with one header and
// read it on delivery; JetStream publishes wait for the stream's ack and deliveries are acked.
//
//   nats_bench [--core-messages N] [--js-messages N] [--rounds N]
#include <fmt/format.h>
#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "modules/nats/nats.h"
#include "modules/nats/testing/nats_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Figures {
  double rate = 0;        // messages per second, first publish to last delivery
  double cpu_us = 0;      // client CPU microseconds per message
  bool complete = true;   // every message arrived
};

// Counts deliveries; the measuring thread waits for the total.
struct Counter {
  std::atomic<int> n{0};
  int want = 0;
  std::mutex mu;
  std::condition_variable cv;
  void Hit() {
    if (n.fetch_add(1, std::memory_order_relaxed) + 1 == want) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  bool Wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return n.load() >= want; });
  }
};

// Runs `publishers` threads that call publish(i) for their share of `total`, and measures until
// `counter` reached the total.
template <typename Publish>
Figures Measure(int publishers, int total, Counter& counter, Publish publish) {
  counter.want = total;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = p; i < total; i += publishers) publish(i);
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.complete = counter.Wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.rate = total / secs;
  f.cpu_us = (CpuSeconds() - cpu0) * 1e6 / total;
  return f;
}

const std::string kPayload(128, 'x');

// What an application of the C client does with a message that the broker hands over: read its
// header (the broker reads them all) and acknowledge it.
void OnDirectMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const char* ct = nullptr;
  (void)natsMsgHeader_Get(msg, "Content-Type", &ct);
  natsMsg_Ack(msg, nullptr);  // core messages: nothing to acknowledge, returns at once
  natsMsg_Destroy(msg);
  static_cast<Counter*>(closure)->Hit();
}

Figures Direct(const std::string& url, bool js, int publishers, int total, const std::string& subject) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return {0, 0, false};
  jsCtx* jc = nullptr;
  natsConnection_JetStream(&jc, nc, nullptr);
  Counter counter;
  natsSubscription* sub = nullptr;
  if (js) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.ManualAck = true;
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.DeliverPolicy = js_DeliverNew;
    so.Config.MaxAckPending = 1 << 20;
    js_Subscribe(&sub, jc, subject.c_str(), OnDirectMsg, &counter, nullptr, &so, nullptr);
  } else {
    natsConnection_Subscribe(&sub, nc, subject.c_str(), OnDirectMsg, &counter);
  }
  natsSubscription_SetPendingLimits(sub, 1 << 20, int64_t{1} << 30);
  natsConnection_Flush(nc);
  Figures f = Measure(publishers, total, counter, [&](int) {
    natsMsg* m = nullptr;
    natsMsg_Create(&m, subject.c_str(), nullptr, kPayload.data(), static_cast<int>(kPayload.size()));
    natsMsgHeader_Set(m, "Content-Type", "application/octet-stream");
    if (js) {
      jsPubAck* ack = nullptr;
      if (js_PublishMsg(&ack, jc, m, nullptr, nullptr) == NATS_OK) jsPubAck_Destroy(ack);
    } else {
      natsConnection_PublishMsg(nc, m);
    }
    natsMsg_Destroy(m);
  });
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(jc);
  natsConnection_Destroy(nc);
  return f;
}

Figures ThroughBroker(const std::string& url, bool js, int publishers, int total, const std::string& subject) {
  orvex::nats::JetStreamConfig jsc;
  jsc.Stream.Name = "BENCH";
  jsc.Stream.Subjects = {"benchjs.>"};
  auto b = orvex::nats::NewBroker({orvex::broker::Addrs({url}), orvex::nats::PendingLimits(1 << 20, int64_t{1} << 30),
                                   js ? orvex::nats::JetStream(jsc) : orvex::nats::CoreOnly()});
  if (b->Init() || b->Connect(orvex::Background())) return {0, 0, false};
  Counter counter;
  auto sub = b->Subscribe(orvex::Background(), subject, [&](const std::shared_ptr<orvex::broker::Event>&) {
    counter.Hit();
    return orvex::Error();
  });
  if (!sub.ok()) {
    fmt::print(stderr, "subscribe: {}\n", sub.error());
    return {0, 0, false};
  }
  Figures f = Measure(publishers, total, counter, [&](int) {
    orvex::broker::Message m;
    m.Header = orvex::metadata::Metadata(orvex::metadata::Metadata::Map{{"Content-Type", "application/octet-stream"}});
    m.Body = kPayload;
    (void)b->Publish(orvex::Background(), subject, &m);
  });
  (void)(*sub)->Unsubscribe(orvex::Background());
  (void)b->Disconnect(orvex::Background());
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int core_messages = 50000, js_messages = 5000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--core-messages") core_messages = v;
    if (a == "--js-messages") js_messages = v;
    if (a == "--rounds") rounds = std::max(1, v);
  }
  orvex::nats::testing::NatsServer server;
  if (!server.Start()) {
    fmt::print(stderr, "nats_bench: could not start nats-server\n");
    return 1;
  }
  {  // the stream the JetStream rounds publish into
    auto b = orvex::nats::NewBroker({orvex::broker::Addrs({server.URL()}),
                                     orvex::nats::JetStream({.Stream = {.Name = "BENCH", .Subjects = {"benchjs.>"}}})});
    if (b->Init() || b->Connect(orvex::Background())) return 1;
    (void)b->Disconnect(orvex::Background());
  }
  fmt::print("{:<10} {:>4} {:>12} {:>12} {:>7} {:>11} {:>11} {:>7}\n", "mode", "pubs", "direct/s", "broker/s",
             "rate x", "direct us", "broker us", "cpu x");
  int run = 0;
  for (bool js : {false, true}) {
    for (int pubs : {1, 8}) {
      std::vector<double> dr, br, dc, bc;
      bool complete = true;
      for (int r = 0; r < rounds; ++r) {
        const int total = js ? js_messages : core_messages;
        const std::string prefix = js ? "benchjs." : "benchcore.";
        Figures d = Direct(server.URL(), js, pubs, total, prefix + std::to_string(run++));
        Figures b = ThroughBroker(server.URL(), js, pubs, total, prefix + std::to_string(run++));
        complete = complete && d.complete && b.complete;
        dr.push_back(d.rate), br.push_back(b.rate), dc.push_back(d.cpu_us), bc.push_back(b.cpu_us);
      }
      const double d_rate = Median(dr), b_rate = Median(br), d_cpu = Median(dc), b_cpu = Median(bc);
      fmt::print("{:<10} {:>4} {:>12.0f} {:>12.0f} {:>7.2f} {:>11.2f} {:>11.2f} {:>7.2f}{}\n", js ? "jetstream" : "core",
                 pubs, d_rate, b_rate, b_rate / d_rate, d_cpu, b_cpu, b_cpu / d_cpu,
                 complete ? "" : "  (incomplete: messages lost or timed out)");
    }
  }
  return 0;
}
