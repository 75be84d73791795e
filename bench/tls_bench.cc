// The cost of TLS on the framework's gRPC client and server: calls per second and CPU per call
// over plain text, TLS (server certificate) and mutual TLS, in three connection modes:
//   reused      one framework client, one connection for every call;
//   new         a new connection per call (a new library channel with the client's credentials,
//               built once), so every call pays the TCP and TLS handshakes;
//   new client  a new framework client per call: also builds the credentials (for TLS a
//               file-watching provider that reads the files) and the client's own state.
// Client and server run in this process; the CPU is the whole process's (both ends), measured
// with getrusage over the window. Ratios are against plain text in the same mode, same run.
//
//   tls_bench [--seconds 2] [--rounds 3]
//
// Certificates come from tests/tls/make_certs.sh (openssl), made in a temporary folder.
#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/util/reflect/reflect.h"
#include "modules/grpc/client.h"
#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/tls.h"
#include "modules/grpc/server.h"

namespace tlsbench {

class Echo {
 public:
  orvex::Error Say(const orvex::Context&, const google::protobuf::StringValue& req,
                   google::protobuf::StringValue* rsp) {
    rsp->set_value(req.value());
    return {};
  }
};

}  // namespace tlsbench

template <>
struct orvex::reflect::Describe<tlsbench::Echo> {
  static constexpr std::string_view kName = "Echo";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Say", &tlsbench::Echo::Say));
};

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Mode {
  std::string name;
  std::vector<server::Option> server;
  std::shared_ptr<net::TLSConfig> client;  // null: plain text
};

struct Figures {
  double calls_per_second = 0;
  double cpu_us_per_call = 0;
};

enum class Conn { kReused, kNew, kNewClient };

// Calls Echo.Say for `seconds` from one thread, connecting as `mode` says.
Figures Measure(const std::string& address, const std::shared_ptr<net::TLSConfig>& tls, Conn mode,
                double seconds) {
  auto make = [&] {
    std::vector<client::Option> opts = {client::RequestTimeout(std::chrono::seconds(10))};
    if (tls) opts.push_back(client::TLSConfig(tls));
    auto c = grpcclient::NewClient(opts);
    if (Error err = c->Init({})) {
      fmt::print(stderr, "tls_bench: {}\n", err.Text());
      std::exit(1);
    }
    return c;
  };
  google::protobuf::StringValue req;
  req.set_value("ping");
  auto shared = make();
  auto creds = grpcserver::ChannelCredentialsFor(tls.get());
  const ::grpc::ByteBuffer request = grpcserver::MakeBuffer(req.SerializeAsString());
  const ::grpc::internal::RpcMethod method("/google.protobuf.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC);
  auto call = [&] {
    if (mode == Conn::kNew) {
      ::grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      auto channel = ::grpc::CreateCustomChannel(address, *creds, args);
      ::grpc::ClientContext cctx;
      cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ::grpc::ByteBuffer reply;
      const ::grpc::Status st = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
          channel.get(), method, &cctx, request, &reply);
      if (!st.ok()) {
        fmt::print(stderr, "tls_bench: call: {}\n", st.error_message());
        std::exit(1);
      }
      return;
    }
    const auto c = mode == Conn::kNewClient ? make() : shared;
    google::protobuf::StringValue rsp;
    if (Error err = c->Call(Background(), c->NewRequest("echo", "Echo.Say", req), codec::AnyRef(rsp),
                            {client::WithAddress({address})})) {
      fmt::print(stderr, "tls_bench: call: {}\n", err.Text());
      std::exit(1);
    }
  };
  for (int i = 0; i < 50; ++i) call();  // warm-up
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto began = Clock::now();
  const double cpu0 = CpuSeconds();
  int64_t calls = 0;
  while (Clock::now() < until) {
    call();
    ++calls;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const double cpu = CpuSeconds() - cpu0;
  return {static_cast<double>(calls) / wall, cpu / static_cast<double>(calls) * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("orvex_tls_bench_{}", ::getpid())).string();
  if (std::system(fmt::format("bash {}/tests/tls/make_certs.sh {}", ORVEX_SOURCE_DIR, dir).c_str()) != 0) return 1;
  auto f = [&](const char* name) { return dir + "/" + name; };
  auto client_tls = [&](bool mutual) {
    auto c = std::make_shared<net::TLSConfig>();
    c->ca_file = f("ca.pem");
    if (mutual) {
      c->cert_file = f("client.pem");
      c->key_file = f("client.key");
    }
    return c;
  };
  const std::vector<Mode> modes = {
      {"plain", {}, nullptr},
      {"tls", {server::TLS(f("server.pem"), f("server.key"))}, client_tls(false)},
      {"mutual tls",
       {server::TLS(f("server.pem"), f("server.key")), server::ClientCA(f("ca.pem"), server::ClientAuth::kRequired)},
       client_tls(true)},
  };
  fmt::print("one caller, client and server in one process; medians of {} rounds of {} s\n", rounds, seconds);
  fmt::print("{:<12} {:<11} {:>12} {:>14} {:>14} {:>12}\n", "mode", "connection", "calls/s", "CPU us/call",
             "x plain CPU", "x plain rate");
  Figures plain[3];
  const char* kModeNames[] = {"reused", "new", "new client"};
  for (const Mode& m : modes) {
    std::vector<server::Option> opts = m.server;
    opts.insert(opts.begin(), server::Address("127.0.0.1:0"));
    auto srv = grpcserver::NewServer(opts);
    if (srv->Init() || srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<tlsbench::Echo>()))) ||
        srv->Start()) {
      fmt::print(stderr, "tls_bench: the {} server did not start\n", m.name);
      return 1;
    }
    const std::string address = srv->Options().Address;
    for (int fresh = 0; fresh < 3; ++fresh) {
      std::vector<Figures> runs;
      for (int r = 0; r < rounds; ++r) runs.push_back(Measure(address, m.client, static_cast<Conn>(fresh), seconds));
      auto median = [&](auto member) {
        std::vector<double> v;
        for (const Figures& x : runs) v.push_back(x.*member);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      const Figures med{median(&Figures::calls_per_second), median(&Figures::cpu_us_per_call)};
      if (m.name == "plain") plain[fresh] = med;
      fmt::print("{:<12} {:<11} {:>12.0f} {:>14.1f} {:>13.2f}x {:>11.2f}x\n", m.name, kModeNames[fresh],
                 med.calls_per_second, med.cpu_us_per_call, med.cpu_us_per_call / plain[fresh].cpu_us_per_call,
                 med.calls_per_second / plain[fresh].calls_per_second);
    }
    (void)srv->Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
