/*
 * Builds a Jaeger tracer from a set-up record and makes it the process-wide OpenTracing tracer.
 * Name, address and port are settled and checked first, so a failure returns before any thread
 * starts or the global tracer changes. The helpers above the factory supply the host name, address
 * and port check it needs. The tracer and its closer share ownership of one implementation object.
 */
#include "framework/voduz/jaeger/jaeger.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "framework/voduz/jaeger/internal.h"

namespace orvex::voduz::jaeger {
namespace {

constexpr std::string_view kClientVersion = "Cpp-orvex-0.1.0";
constexpr std::string_view kDefaultAgentPort = "6831";
constexpr std::string_view kDefaultAgentHost = "localhost";
constexpr std::string_view kDefaultSamplingURL = "http://127.0.0.1:5778/sampling";

std::string HostName() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // it.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

// The first IPv4 address of an interface that is up and not a loopback, else 127.0.0.1.
std::string HostIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  // The guard frees the list on each return below, including the one inside the loop.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) return text;
  }
  return "127.0.0.1";
}

// A decimal port from 1 to 65535.
bool ValidPort(const std::string& port) {
  // Five digits at most keep v at or under 99999, so the sum cannot overflow; "68310" gets through
  // here and fails the range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A colon marks an IPv6 literal, which a URL needs in brackets: "::1" becomes "[::1]".
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

Result<TracerAndCloser> NewTracer(Config* config, const Options& opts) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  if (config->Service.empty()) {
    if (const char* app = std::getenv("APP_NAME")) config->Service = app;
  }
  if (config->Service.empty()) return Error::New("no service name provided");

  TracerImpl::Setup setup;
  setup.service = config->Service;
  // AgentHost wins over Collector when both are set; with neither, the agent is taken to be on
  // localhost.
  if (!config->AgentHost.empty()) {
    setup.agent_host = config->AgentHost;
    setup.agent_port = config->AgentPort.empty() ? std::string(kDefaultAgentPort) : config->AgentPort;
    setup.sampling_url = fmt::format("http://{}:5778/sampling", UrlHost(config->AgentHost));
  } else if (!config->Collector.empty()) {
    setup.collector = config->Collector;
    setup.sampling_url = kDefaultSamplingURL;
  } else {
    setup.agent_host = kDefaultAgentHost;
    setup.agent_port = config->AgentPort.empty() ? std::string(kDefaultAgentPort) : config->AgentPort;
    setup.sampling_url = kDefaultSamplingURL;
  }

  // In the collector case agent_port stays empty, so AgentPort is neither used nor checked.
  if (!setup.agent_port.empty() && !ValidPort(setup.agent_port)) {
    return Error::New(fmt::format("invalid agent port {:?}", setup.agent_port));
  }

  setup.process_tags.push_back(MakeTag("jaeger.version", std::string(kClientVersion)));
  setup.process_tags.push_back(MakeTag("hostname", HostName()));
  setup.process_tags.push_back(MakeTag("ip", HostIP()));
  setup.process_tags.push_back(MakeTag("client-uuid", fmt::format("{:016x}", RandomId())));
  for (const auto& [k, v] : config->Metadata) setup.process_tags.push_back(MakeTag(k, v));

  auto impl = std::make_shared<TracerImpl>(std::move(setup), opts);
  impl->StartThreads();
  opentracing::Tracer::InitGlobal(impl);
  TracerAndCloser out;
  out.tracer = impl;
  // The captured pointer keeps the tracer alive for as long as the closer exists.
  out.closer = [impl]() -> Error {
    impl->Close();
    return {};
  };
  return out;
}

}  // namespace orvex::voduz::jaeger
