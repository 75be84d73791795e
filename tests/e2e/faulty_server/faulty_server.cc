// faulty_server: serves the test service faulty.Faulty through the framework's dispatch, with
// handlers that do what a careless application might: throw, set headers gRPC cannot send, or
// take their time. The end-to-end tests check that the server survives each of them.
//
//   faulty_server [--address HOST:PORT]     (default 127.0.0.1:0)
//
// It runs on voduz::Serve: once it serves it prints "listening on HOST:PORT" on standard output;
// SIGINT or SIGTERM stop it gracefully and it exits 0. Bad arguments exit 2, a failed start 1.
//
// Every request is one greeter message (examples/greeter/greeter.proto); a call whose incoming
// "x-throw-in-hook" header is set meets a handler hook that throws that text.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "examples/greeter/greeter.pb.h"
#include "framework/metadata/metadata.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/service/serve.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> address = ParseAddress(argc, argv);
  if (!address) {
    fmt::print(stderr, "usage: faulty_server [--address HOST:PORT]\n");
    return 2;
  }
  orvex::voduz::ServeOptions opts;
  opts.Config = {.Name = "faulty", .Addr = *address};
  opts.ServerOptions.push_back(orvex::server::Hooks({orvex::server::HookHandler(faulty::ThrowingHook)}));
  return orvex::voduz::Serve(opts, std::make_shared<faulty::Faulty>());
}
