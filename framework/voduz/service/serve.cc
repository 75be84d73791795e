#include "framework/voduz/service/serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/logger/logger.h"
#include "framework/service.h"
#include "framework/voduz/service/access.h"
#include "modules/grpc/health.h"
#include "modules/grpc/reflection.h"
#include "modules/grpc/server.h"
#include "modules/prometheus/metrics_server.h"
#include "modules/spdlog/spdlogger.h"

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
  // `sigs` is subscribed already; a signal it holds from before cancels at once.
  SignalWatch(std::shared_ptr<Chan<int>> sigs, CancelFunc cancel) : sigs_(std::move(sigs)) {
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

// The host of `address` (HOST:PORT) with `port` in place of its port.
std::string WithPort(const std::string& address, int port) {
  const size_t colon = address.rfind(':');
  return fmt::format("{}:{}", colon == std::string::npos ? address : address.substr(0, colon), port);
}

int ServeOnce(const ServeOptions& o, const std::vector<Served>& served,
              const std::shared_ptr<Chan<int>>& sigs) {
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
  if (o.AccessLog) server_opts.push_back(server::Hooks({AccessLog()}));

  auto srv = grpcserver::NewServer(server_opts);
  for (const Served& s : served) {
    if (s.Generated()) continue;
    if (Error err = srv->Handle(srv->NewHandler(s.Handler()))) return Fail("handler", err.Text());
  }

  auto [ctx, cancel] = WithCancel(o.Context.IsAbsent() ? Background() : o.Context);
  SignalWatch watch(sigs, cancel);

  // Stopped after the service, within the same graceful timeout, counted from the start of the
  // stop: a slow scrape cannot hold the exit past it.
  std::optional<prometheusmeter::MetricsServer> metrics;
  if (!o.MetricsAddress.empty()) {
    metrics.emplace(o.MetricsAddress);
    if (Error err = metrics->Start()) return Fail("metrics", err.Text());
  }
  struct StopClock {
    std::once_flag once;
    std::optional<std::chrono::steady_clock::time_point> began;
  };
  auto stop_clock = std::make_shared<StopClock>();
  struct StopMetrics {
    std::optional<prometheusmeter::MetricsServer>& m;
    std::chrono::nanoseconds timeout;
    const std::shared_ptr<StopClock>& clock;
    ~StopMetrics() {
      if (m) m->Stop(clock->began.value_or(std::chrono::steady_clock::now()) + timeout);
    }
  } stop_metrics{metrics,
                 srv->Options().GracefulTimeout > std::chrono::nanoseconds::zero() ? srv->Options().GracefulTimeout
                                                                                   : server::DefaultGracefulTimeout,
                 stop_clock};
  // The stop may run on more than one thread; the first one counts.
  Option note_stop = [stop_clock](orvex::Options& opts) -> Error {
    opts.BeforeStop.push_back([stop_clock](const orvex::Context&) -> Error {
      std::call_once(stop_clock->once, [&] { stop_clock->began = std::chrono::steady_clock::now(); });
      return {};
    });
    return {};
  };

  std::function<void(const std::string&)> on_listening = o.OnListening;
  if (!on_listening) {
    on_listening = [&metrics, maddr = o.MetricsAddress](const std::string& addr) {
      WriteLine(STDOUT_FILENO, "listening on " + addr);
      if (metrics) WriteLine(STDOUT_FILENO, "metrics on " + WithPort(maddr, metrics->Port()));
    };
  }
  // After the server has started, its options hold the address it is bound to.
  Option announce = [srv = srv, on_listening](orvex::Options& opts) -> Error {
    opts.AfterStart.push_back([srv, on_listening](const orvex::Context&) -> Error {
      on_listening(srv->Options().Address);
      return {};
    });
    return {};
  };
  std::vector<Option> svc_opts{WithContext(ctx), Server({srv}), announce, note_stop};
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

// A logger that writes, at info level, unless the application set one.
bool DefaultToWritingLogger(const std::shared_ptr<logger::Logger>& given) {
  if (given) {
    logger::SetDefaultLogger(given);
    return true;
  }
  if (logger::DefaultLogger()->String() != "noop") return false;
  logger::SetDefaultLogger(spdlogger::NewLogger({logger::WithLevel(logger::InfoLevel)}));
  return true;
}

int Serve(const ServeOptions& opts, std::vector<Served> served) {
  // First: from here on SIGINT and SIGTERM only stop the service, on whichever thread they land.
  auto sigs = std::make_shared<Chan<int>>(1);
  signals::Notify(sigs, {SIGINT, SIGTERM});
  try {
    const bool own_logger = DefaultToWritingLogger(opts.Logger);
    Startup();
    // The presets registered the context attributes (span and request ids) that our logger
    // takes up now; an application's logger is left as the application made it.
    if (own_logger) {
      (void)logger::DefaultLogger()->Init({logger::WithContextAttrFuncs(logger::DefaultContextAttrFuncs())});
    }
    return ServeOnce(opts, served, sigs);
  } catch (const std::exception& e) {
    return Fail("serve", fmt::format("exception: {}", e.what()));
  } catch (...) {
    return Fail("serve", "unknown exception");
  }
}

}  // namespace orvex::voduz
