// Dispatch cost of framework handlers against a generated C++ service and a grpc-go server of the
// same proto, each a standalone server in a process of its own.
//
// Each measured window starts one server (this program with --serve, or the grpc-go server built
// from goserver/) pinned to the server cores, and a load client (this program with --load) pinned
// to the other cores; the server reports its own CPU time over a pipe at the window's edges. The
// servers run one at a time, in alternating rounds; tables show the medians of the rounds and the
// ratios the dispatch goals are stated in, each goal marked "met" or "NOT met".
//
// Cases: unary Hello at 1, 8, 32 and 128 clients (QPS, server CPU per call, p50, p99, server
// context switches per call, and the share of the server cores' time the hypervisor stole in
// the window); a 1,000-message server stream (messages per second, CPU per message); heap
// allocations per unary call (Go heap objects for grpc-go); with --burst, the C++ servers' thread
// counts after 2,000 concurrent blocked streams end.
//
//   dispatch_bench [--server-cpus 0-5] [--client-cpus LIST] [--seconds 3] [--rounds 3]
//                  [--levels 1,8,32,128] [--stream-levels 1,8] [--goserver PATH|none]
//                  [--cases unary,stream,allocs] [--burst]
//     --burst adds the burst case (about a minute); --cases picks the cases to run.
//     --client-cpus defaults to the allowed cores outside --server-cpus; --goserver defaults to
//     goserver/dispatch_goserver beside this program, built on first use by
//     bench/goserver/build.sh (its packages: scripts/bench-deps.sh).
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "bench.h"
#include "cpu_list.h"

// glibc 2.36 declares it without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace bench_dispatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- processes ----

std::string CpuListText(const std::vector<int>& cpus) {
  std::string s;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!s.empty()) s += ',';
    s += i == j ? fmt::format("{}", cpus[i]) : fmt::format("{}-{}", cpus[i], cpus[j]);
    i = j + 1;
  }
  return s;
}

