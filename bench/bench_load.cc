// dispatch_bench's load clients: run in a child process pinned to cores of their own, so the
// server's figures count the server alone.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "dispatch_bench.grpc.pb.h"

namespace bench_dispatch {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Blocks for up to ten seconds until the channel is connected, so that connection setup falls
// before the caller's first call. The channel is returned whether or not the wait succeeded.
std::shared_ptr<::grpc::Channel> Connect(const std::string& address) {
  ::grpc::ChannelArguments args;
  // Channels with equal targets and arguments otherwise share subchannels from a global pool,
  // which would put all the clients on one TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  auto ch = ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), args);
  ch->WaitForConnected(std::chrono::system_clock::now() + 10s);
  return ch;
}

// Calls either copy of the methods (bench.Direct or bench.Framework).
class Caller {
 public:
  // Both stubs are built on the one channel, and the flag picks between them on each call. Any
  // service name other than "direct" selects bench.Framework.
  Caller(std::shared_ptr<::grpc::Channel> ch, const std::string& service)
      : direct_(service == "direct"),
        d_(bench::Direct::NewStub(ch)),
        f_(bench::Framework::NewStub(ch)) {}

  ::grpc::Status Hello(::grpc::ClientContext* ctx, const bench::HelloRequest& req,
                       bench::HelloReply* rsp) {
    return direct_ ? d_->Hello(ctx, req, rsp) : f_->Hello(ctx, req, rsp);
  }
  std::unique_ptr<::grpc::ClientReader<bench::HelloReply>> Count(::grpc::ClientContext* ctx,
                                                                 const bench::CountRequest& req) {
    return direct_ ? d_->Count(ctx, req) : f_->Count(ctx, req);
  }

 private:
  bool direct_;
  std::unique_ptr<bench::Direct::Stub> d_;
  std::unique_ptr<bench::Framework::Stub> f_;
};

// One client thread's tallies. Only that thread writes them, and RunLoad reads them after joining
// it, so the fields need neither a lock nor atomics.
struct PerClient {
  std::vector<int64_t> latencies;  // of calls (or whole streams) that ended in the window
  int64_t messages = 0;            // stream replies received in the window
  int64_t errors = 0;
};

}  // namespace

int RunLoad(const LoadSpec& spec) {
  FILE* out = fdopen(kCtlOut, "w");
  if (out == nullptr) {
    std::perror("load: control pipe");
    return 1;
  }
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 done
  // Sized before any thread starts and never resized, because each thread keeps a reference to its
  // own element.
  std::vector<PerClient> per(spec.clients);
  std::vector<std::thread> threads;
  std::latch ready(spec.clients);
  const bool unary = spec.method == "hello";
  for (int i = 0; i < spec.clients; ++i) {
    threads.emplace_back([&, i] {
      Caller caller(Connect(spec.address), spec.service);
      PerClient& me = per[i];
      // Room for 65536 latencies up front keeps vector growth out of the measured window until a
      // client exceeds that.
      me.latencies.reserve(1 << 16);
      bench::HelloRequest hello;
      hello.set_name("bench");
      bench::CountRequest count;
      count.set_name("bench");
      count.set_count(spec.messages);
      ready.count_down();
      // Counts every failure but prints only this client's first. A wrong reply or a short stream
      // also lands here with an OK status, and then prints code 0.
      auto fail = [&](const ::grpc::Status& st, std::string_view what) {
        if (me.errors++ == 0) {
          fmt::print(stderr, "load: {} failed: {} {}\n", what, static_cast<int>(st.error_code()),
                     st.error_message());
        }
      };
      // The phase is tested between calls, so a call in flight when the window closes runs to its
      // end and the join below waits for it.
      while (phase.load(std::memory_order_relaxed) != 2) {
        ::grpc::ClientContext ctx;
        bench::HelloReply rsp;
        const auto t0 = Clock::now();
        bool ok = false;
        ::grpc::Status st;
        if (unary) {
          st = caller.Hello(&ctx, hello, &rsp);
          ok = st.ok() && rsp.message() == "Hello bench";
        } else {
          auto reader = caller.Count(&ctx, count);
          int n = 0;
          while (reader->Read(&rsp)) {
            ++n;
            // Replies count by arrival, independently of their stream. If 400 of a stream's 1000
            // replies arrive during warm-up and the rest in the window, it adds 600 messages and,
            // on ending there, one latency covering the whole stream.
            if (phase.load(std::memory_order_relaxed) == 1) ++me.messages;
          }
          st = reader->Finish();
          ok = st.ok() && n == spec.messages;
        }
        const auto t1 = Clock::now();
        // Tested before the outcome, so failures outside the window are dropped just like
        // successes.
        if (phase.load(std::memory_order_relaxed) != 1) continue;
        if (ok) {
          me.latencies.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        } else {
          fail(st, unary ? "Hello" : "Count");
        }
      }
    });
  }
  ready.wait();  // connections are up: their start is not measured
  std::this_thread::sleep_for(spec.warmup);
  phase = 1;
  std::fputs("start\n", out);
  std::fflush(out);
  std::this_thread::sleep_for(spec.measure);
  phase = 2;
  std::fputs("stop\n", out);
  std::fflush(out);
  std::vector<int64_t> all;
  int64_t messages = 0;
  int64_t errors = 0;
  for (int i = 0; i < spec.clients; ++i) {
    // Joining first makes the thread's plain writes visible to the reads that follow.
    threads[i].join();
    all.insert(all.end(), per[i].latencies.begin(), per[i].latencies.end());
    messages += per[i].messages;
    errors += per[i].errors;
  }
  fmt::print(out, "result {} {} {}\n", all.size(), messages, errors);
  // Raw int64 values in the machine's byte order follow the text line through the same buffer.
  // With "result 3 ..." the reader must take exactly 24 more bytes.
  std::fwrite(all.data(), sizeof(int64_t), all.size(), out);
  std::fclose(out);
  return 0;
}

int RunBurst(const std::string& address, const std::string& service, int streams,
             std::chrono::milliseconds hold) {
  FILE* out = fdopen(kCtlOut, "w");
  if (out == nullptr) {
    std::perror("burst: control pipe");
    return 1;
  }
  constexpr int kChannels = 16;  // keeps each connection's concurrent streams modest
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back(Connect(address));
  std::atomic<int> ok{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  threads.reserve(streams);
  // One blocking thread per stream, spread round-robin over the channels: 100 streams put 7 on
  // each of the first four and 6 on each of the others.
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      Caller caller(channels[i % kChannels], service);
      bench::CountRequest req;
      req.set_name("bench");
      req.set_count(1);
      req.set_hold_ms(static_cast<int32_t>(hold.count()));
      ::grpc::ClientContext ctx;
      auto reader = caller.Count(&ctx, req);
      bench::HelloReply rsp;
      int n = 0;
      while (reader->Read(&rsp)) ++n;
      const ::grpc::Status st = reader->Finish();
      // Success takes exactly the one requested reply as well as an OK status. The atomic
      // post-increment below lets a single thread print, however many streams fail.
      if (st.ok() && n == 1) {
        ++ok;
      } else if (errors++ == 0) {
        fmt::print(stderr, "burst: stream failed: {} {}\n", static_cast<int>(st.error_code()),
                   st.error_message());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  fmt::print(out, "done {} {}\n", ok.load(), errors.load());
  std::fclose(out);
  return 0;
}

}  // namespace bench_dispatch
