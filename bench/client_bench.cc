// The framework's gRPC client against a raw generated stub, calling the same server.
//
// The server is greeter.Greeter's Hello as a generated synchronous service, in a process of its
// own (this program with --serve) pinned to the server cores; the callers run in this process,
// pinned to the other cores. At each level of concurrent callers the two clients take turns in
// rounds: each builds its client (one channel to the server, shared by its callers), warms up,
// then counts the calls that end inside the measured window and the CPU time this process spent
// in it. The table shows the medians of the rounds: calls per second and client CPU per call, and
// the framework's CPU per call as a ratio of the stub's, marked "met" or "NOT met" against 1.3x.
//
//   client_bench [--server-cpus 0-3] [--seconds 2] [--rounds 3] [--levels 1,8,32] [--only stub|orvex]
//     --server-cpus defaults to the first half of the allowed cores; the callers get the rest.
//     --only runs one of the two clients (for profiling it alone); no ratio is printed then.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/cpu_list.h"
#include "examples/greeter/greeter.grpc.pb.h"
#include "modules/grpc/client.h"

namespace {

using namespace std::chrono_literals;

// ---- the server process ----

class HelloService final : public greeter::Greeter::Service {
  ::grpc::Status Hello(::grpc::ServerContext*, const greeter::HelloRequest* req, greeter::HelloReply* rsp) override {
    rsp->set_message("Hello " + req->name());
    return ::grpc::Status::OK;
  }
};

// Serves until its standard input ends; writes "port N" to standard output once serving.
int Serve() {
  HelloService service;
  int port = 0;
  ::grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

// ---- cores ----

cpu_set_t SetOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// The server child, pinned to `cpus`; its port, or 0.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int port = 0;
};

Child StartServer(const char* self, const std::vector<int>& cpus) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  Child c;
  c.pid = ::fork();  // before any thread of this process starts
  if (c.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    const cpu_set_t set = SetOf(cpus);
    ::sched_setaffinity(0, sizeof set, &set);
    ::execl(self, self, "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.to_child = in[1];
  FILE* f = ::fdopen(out[0], "r");
  if (f == nullptr || std::fscanf(f, "port %d", &c.port) != 1) c.port = 0;
  if (f != nullptr) std::fclose(f);
  return c;
}

// ---- load ----

int64_t ProcessCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Sample {
  double qps = 0;
  double cpu_us_per_call = 0;
  int64_t errors = 0;
};

// Runs `call` on `callers` threads; measures the window after the warm-up.
template <typename Call>
Sample Measure(int callers, std::chrono::milliseconds window, Call&& call) {
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int64_t>> counts(callers);
  std::atomic<int64_t> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (call()) {
          counts[t].fetch_add(1, std::memory_order_relaxed);
        } else {
          errors.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  auto total = [&] {
    int64_t n = 0;
    for (auto& c : counts) n += c.load(std::memory_order_relaxed);
    return n;
  };
  std::this_thread::sleep_for(300ms);  // warm-up
  const int64_t calls0 = total();
  const int64_t cpu0 = ProcessCpuNs();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const int64_t calls1 = total();
  const int64_t cpu1 = ProcessCpuNs();
  const auto t1 = std::chrono::steady_clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  Sample s;
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const int64_t calls = calls1 - calls0;
  s.qps = calls / secs;
  s.cpu_us_per_call = calls > 0 ? (cpu1 - cpu0) / 1000.0 / calls : 0;
  s.errors = errors.load();
  return s;
}

::grpc::ChannelArguments ChannelArgs() {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Sample RawStub(const std::string& address, int callers, std::chrono::milliseconds window) {
  auto channel = ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), ChannelArgs());
  auto stub = greeter::Greeter::NewStub(channel);
  return Measure(callers, window, [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);  // as the framework's default timeout
    greeter::HelloRequest req;
    req.set_name("bench");
    greeter::HelloReply rsp;
    return stub->Hello(&ctx, req, &rsp).ok() && rsp.message() == "Hello bench";
  });
}

Sample Framework(const std::string& address, int callers, std::chrono::milliseconds window) {
  auto c = orvex::grpcclient::NewClient();
  const std::vector<orvex::client::CallOption> at = {orvex::client::WithAddress({address})};
  return Measure(callers, window, [&] {
    greeter::HelloRequest req;
    req.set_name("bench");
    greeter::HelloReply rsp;
    orvex::Error err =
        c->Call(orvex::Background(), c->NewRequest("greeter", "Greeter.Hello", req), orvex::codec::AnyRef(rsp), at);
    return !err && rsp.message() == "Hello bench";
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return Serve();

  std::optional<std::vector<int>> server_cpus;
  int seconds = 2;
  int rounds = 3;
  std::vector<int> levels = {1, 8, 32};
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--server-cpus") {
      server_cpus = bench::ParseCpuList(v);
    } else if (k == "--seconds") {
      seconds = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--rounds") {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--only" && (v == "stub" || v == "orvex")) {
      only = v;
    } else if (k == "--levels") {
      auto l = bench::ParseCpuList(v);
      if (!l) return 2;
      levels = *l;
    } else {
      std::fprintf(stderr, "usage: client_bench [--server-cpus LIST] [--seconds N] [--rounds N] [--levels L,...] [--only stub|orvex]\n");
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0) return 2;

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> all;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) all.push_back(c);
  }
  if (!server_cpus) server_cpus = std::vector<int>(all.begin(), all.begin() + std::max<size_t>(1, all.size() / 2));
  std::vector<int> client_cpus;
  for (int c : all) {
    if (std::find(server_cpus->begin(), server_cpus->end(), c) == server_cpus->end()) client_cpus.push_back(c);
  }
  if (client_cpus.empty()) client_cpus = all;

