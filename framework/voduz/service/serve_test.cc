/*
 * Runs Serve inside the test process against real loopback sockets and checks its replies, exit
 * codes, log lines and error text. Tests that need a live server use Running, which puts Serve on
 * another thread and brings the bound address back through a promise and the exit code through a
 * future. Such a test waits for the address, ends the run with a signal or a cancelled context,
 * then collects the exit code. Tests in which Serve ends by itself call it directly and read the
 * captured standard error.
 */
#include "framework/voduz/service/serve.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/base/signals.h"
#include "framework/logger/logger_test_util.h"
#include "framework/voduz/service/testdata/serve_test.grpc.pb.h"
#include "framework/voduz/service/testdata/serve_test.pb.h"

namespace servetest {

// Replies with the request's text; a request "block" waits in the handler until Release.
class EchoHandler {
 public:
  // Runs on a server thread while the test drives it from another through WaitEntered and Release.
  // The wait gives up mu_ while it sleeps, so those two can take the lock. Both waits test a flag,
  // so a notification sent before the other side is waiting is not lost.
  orvex::Error Say(const orvex::Context&, const Ping& req, Pong* rsp) {
    if (req.text() == "block") {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    rsp->set_text("echo " + req.text());
    return {};
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Answers with a different prefix from EchoHandler, so a reply shows which of the two services
// handled the call.
class DirectImpl final : public Direct::Service {
  ::grpc::Status Say(::grpc::ServerContext*, const Ping* req, Pong* rsp) override {
    rsp->set_text("direct " + req->text());
    return ::grpc::Status::OK;
  }
};

}  // namespace servetest

// Must come before the first conversion of a shared_ptr<EchoHandler> to Served, which checks the
// handler's shape at compile time.
template <>
struct orvex::reflect::Describe<servetest::EchoHandler> {
  static constexpr std::string_view kName = "Echo";
  static constexpr auto kMethods =
      reflect::HandlerMethods(reflect::Entry("Say", &servetest::EchoHandler::Say));
};

namespace orvex::voduz {
namespace {

// Before any thread exists, as main would: only Serve's watcher takes SIGINT and SIGTERM.
const bool kSignalsBlocked = (signals::BlockTermination(), true);

// Serve on its own thread, on a free port of 127.0.0.1.
class Running {
 public:
  explicit Running(ServeOptions opts, std::shared_ptr<servetest::EchoHandler> echo =
                                          std::make_shared<servetest::EchoHandler>())
      : echo_(std::move(echo)) {
    // Port 0 lets the kernel choose a free port. An empty address therefore never reaches Serve
    // from here; the test for that error calls Serve itself.
    if (opts.Config.Addr.empty()) opts.Config.Addr = "127.0.0.1:0";
    // Shared because the callback and the thread's lambda both need it, and std::function accepts
    // only copyable callables, which a bare promise would not allow.
    auto address = std::make_shared<std::promise<std::string>>();
    address_ = address->get_future();
    opts.OnListening = [address](const std::string& a) { address->set_value(a); };
    rc_ = std::async(std::launch::async, [opts, address, echo = echo_] {
      const int rc = Serve(opts, echo, std::make_shared<servetest::DirectImpl>());
      try {
        // Unblocks Address when Serve fails before listening. After a normal run the promise is
        // already set, so this throws future_error, which is dropped.
        address->set_value("");  // ended without serving
      } catch (const std::future_error&) {
      }
      return rc;
    });
  }

  // The bound address once it serves; empty when Serve ended first.
  const std::string& Address() {
    // The future yields its value once, so the address is kept. Tests check the first result on
    // their own thread before calling Say, so a later call from another thread only reads addr_.
    if (addr_.empty()) addr_ = address_.get();
    return addr_;
  }
  int Wait() { return rc_.get(); }
  servetest::EchoHandler& Echo() { return *echo_; }

  // Says `text` to the handler object (Echo) or the generated service (Direct).
  std::string Say(bool direct, const std::string& text) {
    auto ch = ::grpc::CreateChannel(Address(), ::grpc::InsecureChannelCredentials());
    servetest::Ping req;
    req.set_text(text);
    servetest::Pong rsp;
    ::grpc::ClientContext ctx;
    // Bounds a call that never gets its reply: after 30 seconds it comes back as "status 4: ..."
    // instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::grpc::Status st = direct ? servetest::Direct::NewStub(ch)->Say(&ctx, req, &rsp)
                               : servetest::Echo::NewStub(ch)->Say(&ctx, req, &rsp);
    return st.ok() ? rsp.text() : "status " + std::to_string(st.error_code()) + ": " + st.error_message();
  }

 private:
  std::shared_ptr<servetest::EchoHandler> echo_;
  std::future<std::string> address_;
  std::string addr_;
  // Declared last, so destroyed first: a future from std::async blocks in its destructor until
  // Serve has returned.
  std::future<int> rc_;
};

TEST(Serve, EachTerminationSignalStopsGracefully) {
  ASSERT_TRUE(kSignalsBlocked);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signals::Description(sig));
    Running run({});
    ASSERT_NE(run.Address(), "");
    EXPECT_EQ(run.Say(false, "a"), "echo a") << "the handler object";
    EXPECT_EQ(run.Say(true, "b"), "direct b") << "the generated service, registered after Init";
    // Aimed at the process, not one thread, and sent after both replies are in, so the calls
    // cannot race with the stop.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(run.Wait(), kExitOk);
  }
}

TEST(Serve, CallInFlightCompletesDuringTheStop) {
  auto [ctx, cancel] = WithCancel(Background());
  auto stopping = std::make_shared<std::promise<void>>();
  ServeOptions opts;
  opts.Context = ctx;
  opts.ServiceOptions.push_back([stopping](orvex::Options& o) -> Error {
    // Appended, so hooks already in the list still run.
    o.BeforeStop.push_back([stopping](const orvex::Context&) -> Error {
      stopping->set_value();
      return {};
    });
    return {};
  });
  Running run(opts);
  ASSERT_NE(run.Address(), "");
  // Needs its own thread, because this call returns only after Release.
  auto reply = std::async(std::launch::async, [&] { return run.Say(false, "block"); });
  // Without this wait, cancel could stop the server before the call reached its handler, and
  // nothing would be in flight.
  run.Echo().WaitEntered();
  cancel();
  stopping->get_future().wait();  // the stop has begun, with the call still in its handler
  run.Echo().Release();
  EXPECT_EQ(reply.get(), "echo block");
  EXPECT_EQ(run.Wait(), kExitOk);
}

// The service takes its configuration's name: its log lines say which service starts and stops.
TEST(Serve, NamesTheServiceFromItsConfiguration) {
  auto [ctx, cancel] = WithCancel(Background());
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  ServeOptions opts;
  opts.Context = ctx;
  opts.Config.Name = "shop";
  opts.ServiceOptions.push_back([log](orvex::Options& o) -> Error {
    o.Loggers = {log};
    return {};
  });
  Running run(opts);
  ASSERT_NE(run.Address(), "");
  cancel();
  EXPECT_EQ(run.Wait(), kExitOk);
  std::vector<std::string> lines;
  // Read after Wait, when the stop line has been logged too.
  for (const auto& r : log->Records()) {
    if (r.message.find("[service]") != std::string::npos) lines.push_back(r.message);
  }
  // Compared letter for letter and in order, so a change to the service's log text has to be made
  // here as well.
  EXPECT_EQ(lines, (std::vector<std::string>{"starting [service] shop", "stoppping [service] shop"}));
}

// A listening socket on a free port of 127.0.0.1, held for the test.
class BusyPort {
 public:
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Binding to port 0 picks a free port and getsockname reads back which one. If a step fails,
    // port_ stays 0, which the test checks before using it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~BusyPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Serve, FailuresReturnNonZeroWithTheError) {
  BusyPort busy;
  ASSERT_GT(busy.Port(), 0);
  struct Case {
    const char* name;
    std::string addr;
    bool twice;  // the same handler type twice
    bool null;   // a null handler
    std::string want;
  };
  // Each row breaks one thing. The wanted text is matched as a substring, so the program name in
  // front and any system detail behind it may vary.
  const Case cases[] = {
      {"address in use", "127.0.0.1:" + std::to_string(busy.Port()), false, false,
       "start: listen tcp 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use"},
      {"unusable address", "127.0.0.1:notaport", false, false, "start: listen tcp 127.0.0.1:notaport"},
      {"empty address", "", false, false, "server options: empty listen address"},
      {"same service twice", "127.0.0.1:0", true, false, "handler: rpc: service already defined: Echo"},
      {"null handler", "127.0.0.1:0", false, true, "serve: nil handler or service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions opts;
    opts.Config.Addr = c.addr;
    bool announced = false;
    opts.OnListening = [&](const std::string&) { announced = true; };
    // A valid handler is present in each case, so a failure comes from the address or from the
    // second entry added below.
    std::vector<Served> served{std::make_shared<servetest::EchoHandler>()};
    if (c.twice) served.emplace_back(std::make_shared<servetest::EchoHandler>());
    if (c.null) served.emplace_back(std::shared_ptr<servetest::EchoHandler>());
    testing::internal::CaptureStderr();
    const int rc = Serve(opts, served);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, kExitFailed);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    // Each of these failures must come before the service is announced.
    EXPECT_FALSE(announced);
  }
}

// Whether a TCP connection to the port of `address` (127.0.0.1:PORT) is accepted.
bool Accepts(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(Serve, ThrowingListenerIsReportedAndWhatStartedIsStopped) {
  std::string address;
  const ServeOptions opts{.Config = {.Addr = "127.0.0.1:0"}, .OnListening = [&](const std::string& a) {
                            // Kept outside the callback so the same port can be probed again once
                            // Serve has returned.
                            address = a;
                            ASSERT_TRUE(Accepts(address)) << "serving when announced";
                            throw std::runtime_error("announce failed");
                          }};
  testing::internal::CaptureStderr();
  // No signal or context ends this run; the exception alone makes Serve return.
  EXPECT_EQ(Serve(opts, std::make_shared<servetest::EchoHandler>()), kExitFailed);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("serve: exception: announce failed"), std::string::npos) << err;
  ASSERT_NE(address, "");
  EXPECT_FALSE(Accepts(address)) << "the listener is closed when Serve returns";
}

}  // namespace
}  // namespace orvex::voduz
