/*
 * Runs either side of a shutdown trial: a gRPC server whose one slow call can be caught in flight
 * by a signal, and a client that makes that call and checks the reply. On the server side a single
 * cancellable context links the parts: SIGINT or SIGTERM cancels it, a waiting thread then stops
 * the service, and Run's return ends the mode. The client blocks until its channel is connected,
 * calls once from a second thread and gets the result through a channel. Progress lines go through
 * one locked writer, so the order of events can be read from standard output.
 */
#include "test_server/graceful_shutdown/harness.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "framework/base/chan.h"
#include "framework/base/signals.h"
#include "framework/base/stdlog.h"
#include "framework/service.h"
#include "framework/voduz/service/service.h"
#include "modules/grpc/server.h"

namespace harness {
namespace {

// Spellings differ from the enum's own: CANCELLED, for one, prints as "Canceled" with a single l.
// A value outside the list falls to "Unknown", so the result is never null and StatusText can
// build a string from it.
const char* CodeName(::grpc::StatusCode c) {
  switch (c) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "Canceled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

void Println(const std::string& line) {
  static std::mutex mu;
  std::string out = line + "\n";
  // The lock spans the whole loop because write may accept only part of the buffer. For the 8
  // bytes of "svc End\n", a first write of 3 leaves off at 3 and the next asks for 5; another
  // caller's text must not land between them.
  std::lock_guard lk(mu);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(STDOUT_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

std::string StatusText(const ::grpc::Status& s) {
  return "rpc error: code = " + std::string(CodeName(s.error_code())) +
         " desc = " + s.error_message();
}

::grpc::Status UnimplementedTestServiceServer::DoWork(::grpc::ServerContext*,
                                                      const google::protobuf::Empty*,
                                                      handler::WorkResponse*) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method DoWork not implemented");
}

orvex::Error CallContextErr(const ::grpc::ServerContext& ctx) {
  // The deadline is tested first because gRPC also reports a call as cancelled once its deadline
  // expires; the other order would turn timeouts into Canceled. A call without a deadline carries
  // one in the infinite future, so this test is false for it.
  if (ctx.deadline() <= std::chrono::system_clock::now()) return orvex::DeadlineExceeded();
  if (ctx.IsCancelled()) return orvex::Canceled();
  return {};
}

::grpc::Status ContextStatus(const orvex::Error& err) {
  if (err.Is(orvex::DeadlineExceeded())) {
    return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, err.Text());
  }
  return ::grpc::Status(::grpc::StatusCode::CANCELLED, orvex::Canceled().Text());
}

::grpc::Status serv::DoWork(::grpc::ServerContext* ctx, const google::protobuf::Empty*,
                            handler::WorkResponse* resp) {
  Println("Starting long-running operation");
  // Nothing wakes this sleep: with 4 s of work and a 1 s deadline, the handler still holds its
  // thread for the full 4 s and only then answers DEADLINE_EXCEEDED.
  std::this_thread::sleep_for(work_);
  if (orvex::Error err = CallContextErr(*ctx)) {
    Println("Operation interrupted");
    return ContextStatus(err);
  }
  Println("Operation completed");
  resp->set_message("Work done");
  return ::grpc::Status::OK;
}

void TestServer() {
  auto [ctx, cancel] = orvex::WithCancel(orvex::Background());
  // Covers a Run that returns without any signal: the thread waiting on the context in startServer
  // is still released. After a signal this is a second call of the same cancel function.
  struct CancelOnReturn {
    orvex::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  // A queue of one: a signal that finds it full is dropped, and after the first one nobody
  // reads it, so later signals change nothing.
  auto sigs = std::make_shared<orvex::Chan<int>>(1);
  orvex::signals::Notify(sigs, {SIGINT, SIGTERM});
  // Being detached, the thread may outlive this frame, so it holds its own copies of the channel
  // pointer and cancel.
  std::thread([sigs, cancel = cancel] {
    std::optional<int> sig = sigs->Recv();
    if (!sig) return;
    Println("handle signal " + orvex::signals::Description(*sig) + ", exiting");
    cancel();
  }).detach();

  orvex::stdlog::Print("run server\n");
  startServer(ctx);
}

void startServer(const orvex::Context& ctx) {
  orvex::voduz::ServerConfig cfg;
  cfg.Addr = kAddress;
  cfg.Name = "Service";
  auto opts = orvex::voduz::ServerOptions(&cfg);  // its error is ignored, as the list is usable
  auto grpc_server = orvex::grpcserver::NewServer(opts.ok() ? *opts : std::vector<orvex::server::Option>{});

  std::shared_ptr<orvex::Service> svc =
      orvex::NewService({orvex::WithContext(ctx), orvex::Server({grpc_server})});
  (void)svc->Init();

  if (auto* registrar = grpc_server->GRPCServer()) {
    // Unlike the errors above, a failed registration would leave every call unanswered by the
    // test service without a trace, so it is reported.
    if (orvex::Error err = registrar->RegisterService(std::make_shared<serv>())) {
      orvex::stdlog::Print("register test service: " + err.Text() + "\n");
    }
  }

  // Started before Run, since nothing below Run executes until it returns. The copies of ctx and
  // svc keep both usable after startServer has left.
  std::thread([ctx = ctx, svc] {
    Println("wait for ctx.Done");
    ctx.Wait();
    Println("wait for Stop");
    (void)svc->Stop(ctx);
    Println("Stopped");
  }).detach();

  Println("svc Run");
  (void)svc->Run();
  Println("svc End");
}

void TestClient() {
  auto [ctx, cancel] = orvex::WithCancel(orvex::Background());
  orvex::stdlog::Print("create grpc conn\n");

  ::grpc::ChannelArguments args;
  // Reconnect promptly while the server is not up yet; the wait itself has no limit.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  auto channel = ::grpc::CreateCustomChannel(kAddress, ::grpc::InsecureChannelCredentials(), args);
  // A gRPC channel connects lazily; this call starts the attempt and waits for it, so DoWork
  // doesn't fail at once as Unavailable.
  channel->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME));
  auto stub = handler::TestService::NewStub(channel);

  orvex::Chan<std::string> reply;  // unbuffered: the calling task hands over one value
  std::thread caller([&] {
    ::grpc::ClientContext call;
    auto reg = ctx.OnDone([&call] { call.TryCancel(); });
    google::protobuf::Empty req;
    handler::WorkResponse resp;
    ::grpc::Status st = stub->DoWork(&call, req, &resp);
    if (!st.ok()) {
      Println("Client call failed: " + StatusText(st));
      reply.Send("");
      return;
    }
    reply.Send(resp.message());
  });
  // Receive before joining: the unbuffered Send waits for a receiver, so joining first would
  // deadlock. For the same reason each path in the caller must send exactly once.
  std::string got = reply.Recv().value_or("");
  caller.join();
  if (got == "Work done") {
    orvex::stdlog::Print("all fine\n");
  } else {
    orvex::stdlog::Printf("Expected reply 'Work done', got '{}'\n", got);
  }
  cancel();
}

}  // namespace harness
