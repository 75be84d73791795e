// Dispatch cost of a framework handler object against a generated sync service, in one server.
//
// The server (this process) serves the same unary method twice: bench.Direct/Hello, a generated
// service registered directly on the library server, and bench.Framework/Hello, a handler object
// reached through the module's dispatch with the presets' hooks (ServerOptions), the call's
// metadata, metrics and span. For 1, 8 and 32 concurrent clients it runs the clients in a child
// process (this program with --client), so that getrusage(RUSAGE_SELF) here counts the server
// only, and prints side by side: QPS, server CPU per call, p50 and p99 latency, and the
// framework/generated ratios. A third row, the library's callback generic service answering inline
// on a second library server, shows what the generic path costs without the framework. Each kind
// runs in interleaved rounds; the figures pool the rounds.
//
//   dispatch_bench [--seconds S] [--rounds R] [--only direct|framework|bare]
//     (defaults: 4 s per round, 2 rounds, every kind; --only is for profiling one path)
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch_bench.grpc.pb.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarmup = 500ms;
constexpr int kLevels[] = {1, 8, 32};

// The generated copy.
class DirectService final : public bench::Direct::Service {
 public:
  ::grpc::Status Hello(::grpc::ServerContext*, const bench::HelloRequest* req,
                       bench::HelloReply* rsp) override {
    rsp->set_message("Hello " + req->name());
    return ::grpc::Status::OK;
  }
};

// A reference outside the framework: the library's callback generic service answering inline on
// its own library server, with the same decoding and encoding. It shows what the generic path
// costs by itself.
class BareReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  BareReactor() { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (in_.Dump(&slices).ok()) {
      for (const auto& sl : slices)
        bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    bench::HelloRequest req;
    if (!req.ParseFromString(bytes)) {
      Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "bad request"));
      return;
    }
    bench::HelloReply rsp;
    rsp.set_message("Hello " + req.name());
    ::grpc::Slice slice(rsp.SerializeAsString());
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }
  void OnDone() override { delete this; }  // the library's reactor pattern: owned until OnDone

 private:
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
};

class BareGeneric final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new BareReactor();  // deleted by its own OnDone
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
};

template <>
struct orvex::reflect::Describe<Framework> {
  static constexpr std::string_view kName = "Framework";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Hello", &Framework::Hello));
};

namespace {

// ---- client (child process) ----

// Calls Hello on `kind` ("direct", "framework" or "bare") from `clients` threads, one channel
// each, for kWarmup and then `measure`; writes "start\n" when the measured window opens, then at
// its end "stop CALLS ERRORS\n" followed by CALLS latencies in nanoseconds as raw int64 values.
int RunClients(const std::string& addr, const std::string& kind, int clients,
               std::chrono::milliseconds measure) {
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 done
  std::vector<std::vector<int64_t>> lat(clients);
  std::vector<int64_t> errors(clients, 0);
  std::vector<std::thread> threads;
  std::latch ready(clients);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      ::grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
      ch->WaitForConnected(std::chrono::system_clock::now() + 10s);
      auto direct = bench::Direct::NewStub(ch);
      auto framework = bench::Framework::NewStub(ch);
      const bool is_direct = kind == "direct";  // "framework" and "bare" take the Framework stub
      lat[i].reserve(1 << 16);
      bench::HelloRequest req;
      req.set_name("bench");
      ready.count_down();
      for (uint64_t n = 0;; ++n) {
        const int p = phase.load(std::memory_order_relaxed);
        if (p == 2) return;
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("x-request-id", fmt::format("c{}-{}", i, n));
        bench::HelloReply rsp;
        const auto t0 = Clock::now();
        ::grpc::Status st =
            is_direct ? direct->Hello(&ctx, req, &rsp) : framework->Hello(&ctx, req, &rsp);
        const auto t1 = Clock::now();
        // Only calls that began and ended inside the window count.
        if (p == 1 && phase.load(std::memory_order_relaxed) == 1) {
          if (st.ok() && rsp.message() == "Hello bench") {
            lat[i].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
          } else {
            if (errors[i]++ == 0) {
              fmt::print(stderr, "client: {} call failed: {} {}\n", kind,
                         static_cast<int>(st.error_code()), st.error_message());
            }
          }
        }
      }
    });
  }
  ready.wait();  // channels connected: start-up is not measured
  std::this_thread::sleep_for(kWarmup);
  phase = 1;
  std::fputs("start\n", stdout);
  std::fflush(stdout);
  std::this_thread::sleep_for(measure);
  phase = 2;
  std::vector<int64_t> all;
  int64_t errs = 0;
  for (int i = 0; i < clients; ++i) {
    threads[i].join();
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    errs += errors[i];
  }
  // The window closed when phase became 2; the joins above only drain calls in flight.
  std::fprintf(stdout, "stop %zu %lld\n", all.size(), static_cast<long long>(errs));
  std::fwrite(all.data(), sizeof(int64_t), all.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// ---- server (parent process) ----

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Sample {
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;  // measured wall time
  double cpu = 0;      // server CPU seconds in the window
  std::vector<int64_t> latencies;
};

bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return false;
}