// A child process with the control pipes of bench.h, pinned to a set of cores.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Finish(); }

  bool Start(const std::vector<std::string>& argv, const std::vector<int>& cpus) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    pid_ = fork();  // the benchmark's parent process has no other threads
    if (pid_ == 0) {
      // Copies above the control descriptors first, so that dup2 never meets its own target.
      const int in = fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
      const int out = fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
      if (in < 0 || out < 0 || dup2(in, kCtlIn) < 0 || dup2(out, kCtlOut) < 0 ||
          sched_setaffinity(0, sizeof set, &set) != 0) {
        _exit(126);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
      close(to_child[1]);
      close(from_child[0]);
      return false;
    }
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    return out_ != nullptr;
  }

  bool ReadLine(std::string* line) {
    line->clear();
    if (out_ == nullptr) return false;
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line->push_back(static_cast<char>(c));
    }
    return false;
  }
  bool ReadBytes(void* data, size_t n) {
    return out_ != nullptr && std::fread(data, 1, n, out_) == n;
  }
  bool WriteLine(std::string_view line) {
    const std::string s = std::string(line) + "\n";
    return in_ >= 0 && write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Waits up to `timeout` for a line; false on timeout, end of output or error.
  bool Readable(std::chrono::milliseconds timeout) {
    if (out_ == nullptr) return false;
    pollfd p{fileno(out_), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // Closes the command pipe (a server's signal to stop), waits up to 15 s for the exit, then
  // kills. Returns whether the child exited with status 0.
  bool Finish() {
    if (pid_ <= 0) return false;
    if (in_ >= 0) close(in_);
    in_ = -1;
    const int pidfd = pidfd_open(pid_, 0);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 15000) != 1) {
        fmt::print(stderr, "dispatch_bench: child {} did not exit; killing it\n", pid_);
        kill(pid_, SIGKILL);
      }
      close(pidfd);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// ---- configuration ----

struct Config {
  std::string self;
  std::vector<int> server_cpus;
  std::vector<int> client_cpus;
  std::chrono::milliseconds measure{3000};
  int rounds = 3;
  std::vector<int> levels = {1, 8, 32, 128};
  std::vector<int> stream_levels = {1, 8};
  std::string goserver;       // empty: none
  std::string goserver_skip;  // why there is none
  std::vector<std::string> cases = {"unary", "stream", "allocs"};
};

// A server under test: how to start it and which copy of the methods its clients call.
struct ServerKind {
  std::string label;
  std::vector<std::string> argv;
  std::string service;
};

struct Stats {
  int64_t cpu_ns = 0;
  uint64_t allocs = 0;
  long threads = 0;
  int64_t switches = 0;  // context switches of the server's threads so far
};

// A running server of one kind.
class Server {
 public:
  bool Start(const Config& cfg, const ServerKind& kind) {
    std::string line;
    int port = 0;
    if (!child_.Start(kind.argv, cfg.server_cpus) || !child_.ReadLine(&line) ||
        std::sscanf(line.c_str(), "port %d", &port) != 1) {
      fmt::print(stderr, "dispatch_bench: {} server did not start\n", kind.label);
      return false;
    }
    address_ = fmt::format("127.0.0.1:{}", port);
    return true;
  }
  std::optional<Stats> Sample() {
    std::string line;
    Stats s;
    long long cpu = 0;
    unsigned long long allocs = 0;
    long long switches = 0;
    if (!child_.WriteLine("stats") || !child_.ReadLine(&line) ||
        std::sscanf(line.c_str(), "stats %lld %llu %ld %lld", &cpu, &allocs, &s.threads, &switches) != 4) {
      return std::nullopt;
    }
    s.cpu_ns = cpu;
    s.allocs = allocs;
    s.switches = switches;
    return s;
  }
  bool Stop() { return child_.Finish(); }
  const std::string& address() const { return address_; }

 private:
  Child child_;
  std::string address_;
};

// ---- one measured window ----

// Time of a set of processors so far, in clock ticks, from /proc/stat: all of it (user to steal)
// and the part stolen (the hypervisor ran someone else while the processor had work). On a
// shared virtual machine the stolen share shows how far a window's figures can be trusted.
struct CpuTimes {
  int64_t total = 0;
  int64_t steal = 0;
};

std::optional<CpuTimes> ReadCpuTimes(const std::vector<int>& cpus) {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  CpuTimes t;
  size_t found = 0;
  std::string line;
  while (std::getline(in, line)) {
    int cpu = -1;
    long long f[8] = {};  // user nice system idle iowait irq softirq steal
    if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7]) != 9 ||
        !std::binary_search(cpus.begin(), cpus.end(), cpu)) {
      continue;
    }
    for (long long v : f) t.total += v;
    t.steal += f[7];
    ++found;
  }
  if (found != cpus.size()) return std::nullopt;
  return t;
}

struct Window {
  double seconds = 0;
  int64_t calls = 0;
  int64_t messages = 0;
  int64_t errors = 0;
  Stats before;
  Stats after;
  std::optional<double> steal;  // share of the server processors' time stolen in the window
  std::vector<int64_t> latencies;
};

std::vector<std::string> LoadArgv(const Config& cfg, const std::string& address,
                                  const std::string& service, const std::string& method,
                                  int clients, std::chrono::milliseconds measure) {
  return {cfg.self,
          "--load",
          address,
          service,
          method,
          std::to_string(clients),
          std::to_string(measure.count()),
          "1000"};
}

// Starts `kind`, loads it with `clients` callers of `method` for the window, stops it.
std::optional<Window> Measure(const Config& cfg, const ServerKind& kind, const std::string& method,
                              int clients, std::chrono::milliseconds measure, bool count_allocs) {
  ServerKind k = kind;
  if (count_allocs) k.argv.push_back("--count-allocs");
  Server server;
  if (!server.Start(cfg, k)) return std::nullopt;
  Child load;
  Window w;
  std::string line;
  bool ok = load.Start(LoadArgv(cfg, server.address(), kind.service, method, clients, measure),
                       cfg.client_cpus) &&
            load.ReadLine(&line) && line == "start";
  std::optional<Stats> s0 = ok ? server.Sample() : std::nullopt;
  const std::optional<CpuTimes> c0 = ReadCpuTimes(cfg.server_cpus);
  const auto t0 = Clock::now();
  ok = ok && s0 && load.ReadLine(&line) && line == "stop";
  std::optional<Stats> s1 = ok ? server.Sample() : std::nullopt;
  const std::optional<CpuTimes> c1 = ReadCpuTimes(cfg.server_cpus);
  const auto t1 = Clock::now();
  long long calls = 0;
  long long messages = 0;
  long long errors = 0;
  ok = ok && s1 && load.ReadLine(&line) &&
       std::sscanf(line.c_str(), "result %lld %lld %lld", &calls, &messages, &errors) == 3;
  if (ok) {
    w.latencies.resize(static_cast<size_t>(calls));
    ok = load.ReadBytes(w.latencies.data(), w.latencies.size() * sizeof(int64_t));
  }
  ok = load.Finish() && ok;
  ok = server.Stop() && ok;
  if (!ok) {
    fmt::print(stderr, "dispatch_bench: a window of {} ({} at {} clients) failed\n", kind.label,
               method, clients);
    return std::nullopt;
  }
  w.seconds = std::chrono::duration<double>(t1 - t0).count();
  w.calls = calls;
  w.messages = messages;
  w.errors = errors;
  w.before = *s0;
  w.after = *s1;
  if (c0 && c1 && c1->total > c0->total) {
    w.steal = static_cast<double>(c1->steal - c0->steal) / static_cast<double>(c1->total - c0->total);
  }
  return w;
}