  Child server = StartServer("/proc/self/exe", *server_cpus);
  if (server.port == 0) {
    std::fprintf(stderr, "client_bench: the server did not start\n");
    return 1;
  }
  const cpu_set_t mine = SetOf(client_cpus);
  ::sched_setaffinity(0, sizeof mine, &mine);
  const std::string address = fmt::format("127.0.0.1:{}", server.port);
  const auto window = std::chrono::milliseconds(seconds * 1000);

  fmt::print("client_bench: greeter Hello, server on {} core(s), callers on {} core(s), {} round(s) of {} s\n",
             server_cpus->size(), client_cpus.size(), rounds, seconds);
  fmt::print("{:>7} | {:>10} {:>12} | {:>10} {:>12} | {:>7} {}\n", "callers", "stub QPS", "stub us/call",
             "orvex QPS", "orvex us/call", "ratio", "goal 1.3x");
  bool all_met = true;
  for (int level : levels) {
    std::vector<double> raw_qps, raw_cpu, fw_qps, fw_cpu;
    int64_t errors = 0;
    for (int r = 0; r < rounds; ++r) {
      const Sample a = only != "orvex" ? RawStub(address, level, window) : Sample{};
      const Sample b = only != "stub" ? Framework(address, level, window) : Sample{};
      raw_qps.push_back(a.qps);
      raw_cpu.push_back(a.cpu_us_per_call);
      fw_qps.push_back(b.qps);
      fw_cpu.push_back(b.cpu_us_per_call);
      errors += a.errors + b.errors;
    }
    const double ratio = Median(raw_cpu) > 0 ? Median(fw_cpu) / Median(raw_cpu) : 0;
    const bool met = only.empty() && ratio > 0 && ratio <= 1.3;
    all_met = all_met && met;
    fmt::print("{:>7} | {:>10.0f} {:>12.2f} | {:>10.0f} {:>12.2f} | {:>6.2f}x {}{}\n", level, Median(raw_qps),
               Median(raw_cpu), Median(fw_qps), Median(fw_cpu), ratio, met ? "met" : "NOT met",
               errors ? fmt::format(" ({} failed calls)", errors) : "");
  }
  fmt::print("client CPU per call within 1.3x of the raw stub at every level: {}\n", all_met ? "met" : "NOT met");

  ::close(server.to_child);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return 0;
}
