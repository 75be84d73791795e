// greeter_server: serves greeter.Greeter through the framework's dispatch of handler objects.
//
//   greeter_server [--address HOST:PORT]     (default 127.0.0.1:50051; port 0 picks a free one)
//
// Once it serves it prints "listening on HOST:PORT" with the bound address on standard output.
// SIGINT or SIGTERM stop it gracefully; it then exits 0. Bad arguments exit 2, a failure to
// start exits 1.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "examples/greeter/greeter.h"
#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/service.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/server.h"

namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:50051";

// One whole line on standard output, unbuffered, so a reader of a pipe sees it at once.
void Println(const std::string& line) {
  const std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The listen address from the command line; nullopt for arguments it does not understand.
std::optional<std::string> ParseAddress(int argc, char** argv) {
  std::string address(kDefaultAddress);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg.starts_with("--address=")) {
      address = arg.substr(std::string_view("--address=").size());
    } else {
      return std::nullopt;
    }
  }
  if (address.empty()) return std::nullopt;
  return address;
}

int Serve(const std::string& address) {
  auto [ctx, cancel] = orvex::WithCancel(orvex::Background());

  // The first SIGINT or SIGTERM cancels the service's context, which makes Run stop the
  // service gracefully. A queue of one: later signals are dropped.
  auto sigs = std::make_shared<orvex::Chan<int>>(1);
  orvex::signals::Notify(sigs, {SIGINT, SIGTERM});
  std::thread on_signal([sigs, cancel = cancel] {
    if (sigs->Recv()) cancel();
  });
  struct JoinOnReturn {
    std::shared_ptr<orvex::Chan<int>> sigs;
    std::thread& t;
    ~JoinOnReturn() {
      sigs->Close();
      t.join();
    }
  } join_on_return{sigs, on_signal};

  orvex::voduz::ServerConfig cfg;
  cfg.Name = "greeter";
  cfg.Addr = address;
  auto opts = orvex::voduz::ServerOptions(&cfg);
  if (!opts.ok()) {
    fmt::print(stderr, "greeter_server: server options: {}\n", opts.error().Text());
    return 1;
  }
  auto srv = orvex::grpcserver::NewServer(*opts);
  if (orvex::Error err = srv->Handle(
          srv->NewHandler(orvex::reflect::ValueOf(std::make_shared<greeter::Greeter>())))) {
    fmt::print(stderr, "greeter_server: handler: {}\n", err.Text());
    return 1;
  }

  // After the server has started, its options hold the address it is bound to.
  orvex::Option announce = [srv = srv](orvex::Options& o) -> orvex::Error {
    o.AfterStart.push_back([srv](const orvex::Context&) -> orvex::Error {
      Println("listening on " + srv->Options().Address);
      return {};
    });
    return {};
  };
  std::shared_ptr<orvex::Service> svc =
      orvex::NewService({orvex::WithContext(ctx), orvex::Server({srv}), announce});
  if (orvex::Error err = svc->Init()) {
    fmt::print(stderr, "greeter_server: init: {}\n", err.Text());
    return 1;
  }
  orvex::Error err = svc->Run();
  // Run stops the service only once its context is cancelled, and the stop hands that context
  // to every component: the default store's Disconnect then answers "context canceled". After
  // a signal that is the normal end, not a failure.
  const bool stopped_by_signal = ctx.Err() && err.Is(orvex::Canceled());
  if (err && !stopped_by_signal) {
    fmt::print(stderr, "greeter_server: run: {}\n", err.Text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the mask, so only the signal task sees
  // SIGINT and SIGTERM.
  orvex::signals::BlockTermination();
  std::optional<std::string> address = ParseAddress(argc, argv);
  if (!address) {
    fmt::print(stderr, "usage: greeter_server [--address HOST:PORT]\n");
    return 2;
  }
  orvex::voduz::Startup();
  return Serve(*address);
}
