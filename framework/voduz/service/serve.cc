#include "framework/voduz/service/serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/service.h"
#include "modules/grpc/health.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/server.h"

namespace orvex::voduz {
namespace {

// One whole line, unbuffered, so that a reader of a pipe sees it at once.
void WriteLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(fd, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

int Fail(std::string_view step, std::string_view what) {
  WriteLine(STDERR_FILENO, fmt::format("{}: {}: {}", program_invocation_short_name, step, what));
  return kExitFailed;
}

// Cancels the run on the first SIGINT or SIGTERM. Its watcher thread is joined when the watch
// ends, on every return path.
class SignalWatch {
 public:
  explicit SignalWatch(CancelFunc cancel) : sigs_(std::make_shared<Chan<int>>(1)) {
    signals::Notify(sigs_, {SIGINT, SIGTERM});
    watcher_ = std::thread([sigs = sigs_, cancel = std::move(cancel)] {
      if (sigs->Recv()) cancel();
    });
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    // The subscription stays with the process; a closed queue takes no further signal.
    sigs_->Close();
    watcher_.join();
  }

 private:
  std::shared_ptr<Chan<int>> sigs_;
  std::thread watcher_;
};

int ServeOnce(const ServeOptions& o, const std::vector<Served>& served) {
  for (const Served& s : served) {
    if (s.IsNull()) return Fail("serve", "nil handler or service");
  }
  ServerConfig config = o.Config;
  if (config.Addr.empty()) return Fail("server options", "empty listen address");
  auto list = ServerOptions(&config);
  if (!list.ok()) return Fail("server options", list.error().Text());
  std::vector<server::Option> server_opts = std::move(list).value();
  // Kubernetes probes and grpcurl-style tools work out of the box; opts.ServerOptions may turn
  // either off (Health(false)).
  server_opts.push_back(grpcserver::Health());
  server_opts.push_back(grpcserver::Reflection());
  server_opts.insert(server_opts.end(), o.ServerOptions.begin(), o.ServerOptions.end());

  auto srv = grpcserver::NewServer(server_opts);
  for (const Served& s : served) {
    if (s.Generated()) continue;
    if (Error err = srv->Handle(srv->NewHandler(s.Handler()))) return Fail("handler", err.Text());
  }

  auto [ctx, cancel] = WithCancel(o.Context.IsAbsent() ? Background() : o.Context);
  SignalWatch watch(cancel);

  std::function<void(const std::string&)> on_listening = o.OnListening;
  if (!on_listening) {
    on_listening = [](const std::string& addr) { WriteLine(STDOUT_FILENO, "listening on " + addr); };
  }
  // After the server has started, its options hold the address it is bound to.
  Option announce = [srv = srv, on_listening](orvex::Options& opts) -> Error {
    opts.AfterStart.push_back([srv, on_listening](const orvex::Context&) -> Error {
      on_listening(srv->Options().Address);
      return {};
    });
    return {};
  };
  std::vector<Option> svc_opts{WithContext(ctx), Server({srv}), announce};
  // The service is named after its configuration ("starting [service] NAME"); ServiceOptions,
  // applied after, may rename it.
  if (!o.Config.Name.empty()) {
    svc_opts.push_back([name = o.Config.Name](orvex::Options& opts) -> Error {
      opts.Name = name;
      return {};
    });
  }
  svc_opts.insert(svc_opts.end(), o.ServiceOptions.begin(), o.ServiceOptions.end());
  std::shared_ptr<Service> svc = NewService(svc_opts);
  if (Error err = svc->Init()) return Fail("init", err.Text());
  // Init built the library server that Start serves: generated services go on it now.
  for (const Served& s : served) {
    if (!s.Generated()) continue;
    if (Error err = srv->GRPCServer()->RegisterService(s.Generated())) {
      return Fail("generated service", err.Text());
    }
  }

  // Run's steps, with a stop also when Start fails or anything throws: whatever started stops.
  auto* record = dynamic_cast<ServiceRecord*>(svc.get());
  if (record == nullptr) return Fail("serve", "unexpected service type");
  struct StopOnExit {
    Service* svc;
    orvex::Context ctx;
    bool armed = true;
    ~StopOnExit() {
      if (!armed) return;
      try {
        (void)svc->Stop(ctx);
      } catch (...) {  // already failing: nothing more to report
      }
    }
  } stop_on_exit{svc.get(), ctx};
  if (Error err = record->Start()) return Fail("start", err.Text());
  ctx.Wait();
  stop_on_exit.armed = false;
  // The stop hands the ended context to every component: the default store's Disconnect then
  // answers "context canceled", which after a signal is the normal end, not a failure.
  if (Error err = svc->Stop(ctx); err && !err.Is(Canceled())) return Fail("stop", err.Text());
  // The spans of the last calls still queued for the tracer's agent go out before the exit.
  if (Error err = TracerCloser()->Close()) return Fail("close tracer", err.Text());
  return kExitOk;
}

}  // namespace

int Serve(const ServeOptions& opts, std::vector<Served> served) {
  signals::BlockTermination();
  try {
    Startup();
    return ServeOnce(opts, served);
  } catch (const std::exception& e) {
    return Fail("serve", fmt::format("exception: {}", e.what()));
  } catch (...) {
    return Fail("serve", "unknown exception");
  }
}

}  // namespace orvex::voduz
