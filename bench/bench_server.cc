// dispatch_bench's server modes: one server per process, reporting its own CPU, allocations and
// threads over the control pipe (see bench.h).
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "alloc_count.h"
#include "bench.h"
#include "dispatch_bench.grpc.pb.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/health.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/server.h"
#include "modules/spdlog/spdlogger.h"

namespace {

using namespace std::chrono_literals;

// The generated copy.
class DirectService final : public bench::Direct::Service {
 public:
  ::grpc::Status Hello(::grpc::ServerContext*, const bench::HelloRequest* req,
                       bench::HelloReply* rsp) override {
    rsp->set_message("Hello " + req->name());
    return ::grpc::Status::OK;
  }

  ::grpc::Status Count(::grpc::ServerContext*, const bench::CountRequest* req,
                       ::grpc::ServerWriter<bench::HelloReply>* out) override {
    // The hold stands for a handler blocked on something else.
    std::this_thread::sleep_for(std::chrono::milliseconds(req->hold_ms()));
    bench::HelloReply rsp;
    rsp.set_message("Hello " + req->name());
    for (int i = 0; i < req->count(); ++i) {
      if (!out->Write(rsp)) break;
    }
    return ::grpc::Status::OK;
  }
};

}  // namespace

// The framework copy: a handler object, described for reflection.
class Framework {
 public:
  orvex::Error Hello(const orvex::Context&, const bench::HelloRequest& req,
                     bench::HelloReply* rsp) {
    rsp->set_message("Hello " + req.name());
    return {};
  }

  orvex::Error Count(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> s) {
    bench::CountRequest req;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    if (req.hold_ms() > 0) ctx.WaitFor(std::chrono::milliseconds(req.hold_ms()));
    bench::HelloReply rsp;
    rsp.set_message("Hello " + req.name());
    for (int i = 0; i < req.count(); ++i) {
      if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(rsp))) return err;
    }
    return {};
  }
};

template <>
struct orvex::reflect::Describe<Framework> {
  static constexpr std::string_view kName = "Framework";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &Framework::Hello),
                                                    reflect::Entry("Count", &Framework::Count));
};

namespace bench_dispatch {
namespace {

// The process's CPU time (user and system) and the context switches of all its threads, ended
// ones included (each is a thread that slept or was preempted and had to be woken, which on a
// virtual machine costs microseconds): one rusage read for both.
struct Usage {
  int64_t cpu_ns;
  int64_t switches;
};

Usage ReadUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_usec * 1000; };
  return {ns(ru.ru_utime) + ns(ru.ru_stime), int64_t{ru.ru_nvcsw} + ru.ru_nivcsw};
}

long Threads() {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Announces the port, answers "stats" until the benchmark closes the pipe.
void Serve(int port) {
  FILE* in = fdopen(kCtlIn, "r");
  FILE* out = fdopen(kCtlOut, "w");
  if (in == nullptr || out == nullptr) {
    std::perror("server: control pipe");
    return;
  }
  fmt::print(out, "port {}\n", port);
  std::fflush(out);
  char line[64];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::string_view(line) == "stats\n") {
      const Usage u = ReadUsage();
      fmt::print(out, "stats {} {} {} {}\n", u.cpu_ns, AllocCount(), Threads(), u.switches);
      std::fflush(out);
    }
  }
  DumpAllocSites();
  std::fclose(in);
  std::fclose(out);
}

int ServeGenerated() {
  DirectService direct;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&direct);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    fmt::print(stderr, "server: the generated service's server did not start\n");
    return 1;
  }
  Serve(port);
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  return 0;
}

// What observability costs, chosen from the environment (the server child inherits it):
// ORVEX_BENCH_METER=noop keeps the do-nothing meter instead of the presets' Prometheus meter;
// ORVEX_BENCH_LOGGER=spdlog makes the writing logger (info level, to /dev/null) the default;
// ORVEX_BENCH_HEALTH=1 adds the health and reflection services, as voduz::Serve does;
// JAEGER_AGENT_HOST/PORT or INSTANA_AGENT_HOST/PORT choose a tracer as in any service.
void ObservabilityFromEnvironment() {
  if (const char* m = std::getenv("ORVEX_BENCH_METER"); m != nullptr && std::string_view(m) == "noop") {
    orvex::meter::SetDefaultMeter(orvex::meter::NewMeter());
  }
  if (const char* l = std::getenv("ORVEX_BENCH_LOGGER"); l != nullptr && std::string_view(l) == "spdlog") {
    auto sink = orvex::spdlogger::OpenFile("/dev/null");
    if (sink.ok()) {
      orvex::logger::SetDefaultLogger(orvex::spdlogger::NewLogger(
          {orvex::logger::WithLevel(orvex::logger::InfoLevel), orvex::spdlogger::WithSink(*sink)}));
    }
  }
}

int ServeFramework() {
  orvex::voduz::Startup();
  ObservabilityFromEnvironment();
  orvex::voduz::ServerConfig cfg;
  cfg.Name = "bench";
  cfg.Addr = "127.0.0.1:0";
  auto opts = orvex::voduz::ServerOptions(&cfg);
  if (!opts.ok()) {
    fmt::print(stderr, "server options: {}\n", opts.error().Text());
    return 1;
  }
  if (const char* h = std::getenv("ORVEX_BENCH_HEALTH"); h != nullptr && std::string_view(h) == "1") {
    opts->push_back(orvex::grpcserver::Health());
    opts->push_back(orvex::grpcserver::Reflection());
  }
  auto srv = orvex::grpcserver::NewServer(*opts);
  if (orvex::Error err = srv->Init()) {
    fmt::print(stderr, "init: {}\n", err.Text());
    return 1;
  }
  if (orvex::Error err =
          srv->Handle(srv->NewHandler(orvex::reflect::ValueOf(std::make_shared<Framework>())))) {
    fmt::print(stderr, "handle: {}\n", err.Text());
    return 1;
  }
  if (orvex::Error err = srv->Start()) {
    fmt::print(stderr, "start: {}\n", err.Text());
    return 1;
  }
  const std::string addr = srv->Options().Address;
  const int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  if (port == 0) {
    fmt::print(stderr, "server: no port in address {}\n", addr);
    return 1;
  }
  Serve(port);
  (void)srv->Stop();
  return 0;
}

}  // namespace

int RunServer(const std::string& kind, bool count_allocs) {
  if (count_allocs) EnableAllocCount();
  if (kind == "generated") return ServeGenerated();
  if (kind == "framework") return ServeFramework();
  fmt::print(stderr, "server: unknown kind {}\n", kind);
  return 2;
}

}  // namespace bench_dispatch
