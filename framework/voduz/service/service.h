// Service presets: plain server settings in, the framework's usual server option list out.
//
// ServerOptions may be called from any thread; it writes only the id back into the given
// record. Startup() runs the presets' start-up once, after orvex::Startup(), before threads of
// the program's own exist.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/broker/broker.h"
#include "framework/server/server.h"

namespace orvex::voduz {

// A span of time in nanoseconds.
struct Duration {
  std::chrono::nanoseconds Duration{0};
};

// Every field has a default, so designated initializers may name any subset of them.
struct ServerConfig {
  std::string Name{};
  std::string ID{};  // generated (a version-4 UUID) when empty
  std::string Version{};
  std::string Addr{};
  voduz::Duration MaxWait{};  // 10 s when not positive
};

// Registration settings every preset server gets.
inline constexpr std::chrono::seconds defaultRegisterTTL{30};
inline constexpr std::chrono::seconds defaultRegisterInterval{2};

// The server options for `config`, in a fixed order. Fails only when no id could be
// generated; the record's ID then stays empty.
Result<std::vector<server::Option>> ServerOptions(ServerConfig* config);

// RouteLibraryLogs() (liblog.h), orvex::Startup(), then the presets' process-wide defaults, once:
// the Prometheus meter (with the process and file-descriptor metrics) becomes
// meter::DefaultMeter() with meter::DefaultAddress ":8080", and the default tracer is chosen from the environment (ChooseTracer). Failures to
// initialise them go to the default logger's Fatalf and start-up goes on. BROKER and
// BROKER_ADDRS may replace broker::DefaultBroker() (BrokerFromEnv); a bad value is reported on
// standard error and the default broker stays. It also turns abseil's
// lock-order tracking off (absl::SetMutexDeadlockDetectionMode), as in abseil's release builds;
// a program that wants it sets the mode again afterwards. Call it from the start-up thread
// before other threads exist; later calls do nothing.
void Startup();

// The environment variables the tracer choice reads; a variable set to "" counts as set.
struct TracerEnv {
  std::optional<std::string> AppName{};  // the service name given to the tracer; "unknown" unset
  std::optional<std::string> JaegerAgentHost{};
  std::optional<std::string> JaegerAgentPort{};
  std::optional<std::string> InstanaAgentHost{};  // presence only
  std::optional<std::string> InstanaAgentPort{};  // presence only
  std::optional<std::string> Tracer{};            // decides when both agents are named
};

enum class TracerChoice { kNone, kJaeger, kInstana };

// Jaeger when both Jaeger variables are set, Instana when both Instana variables are; with both,
// Instana when TRACER is unset or "instana", Jaeger otherwise. One variable of a pair alone
// counts as none.
TracerChoice ChooseTracer(const TracerEnv& env);

// The environment variables the broker choice reads.
struct BrokerEnv {
  std::optional<std::string> Broker{};  // BROKER: "nats", or unset/"noop"/"" for the default
  std::optional<std::string> Addrs{};   // BROKER_ADDRS: "nats://host:port,..."
};

// The broker BROKER names, with the addresses of BROKER_ADDRS (comma-separated, blanks
// dropped): a NATS broker (JetStream where a stream covers a topic) for "nats"; null for
// unset, "" or "noop" (keep the default broker); "unknown broker ..." for any other value.
Result<std::shared_ptr<broker::Broker>> BrokerFromEnv(const BrokerEnv& env);

// Closes (flushes) the process's default tracer, for an application's exit path.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// The process-wide tracer closer. Until Startup chooses Jaeger, Close flushes whichever tracer is
// the default at the time of the call (with a background context) and returns the flush's error;
// with Jaeger it flushes and stops the Jaeger reporter. Safe from any thread.
std::shared_ptr<Closer> TracerCloser();

}  // namespace orvex::voduz
