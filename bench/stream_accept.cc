// Accepting a burst of streams: N callers open a stream each at once against a framework server
// whose handler waits for its context to end; prints the time from the first call's start until
// every handler has entered, the median of a few bursts, and the executor's thread count. Run it
// on two builds (before/after a change) to compare; no baseline of its own.
//   stream_accept_bench [N=2000] [bursts=5]
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/base/executor.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"

namespace bench {

class Waiter {
 public:
  orvex::Error Wait(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream>) {
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    ctx.WaitFor(std::chrono::seconds(60));
    return ctx.Err();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
};

}  // namespace bench

template <>
struct orvex::reflect::Describe<bench::Waiter> {
  static constexpr std::string_view kName = "Waiter";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Wait", &bench::Waiter::Wait));
};

int main(int argc, char** argv) {
  using namespace orvex;
  using Clock = std::chrono::steady_clock;
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int bursts = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> ms;
  for (int b = 0; b < bursts; ++b) {
    auto srv = grpcserver::NewServer({server::Address("127.0.0.1:0")});
    if (srv->Init()) return 1;
    auto waiter = std::make_shared<bench::Waiter>();
    if (srv->Handle(srv->NewHandler(reflect::ValueOf(waiter))) || srv->Start()) return 1;
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_MAX_CONCURRENT_STREAMS, n + 10);
    auto channel = ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::grpc::GenericStub stub(channel);
    ::grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<::grpc::ClientContext>> ctxs;
    std::vector<std::unique_ptr<::grpc::GenericClientAsyncReaderWriter>> calls;
    const auto began = Clock::now();
    for (int i = 0; i < n; ++i) {
      ctxs.push_back(std::make_unique<::grpc::ClientContext>());
      calls.push_back(stub.PrepareCall(ctxs.back().get(), "/Waiter/Wait", &cq));
      calls.back()->StartCall(nullptr);
    }
    {
      std::unique_lock lk(waiter->mu);
      if (!waiter->cv.wait_for(lk, std::chrono::seconds(120), [&] { return waiter->entered >= n; })) {
        std::fprintf(stderr, "only %d of %d streams arrived\n", waiter->entered, n);
        return 1;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    std::printf("burst %d: %d streams accepted in %.1f ms (executor threads %zu)\n", b, n, ms.back(),
                DefaultExecutor().threads());
    for (auto& c : ctxs) c->TryCancel();
    (void)srv->Stop();
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f ms for %d streams\n", ms[ms.size() / 2], n);
  return 0;
}
