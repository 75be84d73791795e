// Stop latency of the framework's gRPC server, against the gRPC library's own Shutdown in the
// same process:
//   drain:   from the end of the last in-flight call to the return of Stop;
//   timeout: from the end of GracefulTimeout to the return of Stop, when a call ignores
//            cancellation (the library's Shutdown(deadline) waits for such a handler).
// Prints the median of several runs of each, and the ratio framework / library.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "modules/grpc/server.h"
#include "testservice.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Work final : public handler::TestService::Service {
 public:
  explicit Work(std::chrono::milliseconds d) : d_(d) {}
  ::grpc::Status DoWork(::grpc::ServerContext*, const google::protobuf::Empty*,
                        handler::WorkResponse* resp) override {
    started = true;
    std::this_thread::sleep_for(d_);
    resp->set_message("Work done");
    ended_at = Clock::now();
    return ::grpc::Status::OK;
  }
  std::atomic<bool> started{false};
  std::atomic<Clock::time_point> ended_at{};

 private:
  std::chrono::milliseconds d_;
};

void Call(const std::string& addr) {
  auto stub = handler::TestService::NewStub(::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  google::protobuf::Empty req;
  handler::WorkResponse resp;
  (void)stub->DoWork(&ctx, req, &resp);
}

void WaitStarted(const Work& w) {
  while (!w.started) std::this_thread::sleep_for(1ms);
}

// A step the measurement cannot go on without: its failure ends the run with its message.
void Must(const orvex::Error& err, const char* step) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", step, err.Text().c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Framework: one call of `work`, Stop once it runs; returns (Stop return - reference point).
double Framework(std::chrono::milliseconds work, std::chrono::milliseconds graceful, bool from_timeout) {
  auto srv = orvex::grpcserver::NewServer({orvex::server::Address("127.0.0.1:0"),
                                           [graceful](orvex::server::Options& o) { o.GracefulTimeout = graceful; }});
  Must(srv->Init(), "Init");
  auto svc = std::make_shared<Work>(work);
  Must(srv->GRPCServer()->RegisterService(svc), "RegisterService");
  Must(srv->Start(), "Start");
  auto call = std::async(std::launch::async, [&] { Call(srv->Options().Address); });
  WaitStarted(*svc);
  const auto began = Clock::now();
  const orvex::Error stopped = srv->Stop();
  const auto returned = Clock::now();
  Must(stopped, "Stop");
  double r = from_timeout ? Ms(returned - (began + graceful)) : Ms(returned - svc->ended_at.load());
  call.wait();
  if (from_timeout) std::this_thread::sleep_for(work);  // let the abandoned handler end
  return r;
}

// Library: the same with ServerBuilder and Shutdown(deadline) directly.
double Library(std::chrono::milliseconds work, std::chrono::milliseconds graceful, bool from_timeout) {
  auto svc = std::make_shared<Work>(work);
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(svc.get());
  auto server = b.BuildAndStart();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto call = std::async(std::launch::async, [&] { Call(addr); });
  WaitStarted(*svc);
  const auto began = Clock::now();
  server->Shutdown(std::chrono::system_clock::now() + graceful);
  const auto returned = Clock::now();
  call.wait();
  return from_timeout ? Ms(returned - (began + graceful)) : Ms(returned - svc->ended_at.load());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRuns = 5;
  std::vector<double> fw_drain, lib_drain, fw_timeout, lib_timeout;
  for (int i = 0; i < kRuns; ++i) {
    fw_drain.push_back(Framework(300ms, 5000ms, false));
    lib_drain.push_back(Library(300ms, 5000ms, false));
    fw_timeout.push_back(Framework(1500ms, 300ms, true));
    lib_timeout.push_back(Library(1500ms, 300ms, true));
  }
  const double fd = Median(fw_drain), ld = Median(lib_drain);
  const double ft = Median(fw_timeout), lt = Median(lib_timeout);
  std::printf("stop latency, median of %d runs\n", kRuns);
  std::printf("  last call end -> Stop return:       framework %8.2f ms   library Shutdown %8.2f ms   ratio %.2f  (target < 20 ms)\n",
              fd, ld, ld > 0 ? fd / ld : 0.0);
  std::printf("  graceful timeout end -> Stop return: framework %8.2f ms   library Shutdown %8.2f ms   ratio %.3f  (target < 100 ms)\n",
              ft, lt, lt > 0 ? ft / lt : 0.0);
  return 0;
}
