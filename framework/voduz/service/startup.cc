// The presets' start-up: the Prometheus meter as the default meter, and the default tracer
// chosen from the environment (Jaeger through OpenTracing, or Instana).
#include <absl/synchronization/mutex.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/base/context.h"
#include "framework/base/stdlog.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/startup.h"
#include "framework/tracer/tracer.h"
#include "framework/voduz/jaeger/jaeger.h"
#include "framework/voduz/service/liblog.h"
#include "framework/voduz/service/registry.h"
#include "framework/voduz/service/service.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "framework/base/stdlog.h"
#include "modules/instana/instana.h"
#include "modules/nats/nats.h"
#include "modules/opentracing/ottracer.h"
#include "modules/prometheus/prometheus.h"

namespace orvex::voduz {
namespace {

// Until Jaeger is chosen: flushes whichever tracer is the default when Close is called.
class FlushDefaultTracer final : public Closer {
 public:
  Error Close() override { return tracer::DefaultTracer()->Flush(Background()); }
};

class FuncCloser final : public Closer {
 public:
  explicit FuncCloser(std::function<Error()> fn) : fn_(std::move(fn)) {}
  Error Close() override { return fn_ ? fn_() : Error(); }

 private:
  std::function<Error()> fn_;
};

std::mutex closer_mu;
std::shared_ptr<Closer>& CloserSlot() {
  static std::shared_ptr<Closer> slot = std::make_shared<FlushDefaultTracer>();
  return slot;
}

void SetTracerCloser(std::shared_ptr<Closer> c) {
  std::lock_guard lk(closer_mu);
  CloserSlot() = std::move(c);
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void InstallMeter() {
  meter::DefaultAddress = ":8080";  // read by the meter's options below
  auto m = prometheusmeter::NewMeter({meter::WriteProcessMetrics(true), meter::WriteFDMetrics(true)});
  meter::SetDefaultMeter(m);
  if (Error err = m->Init(); err) {
    logger::DefaultLogger()->Fatalf(Background(), "failed to init default meter: {}", err);
  }
}

void InstallBroker() {
  auto b = BrokerFromEnv({.Broker = Env("BROKER"), .Addrs = Env("BROKER_ADDRS")});
  if (!b.ok()) {
    stdlog::Printf("presets: {}; keeping the default broker", b.error());
    return;
  }
  if (*b) broker::SetDefaultBroker(*b);
}

void InstallTracer() {
  const TracerEnv env{
      .AppName = Env("APP_NAME"),
      .JaegerAgentHost = Env("JAEGER_AGENT_HOST"),
      .JaegerAgentPort = Env("JAEGER_AGENT_PORT"),
      .InstanaAgentHost = Env("INSTANA_AGENT_HOST"),
      .InstanaAgentPort = Env("INSTANA_AGENT_PORT"),
      .Tracer = Env("TRACER"),
  };
  const std::string service = env.AppName.value_or("unknown");
  switch (ChooseTracer(env)) {
    case TracerChoice::kJaeger: {
      jaeger::Config cfg{.Service = service,
                         .AgentHost = *env.JaegerAgentHost,
                         .AgentPort = *env.JaegerAgentPort};
      auto made = jaeger::NewTracer(&cfg);
      if (!made.ok()) {
        logger::DefaultLogger()->Fatalf(Background(), "failed to init default tracer: {}", made.error());
        break;  // the do-nothing tracer stays: better than a tracer that cannot start spans

      }
      tracer::SetDefaultTracer(ottracer::NewTracer({ottracer::Tracer(made->tracer)}));
      SetTracerCloser(std::make_shared<FuncCloser>(made->closer));
      break;
    }
    case TracerChoice::kInstana:
      tracer::SetDefaultTracer(instanatracer::NewTracer({instanatracer::ServiceName(service)}));
      break;
    case TracerChoice::kNone:
      break;
  }
  if (Error err = tracer::DefaultTracer()->Init(); err) {
    logger::DefaultLogger()->Fatalf(Background(), "failed to init default tracer: {}", err);
  }
}

// REGISTRY and REGISTRY_ADDRS: the registry servers register in and clients find them in. A bad
// setting is reported on standard error too (the default logger writes nothing), and the
// default registry stays.
void InstallRegistry() {
  auto reg = RegistryFromEnv({.Registry = Env("REGISTRY"), .Addrs = Env("REGISTRY_ADDRS")});
  if (!reg.ok()) {
    stdlog::Printf("failed to init default registry: {}", reg.error().Text());
    logger::DefaultLogger()->Fatalf(Background(), "failed to init default registry: {}", reg.error());
    return;
  }
  UseRegistry(*reg);
}

}  // namespace

TracerChoice ChooseTracer(const TracerEnv& env) {
  const bool jaeger = env.JaegerAgentHost.has_value() && env.JaegerAgentPort.has_value();
  const bool instana = env.InstanaAgentHost.has_value() && env.InstanaAgentPort.has_value();
  if (jaeger && instana) {
    if (!env.Tracer.has_value() || *env.Tracer == "instana") return TracerChoice::kInstana;
    return TracerChoice::kJaeger;
  }
  if (jaeger) return TracerChoice::kJaeger;
  if (instana) return TracerChoice::kInstana;
  return TracerChoice::kNone;
}

std::shared_ptr<Closer> TracerCloser() {
  std::lock_guard lk(closer_mu);
  return CloserSlot();
}

Result<std::shared_ptr<broker::Broker>> BrokerFromEnv(const BrokerEnv& env) {
  const std::string kind = env.Broker.value_or("");
  if (kind.empty() || kind == "noop") return std::shared_ptr<broker::Broker>();
  if (kind != "nats") return Errorf("unknown broker \"{}\" in BROKER (known: nats, noop)", kind);
  std::vector<std::string> addrs;
  const std::string all = env.Addrs.value_or("");
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string one = all.substr(start, comma - start);
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (!one.empty()) addrs.push_back(std::move(one));
    start = comma + 1;
  }
  return std::shared_ptr<broker::Broker>(nats::NewBroker({broker::Addrs(std::move(addrs))}));
}

void Startup() {
  // First, so that the start-up's own lines (the processor report) are records too.
  RouteLibraryLogs();
  orvex::Startup();
  static std::once_flag once;
  std::call_once(once, [] {
    // Log records of loggers made from here on carry the request id (after the span ids).
    requestid::RegisterLogAttributes();
    InstallMeter();
    InstallTracer();
    InstallBroker();
    InstallRegistry();
    // Debian's abseil is built without NDEBUG, which leaves every absl::Mutex tracking lock
    // order in a global graph (an update on each lock the gRPC library takes: 5-8% of a call's
    // CPU). Release builds of abseil have it off; so do the presets.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

}  // namespace orvex::voduz