// One round: a child client process for `kind` at `clients`, measured for `measure`.
bool RunRound(const std::string& self, const std::string& addr, const std::string& kind,
              int clients, std::chrono::milliseconds measure, Sample* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const std::string n = std::to_string(clients);
  const std::string ms = std::to_string(measure.count());
  std::vector<std::string> argv_s = {self, "--client", addr, kind, n, ms};
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  FILE* in = fdopen(fds[0], "r");
  std::string line;
  bool ok = ReadLine(in, &line) && line == "start";
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  ok = ok && ReadLine(in, &line);
  const double cpu1 = CpuSeconds();
  const auto t1 = Clock::now();
  unsigned long long calls = 0;
  long long errs = 0;
  ok = ok && std::sscanf(line.c_str(), "stop %llu %lld", &calls, &errs) == 2;
  if (ok) {
    const size_t base = out->latencies.size();
    out->latencies.resize(base + calls);
    ok = std::fread(out->latencies.data() + base, sizeof(int64_t), calls, in) == calls;
    out->calls += static_cast<int64_t>(calls);
    out->errors += errs;
    out->cpu += cpu1 - cpu0;
    out->seconds += std::chrono::duration<double>(t1 - t0).count();
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Figures {
  double qps = 0;
  double cpu_us = 0;  // server CPU per call, microseconds
  double p50_us = 0;
  double p99_us = 0;
};

Figures Summarise(Sample& s) {
  Figures f;
  if (s.calls == 0) return f;
  f.qps = static_cast<double>(s.calls) / s.seconds;
  f.cpu_us = s.cpu / static_cast<double>(s.calls) * 1e6;
  auto pct = [&](double q) {
    auto it = s.latencies.begin() +
              static_cast<ptrdiff_t>(q * static_cast<double>(s.latencies.size() - 1));
    std::nth_element(s.latencies.begin(), it, s.latencies.end());
    return static_cast<double>(*it) / 1e3;
  };
  f.p50_us = pct(0.50);
  f.p99_us = pct(0.99);
  return f;
}

int RunServer(const std::string& self, std::chrono::milliseconds measure, int rounds,
              const std::string& only) {
  orvex::voduz::ServerConfig cfg;
  cfg.Name = "bench";
  cfg.Addr = "127.0.0.1:0";
  auto opts = orvex::voduz::ServerOptions(&cfg);
  if (!opts.ok()) {
    fmt::print(stderr, "server options: {}\n", opts.error().Text());
    return 1;
  }
  auto srv = orvex::grpcserver::NewServer(*opts);
  if (orvex::Error err = srv->Init()) {
    fmt::print(stderr, "init: {}\n", err.Text());
    return 1;
  }
  srv->GRPCServer()->RegisterService(std::make_shared<DirectService>());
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

  BareGeneric bare;
  ::grpc::ServerBuilder bare_builder;
  int bare_port = 0;
  bare_builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &bare_port);
  bare_builder.RegisterCallbackGenericService(&bare);
  std::unique_ptr<::grpc::Server> bare_server = bare_builder.BuildAndStart();
  if (!bare_server) {
    fmt::print(stderr, "bare generic server failed to start\n");
    return 1;
  }
  const std::string bare_addr = fmt::format("127.0.0.1:{}", bare_port);

  const double idle0 = CpuSeconds();
  std::this_thread::sleep_for(1s);
  const double idle_ms = (CpuSeconds() - idle0) * 1e3;

  fmt::print(
      "dispatch_bench: {} round(s) of {} ms per kind and level, clients in a child process\n",
      rounds, measure.count());
  fmt::print("  generated: bench.Direct/Hello, a generated sync service registered directly ({})\n",
             addr);
  fmt::print("  framework: bench.Framework/Hello, a handler object through dispatch ({})\n", addr);
  fmt::print(
      "  bare:      the library's callback generic service answering inline, no framework ({})\n",
      bare_addr);
  fmt::print("  idle server CPU: {:.1f} ms per second\n", idle_ms);
  fmt::print("{:>7} {:>10} {:>10} {:>13} {:>9} {:>9} {:>7}\n", "clients", "kind", "QPS",
             "CPU/call us", "p50 us", "p99 us", "errors");
  struct Kind {
    std::string name;
    std::string label;
    std::string address;
    Sample sample;
  };
  int failures = 0;
  for (int clients : kLevels) {
    std::vector<Kind> kinds = {{"direct", "generated", addr, {}},
                               {"framework", "framework", addr, {}},
                               {"bare", "bare", bare_addr, {}}};
    for (int r = 0; r < rounds; ++r) {
      for (Kind& k : kinds) {
        if (!only.empty() && only != k.name) continue;
        if (!RunRound(self, k.address, k.name, clients, measure, &k.sample)) ++failures;
      }
    }
    std::vector<Figures> fig;
    for (Kind& k : kinds) {
      fig.push_back(Summarise(k.sample));
      const Figures& x = fig.back();
      fmt::print("{:>7} {:>10} {:>10.0f} {:>13.1f} {:>9.1f} {:>9.1f} {:>7}\n", clients, k.label,
                 x.qps, x.cpu_us, x.p50_us, x.p99_us, k.sample.errors);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    auto ratios = [&](std::string_view label, const Figures& a, const Figures& b) {
      fmt::print("{:>7} {:>10} {:>10.2f} {:>13.2f} {:>9.2f} {:>9.2f}\n", clients, label,
                 ratio(a.qps, b.qps), ratio(a.cpu_us, b.cpu_us), ratio(a.p50_us, b.p50_us),
                 ratio(a.p99_us, b.p99_us));
    };
    ratios("fw/gen", fig[1], fig[0]);
    ratios("bare/gen", fig[2], fig[0]);
    std::fflush(stdout);
  }
  bare_server->Shutdown();
  (void)srv->Stop();
  if (failures) fmt::print(stderr, "{} round(s) failed\n", failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--client") {
    return RunClients(std::string(args[1]), std::string(args[2]), std::atoi(argv[4]),
                      std::chrono::milliseconds(std::atoll(argv[5])));
  }
  std::chrono::milliseconds measure = 4000ms;
  int rounds = 2;
  std::string only;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") {
      measure = std::chrono::milliseconds(static_cast<int64_t>(std::atof(argv[i + 2]) * 1000));
    } else if (args[i] == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 2]));
    } else if (args[i] == "--only") {
      only = args[i + 1];
    }
  }
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  self[len] = '\0';
  orvex::voduz::Startup();
  return RunServer(self, measure, rounds, only);
}
