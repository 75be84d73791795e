// greeter_events: prints the greeter's hello events.
//
//   greeter_events --broker nats://HOST:PORT [--group NAME]   (default group "greeter_events")
//
// It joins the durable JetStream consumer of its group on "greeter.hello" (creating the GREETER
// stream when it does not exist), so events published while no member runs arrive when one
// starts, and each event goes to one member of the group. Per event it writes one line
// "event REQUEST_ID" to standard output, then acknowledges it; an event it cannot read is not
// acknowledged (redelivered, then given up with a log line). Logs go to standard error. SIGINT
// or SIGTERM stop it gracefully: the event in hand finishes and is acknowledged; it exits 0.
// Bad arguments exit 2, a failure to connect exits 1.
//
// GREETER_EVENTS_HANDLE_MS (tests): time spent on each event before it is printed.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "examples/greeter/events.h"
#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/broker/broker.h"
#include "framework/logger/logger.h"
#include "modules/spdlog/spdlogger.h"

namespace {

struct Flags {
  std::string broker;
  std::string group = "greeter_events";
};

std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string* into = nullptr;
    std::string_view name;
    for (auto [n, v] : {std::pair<std::string_view, std::string*>{"--broker", &f.broker}, {"--group", &f.group}}) {
      if (arg == n || (arg.starts_with(n) && arg.substr(n.size()).starts_with('='))) into = v, name = n;
    }
    if (into == nullptr) return std::nullopt;
    if (arg == name) {
      if (i + 1 >= argc) return std::nullopt;
      *into = argv[++i];
    } else {
      *into = std::string(arg.substr(name.size() + 1));
    }
    if (into->empty()) return std::nullopt;
  }
  if (f.broker.empty()) return std::nullopt;
  return f;
}

void Println(const std::string& line) {
  const std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Flags> flags = ParseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "usage: greeter_events --broker nats://HOST:PORT [--group NAME]\n");
    return 2;
  }
  orvex::signals::BlockTermination();  // before the client's threads start
  auto stop = std::make_shared<orvex::Chan<int>>(1);
  orvex::signals::Notify(stop, {SIGINT, SIGTERM});
  auto log = orvex::spdlogger::NewLogger({orvex::logger::WithLevel(orvex::logger::InfoLevel)});
  const orvex::Context ctx = orvex::Background();

  std::chrono::milliseconds work{0};
  if (const char* w = std::getenv("GREETER_EVENTS_HANDLE_MS"); w != nullptr) work = std::chrono::milliseconds(std::atol(w));

  auto b = greeter::NewEventBroker(flags->broker);
  (void)b->Init({orvex::broker::Logger(log), orvex::broker::GracefulTimeout(std::chrono::seconds(5)),
                 orvex::broker::ErrorHandler([log, ctx](const std::shared_ptr<orvex::broker::Event>& ev) {
                   log->Error(ctx, "greeter_events: event given up", ev->Error());
                   return orvex::Error();
                 })});
  if (orvex::Error err = b->Connect(ctx)) {
    fmt::print(stderr, "greeter_events: connect: {}\n", err);
    return 1;
  }
  auto handler = [log, work](const std::shared_ptr<orvex::broker::Event>& ev) -> orvex::Error {
    auto id = greeter::EventRequestId(ev->Message()->Body.bytes());
    if (!id.ok()) return id.error();
    if (work.count() > 0) {
      log->Infof(ev->Context(), "greeter_events: handling event {}", *id);
      std::this_thread::sleep_for(work);
    }
    Println("event " + *id);
    return {};
  };
  // The server may not be up yet: the subscription is retried until it is, or until a signal.
  std::shared_ptr<orvex::broker::Subscriber> sub;
  while (!sub) {
    auto made = b->Subscribe(ctx, greeter::kHelloTopic, handler, {orvex::broker::SubscribeGroup(flags->group)});
    if (made.ok()) {
      sub = *made;
      break;
    }
    log->Warn(ctx, "greeter_events: subscribe failed; retrying", made.error());
    if (stop->RecvFor(std::chrono::milliseconds(500))) {
      (void)b->Disconnect(ctx);
      return 0;
    }
  }
  log->Infof(ctx, "greeter_events: subscribed to {} in group {}", greeter::kHelloTopic, flags->group);
  const int sig = stop->Recv().value_or(SIGTERM);
  log->Infof(ctx, "greeter_events: {}; stopping", orvex::signals::Description(sig));
  if (orvex::Error err = sub->Unsubscribe(ctx)) log->Error(ctx, "greeter_events: unsubscribe", err);
  if (orvex::Error err = b->Disconnect(ctx)) log->Error(ctx, "greeter_events: disconnect", err);
  return 0;
}