// ---- figures ----

struct Figures {
  double rate = 0;    // calls (or messages) per second
  double cpu_us = 0;  // server CPU per call (or message), microseconds
  double p50_us = 0;  // of calls (or whole streams)
  double p99_us = 0;
  // Server context switches per call (or message): a thread that slept and was woken, the cost
  // that grows when work hops between threads.
  double switches = 0;
  double steal_pct = -1;  // of the server processors' time in the window; -1: unknown
  int64_t errors = 0;
  bool valid = false;
};

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  auto it = v.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), it, v.end());
  return static_cast<double>(*it) / 1e3;
}

Figures FromWindow(Window& w, bool per_message) {
  Figures f;
  const int64_t n = per_message ? w.messages : w.calls;
  if (n <= 0 || w.seconds <= 0) return f;
  f.rate = static_cast<double>(n) / w.seconds;
  f.cpu_us = static_cast<double>(w.after.cpu_ns - w.before.cpu_ns) / static_cast<double>(n) / 1e3;
  f.p50_us = Percentile(w.latencies, 0.50);
  f.p99_us = Percentile(w.latencies, 0.99);
  f.switches = static_cast<double>(w.after.switches - w.before.switches) / static_cast<double>(n);
  if (w.steal) f.steal_pct = 100 * *w.steal;
  f.errors = w.errors;
  f.valid = true;
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Medians of each figure over the rounds that produced one.
Figures MedianOf(const std::vector<Figures>& rounds) {
  std::vector<double> rate, cpu, p50, p99, switches, steal;
  Figures m;
  for (const Figures& f : rounds) {
    if (!f.valid) continue;
    rate.push_back(f.rate);
    cpu.push_back(f.cpu_us);
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
    switches.push_back(f.switches);
    if (f.steal_pct >= 0) steal.push_back(f.steal_pct);
    m.errors += f.errors;
  }
  if (rate.empty()) return m;
  m.rate = Median(rate);
  m.cpu_us = Median(cpu);
  m.p50_us = Median(p50);
  m.p99_us = Median(p99);
  m.switches = Median(switches);
  if (!steal.empty()) m.steal_pct = Median(steal);
  m.valid = true;
  return m;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// ---- goals ----

struct Goal {
  std::string what;
  std::optional<double> value;  // absent: not measured
  double bound;
  bool at_most;       // value <= bound, else value >= bound
  std::string shown;  // the value as printed, when not the number itself
};

// What the cases found: the goals with their figures, and how many measurements failed.
struct Report {
  std::vector<Goal> goals;
  int failures = 0;

  void AddGoal(std::string what, std::optional<double> value, double bound, bool at_most,
               std::string shown = "") {
    goals.push_back({std::move(what), value, bound, at_most, std::move(shown)});
  }
};

void PrintGoals(const Report& report) {
  fmt::print("\n== goals\n");
  int met = 0;
  for (const Goal& g : report.goals) {
    std::string verdict = "not measured";
    std::string shown = "-";
    if (g.value) {
      const bool ok = g.at_most ? *g.value <= g.bound : *g.value >= g.bound;
      met += ok ? 1 : 0;
      verdict = ok ? "met" : "NOT met";
      shown = g.shown.empty() ? fmt::format("{:.3f}", *g.value) : g.shown;
    }
    fmt::print("  {:<62} {:>7} {} {:<5} {}\n", g.what, shown,
               g.at_most ? "<=" : ">=", fmt::format("{:g}", g.bound), verdict);
  }
  fmt::print("  {} of {} goals met\n", met, report.goals.size());
}

// ---- cases ----

// One table of rate/CPU/p50/p99 per server kind and level, with framework/baseline ratios.
// Returns the median figures by level and kind label.
std::map<int, std::map<std::string, Figures>> RunCase(const Config& cfg,
                                                      const std::vector<ServerKind>& kinds,
                                                      const std::string& method,
                                                      const std::vector<int>& levels,
                                                      bool per_message, Report* report) {
  const std::string rate_name = per_message ? "msgs/s" : "QPS";
  const std::string cpu_name = per_message ? "CPU/msg us" : "CPU/call us";
  std::map<int, std::map<std::string, Figures>> out;
  for (int clients : levels) {
    std::map<std::string, std::vector<Figures>> rounds;
    for (int r = 0; r < cfg.rounds; ++r) {
      for (const ServerKind& k : kinds) {
        std::optional<Window> w = Measure(cfg, k, method, clients, cfg.measure, false);
        if (!w) ++report->failures;
        rounds[k.label].push_back(w ? FromWindow(*w, per_message) : Figures{});
      }
    }
    fmt::print("\n{:>7} {:<10} {:>10} {:>12} {:>10} {:>10} {:>9} {:>7} {:>7}\n",
               per_message ? "streams" : "clients", "server", rate_name, cpu_name,
               per_message ? "p50 stream" : "p50 us", per_message ? "p99 stream" : "p99 us",
               per_message ? "sw/msg" : "sw/call", "steal%", "errors");
    for (const ServerKind& k : kinds) {
      const Figures f = MedianOf(rounds[k.label]);
      out[clients][k.label] = f;
      fmt::print("{:>7} {:<10} {:>10.0f} {:>12.2f} {:>10.1f} {:>10.1f} {:>9.3f} {:>7} {:>7}\n", clients,
                 k.label, f.rate, f.cpu_us, f.p50_us, f.p99_us, f.switches,
                 f.steal_pct >= 0 ? fmt::format("{:.1f}", f.steal_pct) : std::string("-"), f.errors);
    }
    const Figures& fw = out[clients]["framework"];
    for (const char* base : {"generated", "grpc-go"}) {
      auto it = out[clients].find(base);
      if (it == out[clients].end()) continue;
      const Figures& b = it->second;
      fmt::print("{:>7} {:<10} {:>10.2f} {:>12.2f} {:>10.2f} {:>10.2f} {:>9.2f}\n", clients,
                 base == std::string_view("generated") ? "fw/gen" : "fw/go", Ratio(fw.rate, b.rate),
                 Ratio(fw.cpu_us, b.cpu_us), Ratio(fw.p50_us, b.p50_us),
                 Ratio(fw.p99_us, b.p99_us), Ratio(fw.switches, b.switches));
    }
    std::fflush(stdout);
  }
  return out;
}

// The ratio framework/base of one figure at one level, if both were measured.
std::optional<double> RatioAt(std::map<int, std::map<std::string, Figures>>& t, int level,
                              const char* base, double Figures::*field) {
  auto lv = t.find(level);
  if (lv == t.end()) return std::nullopt;
  auto fw = lv->second.find("framework");
  auto b = lv->second.find(base);
  if (fw == lv->second.end() || b == lv->second.end() || !fw->second.valid || !b->second.valid) {
    return std::nullopt;
  }
  return Ratio(fw->second.*field, b->second.*field);
}

// Each server's CPU and threads while it serves nothing: what low-load figures include.
void IdleCase(const Config& cfg, const std::vector<ServerKind>& kinds, Report* report) {
  fmt::print("\n== idle servers: CPU over the first second after start, no calls\n");
  for (const ServerKind& k : kinds) {
    Server server;
    std::optional<Stats> s0;
    std::optional<Stats> s1;
    if (server.Start(cfg, k) && (s0 = server.Sample())) {
      std::this_thread::sleep_for(1s);
      s1 = server.Sample();
    }
    if (!server.Stop() || !s1) {
      ++report->failures;
      continue;
    }
    fmt::print("  {:<10} {:6.2f} ms CPU per second, {} threads\n", k.label,
               static_cast<double>(s1->cpu_ns - s0->cpu_ns) / 1e6, s1->threads);
  }
}

void UnaryCase(const Config& cfg, const std::vector<ServerKind>& kinds, Report* report) {
  fmt::print("\n== unary Hello: median of {} rounds, {} ms each\n", cfg.rounds,
             cfg.measure.count());
  auto t = RunCase(cfg, kinds, "hello", cfg.levels, false, report);
  report->AddGoal("unary 32 clients: CPU/call framework/generated",
                  RatioAt(t, 32, "generated", &Figures::cpu_us), 1.2, true);
  report->AddGoal("unary 32 clients: QPS framework/generated",
                  RatioAt(t, 32, "generated", &Figures::rate), 0.95, false);
  report->AddGoal("unary 32 clients: p99 framework/generated",
                  RatioAt(t, 32, "generated", &Figures::p99_us), 1.2, true);
  report->AddGoal("unary 1 client: CPU/call framework/generated",
                  RatioAt(t, 1, "generated", &Figures::cpu_us), 1.5, true);
  for (int level : {1, 8, 32}) {
    const char* clients = level == 1 ? "client" : "clients";
    report->AddGoal(fmt::format("unary {} {}: CPU/call framework/grpc-go", level, clients),
                    RatioAt(t, level, "grpc-go", &Figures::cpu_us), 0.6, true);
    report->AddGoal(fmt::format("unary {} {}: QPS framework/grpc-go", level, clients),
                    RatioAt(t, level, "grpc-go", &Figures::rate), 1.0, false);
  }
}

void StreamCase(const Config& cfg, const std::vector<ServerKind>& kinds, Report* report) {
  fmt::print(
      "\n== server stream of 1,000 messages (Count): median of {} rounds, {} ms each;"
      " p50/p99 of whole streams, us\n",
      cfg.rounds, cfg.measure.count());
  auto t = RunCase(cfg, kinds, "count", cfg.stream_levels, true, report);
  for (int level : cfg.stream_levels) {
    report->AddGoal(fmt::format("stream {} concurrent: msgs/s framework/generated", level),
                    RatioAt(t, level, "generated", &Figures::rate), 0.8, false);
    report->AddGoal(fmt::format("stream {} concurrent: CPU/msg framework/generated", level),
                    RatioAt(t, level, "generated", &Figures::cpu_us), 1.5, true);
  }
}

// Heap allocations per unary call, counted in the server process over a window.
void AllocCase(const Config& cfg, const std::vector<ServerKind>& kinds, Report* report) {
  fmt::print(
      "\n== heap allocations per unary call (server process, all threads, over a {} ms"
      " window)\n",
      cfg.measure.count());
  if (!AllocCountAvailable()) {
    fmt::print("  skipped: this is a sanitizer build, whose runtime owns malloc\n");
    report->AddGoal("allocations per unary call, framework (default presets)", std::nullopt, 30,
                    true);
    return;
  }
  std::optional<double> worst;  // the framework's larger figure of the two levels
  fmt::print("{:>7} {:<10} {:>12}\n", "clients", "server", "allocs/call");
  for (int clients : {1, 32}) {
    for (const ServerKind& k : kinds) {
      std::optional<Window> w = Measure(cfg, k, "hello", clients, cfg.measure, true);
      if (!w || w->calls == 0) {
        ++report->failures;
        continue;
      }
      const double per =
          static_cast<double>(w->after.allocs - w->before.allocs) / static_cast<double>(w->calls);
      fmt::print("{:>7} {:<10} {:>12.1f}{}\n", clients, k.label, per,
                 k.label == "grpc-go" ? "  (Go heap objects, runtime.MemStats.Mallocs)" : "");
      if (k.label == "framework") worst = std::max(worst.value_or(0), per);
    }
  }
  report->AddGoal("allocations per unary call, framework (default presets)", worst, 30, true);
  std::fflush(stdout);
}

// "25x3 24" for 25 25 25 24: a thread count per second, runs folded.
std::string Series(const std::vector<long>& v) {
  std::string s;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[i]) ++j;
    if (!s.empty()) s += ' ';
    s += j == i ? fmt::format("{}", v[i]) : fmt::format("{}x{}", v[i], j - i + 1);
    i = j + 1;
  }
  return s;
}

