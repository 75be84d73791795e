// faulty_server: serves the test service faulty.Faulty through the framework's dispatch, with
// handlers that do what a careless application might: throw, set headers gRPC cannot send, or
// take their time. The end-to-end tests check that the server survives each of them.
//
//   faulty_server [--address HOST:PORT]     (default 127.0.0.1:0)
//
// Once it serves it prints "listening on HOST:PORT" on standard output. SIGINT or SIGTERM stop
// it gracefully (GracefulTimeout 5 s); it then exits 0. Bad arguments exit 2, a failed start 1.
//
// Every request is one greeter message (examples/greeter/greeter.proto); a call whose incoming
// "x-throw-in-hook" header is set meets a handler hook that throws that text.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "examples/greeter/greeter.pb.h"
#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/metadata/metadata.h"
#include "framework/server/server.h"
#include "framework/service.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/server.h"

namespace faulty {

using greeter::FailRequest;
using greeter::HelloReply;
using greeter::HelloRequest;

// Stateless: any number of calls may run at once.
class Faulty {
 public:
  // Throws std::runtime_error(detail); with a non-zero code, throws that int instead (an
  // exception that is no std::exception).
  orvex::Error Throw(const orvex::Context&, const FailRequest& req, HelloReply*) {
    if (req.code() != 0) throw static_cast<int>(req.code());
    throw std::runtime_error(req.detail());
  }

  // Sends `code` replies, then throws std::runtime_error(detail).
  orvex::Error ThrowStream(const orvex::Context&, std::shared_ptr<orvex::server::Stream> stream) {
    FailRequest req;
    if (orvex::Error err = stream->Recv(req)) return err;
    for (int i = 0; i < req.code(); ++i) {
      HelloReply rsp;
      rsp.set_message(fmt::format("reply {}", i + 1));
      if (orvex::Error err = stream->Send(rsp)) return err;
    }
    throw std::runtime_error(req.detail());
  }

  // The request's name is "KEY=VALUE": sets that outgoing header and "x-ok: yes", replies "ok".
  orvex::Error SetHeader(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp) {
    SetOutgoing(ctx, req.name());
    rsp->set_message("ok");
    return {};
  }

  // The same as SetHeader, before the stream's one reply.
  orvex::Error SetHeaderStream(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> stream) {
    HelloRequest req;
    if (orvex::Error err = stream->Recv(req)) return err;
    SetOutgoing(ctx, req.name());
    HelloReply rsp;
    rsp.set_message("ok");
    return stream->Send(rsp);
  }

  // Sends "started", works for `code` milliseconds, then sends "done". A context that ends
  // first ends the call with the context's error.
  orvex::Error Slow(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> stream) {
    FailRequest req;
    if (orvex::Error err = stream->Recv(req)) return err;
    HelloReply rsp;
    rsp.set_message("started");
    if (orvex::Error err = stream->Send(rsp)) return err;
    if (ctx.WaitFor(std::chrono::milliseconds(req.code()))) return ctx.Err();
    rsp.set_message("done");
    return stream->Send(rsp);
  }

 private:
  static void SetOutgoing(const orvex::Context& ctx, std::string_view entry) {
    auto [md, ok] = orvex::metadata::FromOutgoingContext(ctx);
    if (!ok) return;
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) md.Set(entry.substr(0, eq), entry.substr(eq + 1));
    md.Set("x-ok", "yes");
  }
};

// The hook that throws the text of the call's "x-throw-in-hook" header, when it has one.
orvex::server::FuncHandler ThrowingHook(orvex::server::FuncHandler next) {
  return [next = std::move(next)](const orvex::Context& ctx,
                                  const std::shared_ptr<orvex::server::Request>& req,
                                  orvex::codec::AnyRef rsp) -> orvex::Error {
    auto [md, ok] = orvex::metadata::FromIncomingContext(ctx);
    if (ok) {
      if (auto [text, found] = md.Get("x-throw-in-hook"); found) throw std::runtime_error(text);
    }
    return next(ctx, req, rsp);
  };
}

}  // namespace faulty

template <>
struct orvex::reflect::Describe<faulty::Faulty> {
  static constexpr std::string_view kName = "Faulty";
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("SetHeader", &faulty::Faulty::SetHeader),
                       reflect::Entry("SetHeaderStream", &faulty::Faulty::SetHeaderStream),
                       reflect::Entry("Slow", &faulty::Faulty::Slow),
                       reflect::Entry("Throw", &faulty::Faulty::Throw),
                       reflect::Entry("ThrowStream", &faulty::Faulty::ThrowStream));
};

namespace {

void Println(const std::string& line) {
  const std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::optional<std::string> ParseAddress(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return address;
}

int Serve(const std::string& address) {
  auto [ctx, cancel] = orvex::WithCancel(orvex::Background());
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
  cfg.Name = "faulty";
  cfg.Addr = address;
  auto opts = orvex::voduz::ServerOptions(&cfg);
  if (!opts.ok()) {
    fmt::print(stderr, "faulty_server: server options: {}\n", opts.error().Text());
    return 1;
  }
  opts->push_back(orvex::server::Hooks({orvex::server::HookHandler(faulty::ThrowingHook)}));
  auto srv = orvex::grpcserver::NewServer(*opts);
  if (orvex::Error err =
          srv->Handle(srv->NewHandler(orvex::reflect::ValueOf(std::make_shared<faulty::Faulty>())))) {
    fmt::print(stderr, "faulty_server: handler: {}\n", err.Text());
    return 1;
  }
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
    fmt::print(stderr, "faulty_server: init: {}\n", err.Text());
    return 1;
  }
  orvex::Error err = svc->Run();
  if (err && !(ctx.Err() && err.Is(orvex::Canceled()))) {
    fmt::print(stderr, "faulty_server: run: {}\n", err.Text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvex::signals::BlockTermination();
  std::optional<std::string> address = ParseAddress(argc, argv);
  if (!address) {
    fmt::print(stderr, "usage: faulty_server [--address HOST:PORT]\n");
    return 2;
  }
  orvex::voduz::Startup();
  return Serve(*address);
}
