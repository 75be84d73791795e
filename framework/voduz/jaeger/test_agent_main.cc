// jaeger_test_agent: a Jaeger agent for end-to-end tests, on 127.0.0.1 with system-chosen ports.
//
//   jaeger_test_agent [--strategy JSON] [--mode strategy|garbage|hang]
//
// The first line is "udp=PORT http=PORT"; then one JSON line per span received. Runs until
// SIGINT or SIGTERM.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "framework/codec/json.h"
#include "framework/voduz/jaeger/propagation.h"
#include "framework/voduz/jaeger/test_agent.h"

using orvex::voduz::jaeger::TestAgent;

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the one that creates them, so blocking here keeps both signals
  // from ending the process in an agent thread and leaves them pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the agent's threads start

  auto agent = TestAgent::Start();
  if (!agent) {
    std::fprintf(stderr, "jaeger_test_agent: cannot bind 127.0.0.1\n");
    return 1;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--strategy") {
      agent->SetStrategy(value);
    } else if (flag == "--mode") {
      agent->SetMode(value == "garbage" ? TestAgent::SamplingMode::kGarbage
                     : value == "hang"  ? TestAgent::SamplingMode::kHang
                                        : TestAgent::SamplingMode::kStrategy);
    } else {
      std::fprintf(stderr, "jaeger_test_agent: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::mutex out_mu;
  // Installed before the ports are printed, so a client that learns them from that line has its
  // first span printed too. The agent's two threads can call this at once; out_mu keeps their
  // lines whole.
  agent->OnSpan([&](const TestAgent::ReceivedSpan& s) {
    orvex::voduz::jaeger::TraceIds ids{s.trace_high, s.trace_low, s.span_id, s.parent_id, 0};
    nlohmann::json j = {{"operation", s.operation},
                        {"trace_id", orvex::voduz::jaeger::TraceIdText(ids)},
                        {"span_id", orvex::voduz::jaeger::SpanIdText(s.span_id)},
                        {"parent_id", orvex::voduz::jaeger::SpanIdText(s.parent_id)},
                        {"flags", s.flags},
                        {"tags", s.tags},
                        {"logs", s.logs},
                        {"service", s.service}};
    std::lock_guard lk(out_mu);
    // Tag values may hold raw bytes; replace substitutes invalid UTF-8, where the default handler
    // would throw. Indent -1 keeps each span on one line.
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  });
  {
    std::lock_guard lk(out_mu);
    std::printf("udp=%u http=%u\n", agent->UdpPort(), agent->HttpPort());
    // Stdout to a pipe is fully buffered, so without the flush a parent waiting for the ports
    // would not see them yet.
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