// After 2,000 concurrent blocked streams end, how long each C++ server takes to give its threads
// back. The generated server runs first: the threads it keeps after the same burst are the
// library's own, and the framework's goal allows those on top of its idle figure.
void BurstCase(const Config& cfg, const std::vector<ServerKind>& kinds, Report* report) {
  constexpr int kStreams = 2000;
  constexpr auto kHold = 3000ms;
  constexpr int kMaxSeconds = 30;
  fmt::print("\n== threads after a burst of {} concurrent streams blocked {} ms in the handler\n",
             kStreams, kHold.count());
  long library_keeps = 0;
  std::optional<double> framework_seconds;
  bool framework_measured = false;
  for (const ServerKind& k : kinds) {
    if (k.label == "grpc-go") continue;  // goroutines, not threads: nothing to compare
    const bool is_framework = k.label == "framework";
    Server server;
    if (!server.Start(cfg, k)) {
      ++report->failures;
      continue;
    }
    // Idle: after a short warm-up load, once the server has had a second to settle.
    {
      Child warm;
      std::string line;
      bool ok = warm.Start(LoadArgv(cfg, server.address(), k.service, "hello", 1, 500ms),
                           cfg.client_cpus);
      while (ok && warm.ReadLine(&line)) {
      }
      if (!warm.Finish()) ++report->failures;
    }
    std::this_thread::sleep_for(1s);
    std::optional<Stats> idle = server.Sample();
    Child burst;
    if (!idle || !burst.Start({cfg.self, "--burst-load", server.address(), k.service,
                               std::to_string(kStreams), std::to_string(kHold.count())},
                              cfg.client_cpus)) {
      ++report->failures;
      continue;
    }
    long peak = idle->threads;
    std::string line;
    while (!burst.Readable(250ms)) {
      if (auto s = server.Sample()) peak = std::max(peak, s->threads);
    }
    int ok_streams = 0;
    int err_streams = 0;
    if (!burst.ReadLine(&line) ||
        std::sscanf(line.c_str(), "done %d %d", &ok_streams, &err_streams) != 2 ||
        ok_streams != kStreams) {
      ++report->failures;
    }
    burst.Finish();
    const long allowed = idle->threads + (is_framework ? library_keeps : 0);
    std::vector<long> series;
    std::optional<int> back_idle;     // at the idle figure
    std::optional<int> back_allowed;  // at most the idle figure plus the library's own threads
    for (int sec = 1; sec <= kMaxSeconds && !back_idle; ++sec) {
      std::this_thread::sleep_for(1s);
      std::optional<Stats> s = server.Sample();
      if (!s) break;
      series.push_back(s->threads);
      if (s->threads <= idle->threads) back_idle = sec;
      if (s->threads <= allowed && !back_allowed) back_allowed = sec;
    }
    const long last = series.empty() ? -1 : series.back();
    fmt::print("  {:<10} idle {} threads, peak {} during the burst ({} streams ok, {} failed)\n",
               k.label, idle->threads, peak, ok_streams, err_streams);
    fmt::print("  {:<10} after it, each second: {}\n", k.label, Series(series));
    if (back_idle) {
      fmt::print("  {:<10} back to the idle figure {} s after the burst\n", k.label, *back_idle);
    } else {
      fmt::print("  {:<10} not back to the idle figure within {} s ({} threads, {:+} over)\n",
                 k.label, kMaxSeconds, last, last - idle->threads);
    }
    if (!is_framework) library_keeps = std::max(0L, last - idle->threads);
    if (is_framework) {
      framework_measured = true;
      if (back_allowed) framework_seconds = *back_allowed;
      if (library_keeps > 0) {
        fmt::print("  {:<10} at most idle + {} (what the generated server keeps): {}\n", k.label,
                   library_keeps,
                   back_allowed ? fmt::format("after {} s", *back_allowed)
                                : fmt::format("not within {} s", kMaxSeconds));
      }
    }
    if (!server.Stop()) ++report->failures;
    std::fflush(stdout);
  }
  report->AddGoal(
      fmt::format("threads back to idle (+{} the library keeps) after the burst, s", library_keeps),
      framework_measured ? framework_seconds.value_or(kMaxSeconds + 1) : std::optional<double>(),
      kMaxSeconds, true, framework_seconds ? "" : fmt::format(">{}", kMaxSeconds));
}

