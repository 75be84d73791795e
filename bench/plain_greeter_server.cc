// plain_greeter_server: greeter.Greeter as a plain generated synchronous service on the gRPC
// library's own listener, with the library's default settings; the baseline the hostile-peer
// figures of bench/hostile_edges.py are measured against.
//
//   plain_greeter_server [--address HOST:PORT]   (default 127.0.0.1:0)
//                        [--arg NAME=INT ...]     (a channel argument, to measure a library setting)
//                        [--quota BYTES]          (a grpc::ResourceQuota of that size on the builder)
//
// Prints "listening on HOST:PORT" once it serves; SIGINT or SIGTERM stop it.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "examples/greeter/greeter.grpc.pb.h"

namespace {

class Greeter final : public greeter::Greeter::Service {
 public:
  ::grpc::Status Hello(::grpc::ServerContext*, const greeter::HelloRequest* req, greeter::HelloReply* rsp) override {
    rsp->set_message("Hello " + req->name());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Watch(::grpc::ServerContext*, const greeter::HelloRequest* req,
                       ::grpc::ServerWriter<greeter::HelloReply>* out) override {
    greeter::HelloReply rsp;
    for (int i = 1; i <= 3; ++i) {
      rsp.set_message(fmt::format("Hello {} {}", req->name(), i));
      if (!out->Write(rsp)) break;
    }
    return ::grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  std::vector<std::pair<std::string, int>> args;
  long long quota = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--quota" && i + 1 < argc) {
      quota = std::stoll(argv[++i]);
    } else if (arg == "--arg" && i + 1 < argc) {
      const std::string_view kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return 2;
      args.emplace_back(std::string(kv.substr(0, eq)), std::stoi(std::string(kv.substr(eq + 1))));
    } else {
      std::fputs("usage: plain_greeter_server [--address HOST:PORT] [--arg NAME=INT ...] [--quota BYTES]\n", stderr);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the library's threads start

  Greeter service;
  int port = 0;
  ::grpc::ServerBuilder b;
  b.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  for (const auto& [name, value] : args) b.AddChannelArgument(name, value);
  ::grpc::ResourceQuota rq("plain_greeter_server");
  if (quota > 0) b.SetResourceQuota(rq.Resize(static_cast<size_t>(quota)));
  auto server = b.BuildAndStart();
  if (!server || port == 0) return 1;
  const size_t colon = address.rfind(':');
  fmt::print("listening on {}:{}\n", address.substr(0, colon), port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
