// The presets' start-up. Each case that runs Startup runs it in a child process, because the
// environment is read and the process-wide defaults are set once.
#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framework/meter/meter.h"
#include "framework/tracer/tracer.h"
#include "framework/voduz/service/service.h"

namespace orvex::voduz {
namespace {

using Var = std::optional<std::string>;
const Var unset;

struct Case {
  const char* name;
  Var jaeger_host, jaeger_port, instana_host, instana_port, tracer_choice;
  TracerChoice want;
  const char* want_tracer;  // String() of the default tracer after Startup
};

const Case kCases[] = {
    {"both, TRACER jaeger", "127.0.0.1", "9", "127.0.0.1", "9", "jaeger", TracerChoice::kJaeger, "opentracing"},
    {"both, TRACER unset", "127.0.0.1", "9", "127.0.0.1", "9", unset, TracerChoice::kInstana, "instana"},
    {"both, TRACER instana", "127.0.0.1", "9", "127.0.0.1", "9", "instana", TracerChoice::kInstana, "instana"},
    {"both, TRACER other", "127.0.0.1", "9", "127.0.0.1", "9", "zipkin", TracerChoice::kJaeger, "opentracing"},
    {"both, TRACER empty", "127.0.0.1", "9", "127.0.0.1", "9", "", TracerChoice::kJaeger, "opentracing"},
    {"jaeger only", "127.0.0.1", "9", unset, unset, "instana", TracerChoice::kJaeger, "opentracing"},
    {"jaeger, empty values", "", "", unset, unset, unset, TracerChoice::kJaeger, "opentracing"},
    {"instana only", unset, unset, "127.0.0.1", "9", "jaeger", TracerChoice::kInstana, "instana"},
    {"instana, empty values", unset, unset, "", "", unset, TracerChoice::kInstana, "instana"},
    {"neither", unset, unset, unset, unset, "jaeger", TracerChoice::kNone, "noop"},
    {"jaeger host alone", "127.0.0.1", unset, unset, unset, unset, TracerChoice::kNone, "noop"},
    {"instana host alone", unset, unset, "127.0.0.1", unset, unset, TracerChoice::kNone, "noop"},
    {"one of each", "127.0.0.1", unset, unset, "9", unset, TracerChoice::kNone, "noop"},
};

void Put(const char* name, const Var& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Runs Startup in a child with the case's environment; the child's exit status says what it saw:
// 0 as expected, 1 wrong tracer, 2 wrong meter, 3 wrong default address.
int StartupInChild(const Case& c) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Put("APP_NAME", std::string("startup-test"));
    Put("JAEGER_AGENT_HOST", c.jaeger_host);
    Put("JAEGER_AGENT_PORT", c.jaeger_port);
    Put("INSTANA_AGENT_HOST", c.instana_host);
    Put("INSTANA_AGENT_PORT", c.instana_port);
    Put("TRACER", c.tracer_choice);
    Startup();
    int rc = 0;
    if (tracer::DefaultTracer()->String() != c.want_tracer) rc = 1;
    else if (meter::DefaultMeter()->String() != "prometheus") rc = 2;
    else if (meter::DefaultAddress != ":8080") rc = 3;
    ::_exit(rc);  // no destructors: the tracers' threads belong to this child
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Abseil's lock-order tracking is off after Startup: taking two mutexes in both orders (one
// thread, so nothing can deadlock) is allowed, where Debian's abseil otherwise reports a
// potential deadlock and aborts.
TEST(Startup, LockOrderTrackingIsOff) {
  auto inverted = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      Startup();
      absl::Mutex a, b;
      for (absl::Mutex* first : {&a, &b}) {
        absl::Mutex* second = first == &a ? &b : &a;
        first->Lock();
        second->Lock();
        second->Unlock();
        first->Unlock();
      }
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  EXPECT_EQ(inverted(), 0);
}

TEST(Startup, BrokerFromEnvTable) {
  struct Case {
    std::optional<std::string> broker, addrs;
    bool ok;
    std::string kind, address;
  } cases[] = {
      {std::nullopt, std::nullopt, true, "", ""},
      {"", "nats://h:1", true, "", ""},
      {"noop", std::nullopt, true, "", ""},
      {"nats", std::nullopt, true, "nats", "nats://127.0.0.1:4222"},
      {"nats", " nats://a:1, ,nats://b:2 ", true, "nats", "nats://a:1,nats://b:2"},
      {"kafka", std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    auto b = BrokerFromEnv({.Broker = c.broker, .Addrs = c.addrs});
    ASSERT_EQ(b.ok(), c.ok) << c.broker.value_or("<unset>");
    if (!b.ok()) {
      EXPECT_NE(b.error().Text().find("unknown broker"), std::string::npos);
      continue;
    }
    if (c.kind.empty()) {
      EXPECT_EQ(*b, nullptr);
      continue;
    }
    ASSERT_NE(*b, nullptr);
    EXPECT_EQ((*b)->String(), c.kind);
    EXPECT_EQ((*b)->Address(), c.address);
  }
}

TEST(Startup, TracerChoiceTable) {
  for (const Case& c : kCases) {
    const TracerEnv env{.AppName = "startup-test",
                        .JaegerAgentHost = c.jaeger_host,
                        .JaegerAgentPort = c.jaeger_port,
                        .InstanaAgentHost = c.instana_host,
                        .InstanaAgentPort = c.instana_port,
                        .Tracer = c.tracer_choice};
    EXPECT_EQ(ChooseTracer(env), c.want) << c.name;
    EXPECT_EQ(StartupInChild(c), 0) << c.name << ": 1 wrong tracer, 2 wrong meter, 3 wrong address";
  }
}

TEST(Startup, TracerCloserFlushesTheDefaultTracer) {
  // Before Startup chooses anything the closer flushes the do-nothing tracer: no error.
  EXPECT_FALSE(TracerCloser()->Close());
}

}  // namespace
}  // namespace orvex::voduz