// ---- the grpc-go server ----

// Builds the grpc-go server when it is missing or older than its sources; returns why there is
// none, or an empty text.
std::string EnsureGoServer(const std::string& path) {
  const fs::path src = fs::path(ORVEX_BENCH_SOURCE_DIR);
  std::error_code ec;
  bool fresh = fs::exists(path, ec);
  for (const char* f : {"goserver/main.go", "goserver/build.sh", "dispatch_bench.proto"}) {
    if (fresh && fs::last_write_time(src / f, ec) > fs::last_write_time(path, ec)) fresh = false;
  }
  if (fresh) return "";
  const std::string cmd = fmt::format("bash '{}' '{}'", (src / "goserver/build.sh").string(), path);
  fmt::print("building the grpc-go server: {}\n", cmd);
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0 || !fs::exists(path, ec)) {
    return "it did not build (see the lines above; scripts/bench-deps.sh installs its packages)";
  }
  return "";
}

bool ParseLevels(std::string_view text, std::vector<int>* out) {
  auto cpus = bench::ParseCpuList(text);  // same syntax; levels are small positive numbers
  if (!cpus || cpus->empty() || cpus->front() < 1) return false;
  *out = *cpus;
  return true;
}

int Usage() {
  fmt::print(stderr,
             "usage: dispatch_bench [--server-cpus LIST] [--client-cpus LIST] [--seconds S]"
             " [--rounds R] [--levels LIST] [--stream-levels LIST] [--goserver PATH|none]"
             " [--cases unary,stream,allocs,burst] [--burst]\n");
  return 2;
}

int RunBenchmark(const std::vector<std::string_view>& args) {
  Config cfg;
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  exe[len] = '\0';
  cfg.self = exe;
  cfg.goserver = (fs::path(cfg.self).parent_path() / "goserver" / "dispatch_goserver").string();
  std::string server_cpus = "0-5";
  std::string client_cpus;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--burst") {
      cfg.cases.push_back("burst");
    } else if (!has_value) {
      return Usage();
    } else if (a == "--server-cpus") {
      server_cpus = args[++i];
    } else if (a == "--client-cpus") {
      client_cpus = args[++i];
    } else if (a == "--seconds") {
      cfg.measure = std::chrono::milliseconds(
          static_cast<int64_t>(std::atof(std::string(args[++i]).c_str()) * 1000));
    } else if (a == "--rounds") {
      cfg.rounds = std::max(1, std::atoi(std::string(args[++i]).c_str()));
    } else if (a == "--levels") {
      if (!ParseLevels(args[++i], &cfg.levels)) return Usage();
    } else if (a == "--stream-levels") {
      if (!ParseLevels(args[++i], &cfg.stream_levels)) return Usage();
    } else if (a == "--goserver") {
      cfg.goserver = args[++i];
    } else if (a == "--cases") {
      cfg.cases.clear();
      for (std::string_view rest = args[++i]; !rest.empty();) {
        const size_t comma = rest.find(',');
        cfg.cases.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      return Usage();
    }
  }
  if (cfg.measure < 100ms) return Usage();

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  auto servers = bench::ParseCpuList(server_cpus);
  if (!servers || servers->empty()) return Usage();
  cfg.server_cpus = *servers;
  if (client_cpus.empty()) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed) &&
          !std::binary_search(cfg.server_cpus.begin(), cfg.server_cpus.end(), c)) {
        cfg.client_cpus.push_back(c);
      }
    }
  } else {
    auto clients = bench::ParseCpuList(client_cpus);
    if (!clients) return Usage();
    cfg.client_cpus = *clients;
  }
  for (const auto* set : {&cfg.server_cpus, &cfg.client_cpus}) {
    for (int c : *set) {
      if (!CPU_ISSET(c, &allowed)) {
        fmt::print(stderr, "dispatch_bench: core {} is not available to this process\n", c);
        return 2;
      }
    }
  }
  if (cfg.client_cpus.empty()) {
    fmt::print(stderr, "dispatch_bench: no cores left for the load client\n");
    return 2;
  }
  // The benchmark's own process stays off the server cores as well.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (int c : cfg.client_cpus) CPU_SET(c, &mine);
  sched_setaffinity(0, sizeof mine, &mine);

  if (cfg.goserver == "none") {
    cfg.goserver.clear();
    cfg.goserver_skip = "--goserver none";
  } else if (args.end() == std::find(args.begin(), args.end(), "--goserver")) {
    cfg.goserver_skip = EnsureGoServer(cfg.goserver);
    if (!cfg.goserver_skip.empty()) cfg.goserver.clear();
  } else if (!fs::exists(cfg.goserver)) {
    cfg.goserver_skip = fmt::format("{} does not exist", cfg.goserver);
    cfg.goserver.clear();
  }

  std::vector<ServerKind> kinds = {
      {"generated", {cfg.self, "--serve", "generated"}, "direct"},
      {"framework", {cfg.self, "--serve", "framework"}, "framework"},
  };
  if (!cfg.goserver.empty()) kinds.push_back({"grpc-go", {cfg.goserver}, "direct"});

  fmt::print("dispatch_bench: standalone servers on cores {}, load client on cores {}\n",
             CpuListText(cfg.server_cpus), CpuListText(cfg.client_cpus));
  fmt::print(
      "  generated: bench.Direct, a generated C++ sync service on a library server of its own\n");
  fmt::print(
      "  framework: bench.Framework, a handler object on the framework's gRPC server with"
      " the presets' ServerOptions (hooks, metadata, metrics, span)\n");
  if (!cfg.goserver.empty()) {
    fmt::print("  grpc-go:   bench.Direct, grpc-go's generated service ({})\n", cfg.goserver);
  } else {
    fmt::print("  grpc-go:   skipped: {}\n", cfg.goserver_skip);
  }
  fmt::print("  ratios: fw/gen = framework/generated, fw/go = framework/grpc-go\n");
  std::fflush(stdout);

  auto wanted = [&](std::string_view c) {
    return std::find(cfg.cases.begin(), cfg.cases.end(), c) != cfg.cases.end();
  };
  for (const std::string& c : cfg.cases) {
    if (c != "unary" && c != "stream" && c != "allocs" && c != "burst") return Usage();
  }
  Report report;
  IdleCase(cfg, kinds, &report);
  if (wanted("unary")) UnaryCase(cfg, kinds, &report);
  if (wanted("stream")) StreamCase(cfg, kinds, &report);
  if (wanted("allocs")) AllocCase(cfg, kinds, &report);
  if (wanted("burst")) {
    BurstCase(cfg, kinds, &report);
  } else {
    report.AddGoal("threads back to idle after the burst, framework, s (--burst)", std::nullopt, 30,
                   true);
  }
  PrintGoals(report);
  if (report.failures) {
    fmt::print(stderr, "dispatch_bench: {} measurement(s) failed\n", report.failures);
  }
  return report.failures ? 1 : 0;
}

}  // namespace
}  // namespace bench_dispatch

int main(int argc, char** argv) {
  using namespace bench_dispatch;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string_view mode = args.empty() ? "" : args[0];
  // The child modes the benchmark starts itself (see bench.h).
  if (mode == "--serve" &&
      (args.size() == 2 || (args.size() == 3 && args[2] == "--count-allocs"))) {
    return RunServer(std::string(args[1]), args.size() == 3);
  }
  if (mode == "--load" && args.size() == 7) {
    LoadSpec spec;
    spec.address = args[1];
    spec.service = args[2];
    spec.method = args[3];
    spec.clients = std::max(1, std::atoi(argv[5]));
    spec.measure = std::chrono::milliseconds(std::atoll(argv[6]));
    spec.messages = std::max(1, std::atoi(argv[7]));
    return RunLoad(spec);
  }
  if (mode == "--burst-load" && args.size() == 5) {
    return RunBurst(std::string(args[1]), std::string(args[2]), std::max(1, std::atoi(argv[4])),
                    std::chrono::milliseconds(std::atoll(argv[5])));
  }
  if (mode == "--serve" || mode == "--load" || mode == "--burst-load") {
    fmt::print(stderr, "dispatch_bench: {} is started by the benchmark itself\n", mode);
    return 2;
  }
  return RunBenchmark(args);
}
