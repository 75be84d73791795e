// Dispatch of framework handler objects over real gRPC calls on 127.0.0.1.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/tracer/tracer.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"
#include "modules/grpc/testing/echo_stream.h"
#include "framework/meter/meter.h"
#include "modules/grpc/internal/dispatch.h"
#include "modules/grpc/internal/wire.h"
#include "testservice.grpc.pb.h"

namespace dtest {

using google::protobuf::StringValue;

// The name of the calling thread: the library names its synchronous request threads.
std::string ThreadName() {
  // The buffer starts zeroed, so a failed lookup gives an empty name. Linux keeps at most 15
  // characters and a terminator of a thread name, which fits well within 32 bytes.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Each method shows one behaviour of processing; the request's value picks variants.
class Probe {
 public:
  // Echoes what dispatch put into the context: metadata, deadline, content type.
  orvex::Error Echo(const orvex::Context& ctx, const StringValue& req, StringValue* rsp) {
    auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
    // The branches test the request's value one after another, and a value that none of them knows
    // leaves the reply empty. The tests use the empty request as a plain check that a call is
    // served.
    std::string out;
    // Get returns the value and whether the key was there. Entries sent twice under one key arrive
    // joined: "a" and "b" read back as "a, b".
    if (req.value() == "header") out = md.Get("X-Multi").first;
    if (req.value() == "service") out = md.Get("Voduz-Service").first + "/" + md.Get("Voduz-Endpoint").first;
    if (req.value() == "x-content-type") out = md.Get("X-Content-Type").second ? "kept" : "removed";
    if (req.value() == "deadline") {
      auto d = ctx.Deadline();
      // The time left in whole milliseconds. It is negative once the deadline has passed, and the
      // cast truncates toward zero, so an expiry less than 1 ms ago prints as 0; tests of an
      // expired deadline therefore compare with "at most 0".
      out = d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count())
              : "none";
    }
    if (req.value() == "thread") out = ThreadName();
    if (req.value() == "remote") out = md.Get("Remote").first;
    if (req.value() == "outgoing") {
      // The entry travels beside the reply, whose value stays empty: the caller finds it among the
      // response headers as "x-answer".
      orvex::metadata::SetOutgoingContext(ctx, orvex::metadata::Metadata(orvex::metadata::Metadata::Map{{"X-Answer", "42"}}));
    }
    rsp->set_value(out);
    return {};
  }
  // The request's value picks the kind of error, so a test can compare how each one is turned into
  // a status. A value not listed here, such as "plain", falls through to an error that has only a
  // text.
  orvex::Error Fail(const orvex::Context&, const StringValue& req, StringValue*) {
    if (req.value() == "404") return orvex::errors::New("probe", "missing", 404);
    if (req.value() == "418") return orvex::errors::New("probe", "teapot", 418);
    if (req.value() == "eof") return orvex::io::ErrEndOfInput();
    if (req.value() == "status") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "gone");
    // An error record whose code means success: the caller is to see an OK status with an empty
    // reply, which BothRoutes.AnswerOneHandlerAlike checks.
    if (req.value() == "200") return orvex::errors::New("probe", "fine", 200);
    if (req.value() == "proto") {
      StringValue detail;
      detail.set_value("the detail");
      // The message is carried inside the error and reaches the caller as the single detail of the
      // status, while the text becomes the status message.
      return orvex::grpcserver::NewProtoError(detail, "proto failure");
    }
    return orvex::Error::New("plain failure");
  }
  // Counts itself as started and then sleeps for the milliseconds given in the request. The value
  // must be a number, as std::stoi throws on anything else.
  orvex::Error Slow(const orvex::Context&, const StringValue& req, StringValue* rsp) {
    {
      // The count is raised under mu although it is atomic: without the lock, a waiter in
      // AwaitStarted could test the old count, miss the notification and sleep on. The block ends
      // before the sleep, so handlers running side by side do not hold each other up.
      std::lock_guard lk(mu);
      ++started;
      cv.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.value())));
    rsp->set_value("slept");
    return {};
  }
  // Reads one request and lets its value pick the outcome. A value with no special meaning is
  // answered twice with a number appended: "x" gives "x1" and "x2".
  orvex::Error Stream(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req;
    // A failed read ends the call with that very error, before the still empty request is looked
    // at.
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    if (req.value() == "status") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "gone");
    if (req.value() == "throw") throw std::runtime_error("stream boom");
    if (req.value() == "thread") {
      StringValue out;
      out.set_value(ThreadName());
      return s->Send(orvex::codec::AnyConstRef(out));
    }
    for (int i = 1; i <= 2; ++i) {
      StringValue out;
      out.set_value(req.value() + std::to_string(i));
      if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(out))) return err;
    }
    return {};
  }
  // Reads every request, then replies once: their values joined by ",", then ";" and the
  // handler's thread name.
  orvex::Error Collect(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    std::string joined;
    for (;;) {
      StringValue req;
      orvex::Error err = s->Recv(orvex::codec::AnyRef(req));
      // The caller's half-close arrives as this error and is the normal end of the loop. It must
      // be tested before the general check below, which would return it as a failure.
      if (err == orvex::io::ErrEndOfInput()) break;
      if (err) return err;
      // The comma goes in only when something is already joined: "a", "b", "c" becomes "a,b,c".
      // Empty values at the start leave no trace, so "" followed by "b" gives just "b".
      joined += (joined.empty() ? "" : ",") + req.value();
    }
    StringValue out;
    // The semicolon lets the test split the reply again: "a,b,c;" and then the thread name.
    out.set_value(joined + ";" + ThreadName());
    return s->Send(orvex::codec::AnyConstRef(out));
  }
  // Answers each request with its value and "!"; after the last, sends the thread name.
  orvex::Error Chat(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    // Returns without error once the caller has half-closed; a caller that keeps its side open
    // does not get the thread name.
    if (orvex::Error err = orvex::grpcserver::testing::EchoWithBang(s)) return err;
    StringValue out;
    out.set_value(ThreadName());
    return s->Send(orvex::codec::AnyConstRef(out));
  }
  // Throws instead of returning: a std exception, or one of another type.
  orvex::Error Throw(const orvex::Context&, const StringValue& req, StringValue*) {
    // An int is not derived from std::exception, so a catch clause for that base does not match it
    // and the caller of the handler needs a catch-all as well.
    if (req.value() == "int") throw 42;
    throw std::runtime_error("boom");
  }
  // Sets outgoing entries the library must not be handed, beside legal ones.
  orvex::Error Headers(const orvex::Context& ctx, const StringValue&, StringValue*) {
    orvex::metadata::SetOutgoingContext(ctx, orvex::metadata::Metadata(HeaderEntries()));
    return {};
  }
  // Streams "early" set before the first message and "late" entries after it.
  orvex::Error Late(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> s) {
    auto md = orvex::metadata::New();
    md.Set("X-Early", "1");
    orvex::metadata::SetOutgoingContext(ctx, md);
    StringValue out;
    out.set_value("first");
    if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(out))) return err;
    // md is changed with no second SetOutgoingContext: the tests expect X-Late in the trailers, so
    // the context has to see changes made to md after it was set. The last value holds a tab,
    // written as the escape \t before "here", which makes that entry one to be refused.
    md.Set("X-Late", "2", "X-Late-Bad", "tab\there");
    return {};
  }
  // Waits until the test opens the gate named by the request, ignoring cancellation.
  orvex::Error Block(const orvex::Context&, const StringValue& req, StringValue* rsp) {
    // Counts its entry, sleeps until the gate is open and then counts its exit. The wait releases
    // mu, so several calls can be blocked here together. There is no time limit: a test that uses
    // a gate has to open it before it ends, or the handler stays.
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open.count(req.value()) > 0; });
    ++left;
    cv.notify_all();
    rsp->set_value("released");
    return {};
  }
  // Waits like Block for the gate its first request names, then sends once; how that went is
  // kept in `held`.
  orvex::Error Hold(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req, out;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    // Block takes mu itself, so it must be called without the lock held. It also fills out with
    // "released", which is the message sent next.
    if (orvex::Error err = Block(ctx, req, &out)) return err;
    // Sent without holding mu, because by now the call may have been ended from outside and the
    // result of this send is what the test wants to see.
    orvex::Error sent = s->Send(orvex::codec::AnyConstRef(out));
    std::lock_guard lk(mu);
    // A successful send is recorded as a word rather than as an empty text, since AwaitHeld takes
    // an empty value to mean "not finished yet".
    held = sent ? sent.Text() : "sent";
    cv.notify_all();
    return {};
  }
  // A watch: reads one request, then waits for its context to end (as long as 20 s), and keeps
  // how it ended in `watched`.
  orvex::Error Watch(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    {
      // Counted after the request was read, so a test that sees the count knows that the handler
      // no longer has a transfer pending and can learn of a cancellation through its context
      // alone.
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    // Waited for without mu, so the test can read the counters meanwhile. The result tells an
    // ended context from 20 s that ran out.
    const bool ended = ctx.WaitFor(std::chrono::seconds(20));
    std::lock_guard lk(mu);
    watched = ended ? "ended" : "still running";
    cv.notify_all();
    return {};
  }
  // Waits, without reading, for its context to end (as long as 20 s), and returns its error:
  // what a handler that ends with its caller does. Whoever ends the context is held up until the
  // handler is on its way out (and a little longer), so that a stop which ends the context before
  // the call loses the race every time rather than now and then.
  orvex::Error Await(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream>) {
    auto leaving = std::make_shared<std::promise<void>>();
    // The callback gets its own copy of this shared future, so the state behind it lives on when
    // the handler's frame is gone. The local name hides the counter `left` of the class inside
    // this method.
    auto left = leaving->get_future().share();
    orvex::DoneRegistration reg = ctx.OnDone([left] {
      // The wait is bounded by one second, so whoever ends the context is released even when the
      // handler is late to leave.
      if (left.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the handler's return
      }
    });
    {
      // The registration is stored and counted under one lock: when AwaitEntered(n) returns, n
      // callbacks are in place and a stop that begins afterwards will run into them.
      std::lock_guard lk(mu);
      ++entered;
      // Kept beyond the handler's return: releasing it waits for a callback that is running.
      awaiting.push_back(std::move(reg));
      cv.notify_all();
    }
    ctx.WaitFor(std::chrono::seconds(20));
    // Lets the callback go on, just before the handler returns. This is the moment at which the
    // return of the handler and the end of the call compete.
    leaving->set_value();
    return ctx.Err();
  }
  // How the last Watch ended, waiting at most `d` for it: empty when it has not.
  std::string AwaitWatched(std::chrono::milliseconds d) {
    // Returns what is recorded when the wait is over, so the empty text stands for a timeout. The
    // value stays from one Watch to the next; a test that runs several has to clear it in between.
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return !watched.empty(); });
    return watched;
  }
  std::string AwaitHeld() {
    // Waits with no time limit, so the gate of the Hold must have been opened before this is
    // called.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !held.empty(); });
    return held;
  }
  void Open(const std::string& gate) {
    // A gate stays open for good once it is inserted. A Block that arrives later passes straight
    // through, and the order of Open and Block does not matter.
    std::lock_guard lk(mu);
    open.insert(gate);
    cv.notify_all();
  }
  void AwaitEntered(int n) {
    // The count covers all calls since the probe was made and does not go down when handlers
    // leave. A test that has waited for one entry waits for 2 to see the next.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  void AwaitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void AwaitLeft(int n) {
    // Counts handlers that got past their gate in Block, also when Hold called it. It lets a test
    // make sure that a stuck handler is on its way out before the fixture goes away.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left >= n; });
  }

  // Legal entries (as the caller receives them) and entries the library refuses; the refused
  // values all hold "secret", which must never reach a log line.
  static orvex::metadata::Metadata::Map HeaderEntries() {
    // The explicit lengths keep the NUL bytes inside the strings: a plain literal would end at the
    // first one, and "secret\0" would turn into a legal value. Three entries are legal and eight
    // are refused; kRefusedKeys lists those eight in their logged form and must change together
    // with this map.
    return {{"X-Good", "printable ~ value"},   {"X-Empty", ""},
            {"X-Data-Bin", std::string("\0\xff\t", 3)},
            {"X-Tab", "secret\t1"},            {"X-Del", "secret\x7f"},
            {"X-High", "secret caf\xc3\xa9"},  {"X-Nul", std::string("secret\0", 7)},
            {"Bad Key", "secret"},              {"Grpc-Status", "secret"},
            {"", "secret"},                     {"X-\xc3\x9c", "secret"}};
  }

  // Atomic because one test polls it directly without taking mu.
  std::atomic<int> started{0};
  // Guards the fields below it. All waiters share one condition variable with different
  // conditions, which is why each change is announced with notify_all: notify_one could wake a
  // waiter whose condition still fails.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> open;
  int entered = 0;
  std::vector<orvex::DoneRegistration> awaiting;  // of Await's contexts
  int left = 0;
  std::string held;
  std::string watched;
};

// A service of stream methods only: no unary request type tells its package.
class Relay {
 public:
  // Answers each request with its value and "!".
  orvex::Error Chat(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    return orvex::grpcserver::testing::EchoWithBang(s);
  }
};

}  // namespace dtest

// The specialization must stand before the first use of the reflection on Relay, as C++ requires
// of an explicit specialization that would otherwise be instantiated implicitly.
template <>
struct orvex::reflect::Describe<dtest::Relay> {
  static constexpr std::string_view kName = "Relay";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Chat", &dtest::Relay::Chat));
};

template <>
struct orvex::reflect::Describe<dtest::Probe> {
  // The service part of the method paths, after any package: calls reach it as
  // "/dtest.Probe/Echo", and error texts name it as "Probe.Nope".
  static constexpr std::string_view kName = "Probe";
  // The names given here are the last part of the method path. Helpers that the tests call
  // directly, such as Open or AwaitEntered, are left out of the list and so are no endpoints.
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Echo", &dtest::Probe::Echo), reflect::Entry("Fail", &dtest::Probe::Fail),
      reflect::Entry("Slow", &dtest::Probe::Slow), reflect::Entry("Stream", &dtest::Probe::Stream),
      reflect::Entry("Throw", &dtest::Probe::Throw), reflect::Entry("Headers", &dtest::Probe::Headers),
      reflect::Entry("Late", &dtest::Probe::Late), reflect::Entry("Block", &dtest::Probe::Block),
      reflect::Entry("Collect", &dtest::Probe::Collect), reflect::Entry("Chat", &dtest::Probe::Chat),
      reflect::Entry("Hold", &dtest::Probe::Hold), reflect::Entry("Watch", &dtest::Probe::Watch),
      reflect::Entry("Await", &dtest::Probe::Await));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// A running server with one Probe, plus a raw client connected to it. The constructor goes from
// Init through the registrations to Start and only then opens the channel; the destructor stops
// the server while the channel and the stub still exist.
struct Fixture {
  // `before_start` may register services directly on the library server.
  explicit Fixture(std::vector<server::Option> extra = {}, const std::function<void(Server&)>& before_start = {}) {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    extra.insert(extra.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(extra);
    // An Error tests true when it holds a failure, so EXPECT_FALSE means "no error" here and
    // throughout the tests.
    EXPECT_FALSE(srv->Init());
    probe = std::make_shared<dtest::Probe>();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(probe))));
    // Runs after the Probe is registered and before Start, the last moment at which a test can add
    // services of its own.
    if (before_start) before_start(*srv);
    EXPECT_FALSE(srv->Start());
    ::grpc::ChannelArguments args;
    // Keeps a proxy set in the environment from catching the calls to the loopback address.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // Read after Start: the address option was given with port 0, and the client needs the port
    // that was really bound.
    channel = ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
    // A generic stub takes the method path as a plain string and raw bytes as messages. The tests
    // can thus call paths for which no generated client exists, including wrong ones.
    stub = std::make_unique<::grpc::GenericStub>(channel);
  }
  // Tests that stop the server themselves pass through here as well, so a second Stop must also
  // return without error.
  ~Fixture() { EXPECT_FALSE(srv->Stop()); }

  struct Reply {
    ::grpc::Status status;
    // Empty also when the call failed and there was no reply, so a test has to look at the status
    // to tell the two apart.
    std::string value;
    std::multimap<std::string, std::string> headers;
  };
  Reply Call(const std::string& method, const std::string& value,
             std::vector<std::pair<std::string, std::string>> md = {}) {
    ::grpc::ClientContext ctx;
    // Keeps a call that hangs from blocking the test for good. It is also the caller's deadline
    // that the handler sees, and the deadline tests rely on its being well above 10 s.
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    for (auto& [k, v] : md) ctx.AddMetadata(k, v);
    StringValue req;
    req.set_value(value);
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1), out;
    std::promise<::grpc::Status> done;
    // The callback runs on a thread of the library and uses locals of this function by reference.
    // That holds because the function does not go on before the promise is fulfilled.
    stub->UnaryCall(&ctx, method, ::grpc::StubOptions(), &in, &out,
                    [&](::grpc::Status st) { done.set_value(st); });
    Reply r;
    // The reply buffer and the headers may be read only from here on, as the library fills them
    // until the callback has run.
    r.status = done.get_future().get();
    std::vector<::grpc::Slice> slices;
    std::string body;
    // A failed call leaves the buffer without content and Dump reports an error; the body then
    // stays empty, which parses as an empty StringValue.
    if (out.Dump(&slices).ok()) {
      for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    StringValue rsp;
    rsp.ParseFromString(body);
    r.value = rsp.value();
    // The keys and values are views without a terminating NUL into memory owned by ctx, so they
    // are copied before ctx goes away. The multimap keeps entries that share a key.
    for (const auto& [k, v] : ctx.GetServerInitialMetadata()) r.headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return r;
  }

  struct StreamReply {
    ::grpc::Status status;
    std::vector<std::string> values;
    std::multimap<std::string, std::string> headers, trailers;
  };
  // Sends one request on a stream and reads every reply.
  StreamReply Stream(const std::string& method, const std::string& value) {
    return StreamAll(method, {value});
  }
  // Sends the requests, half-closes, then reads every reply.
  StreamReply StreamAll(const std::string& method, const std::vector<std::string>& values) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ::grpc::CompletionQueue cq;
    // Tags in this function are plain numbers that are not looked at: a single operation is
    // pending at any time, so each Next returns the one just started.
    auto call = stub->PrepareCall(&ctx, method, &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    // All requests are written before the first reply is read. This works because the messages
    // here are few and small enough to be buffered; long exchanges would need reads in between.
    for (const std::string& value : values) {
      StringValue req;
      req.set_value(value);
      std::string bytes = req.SerializeAsString();
      ::grpc::Slice slice(bytes);
      ::grpc::ByteBuffer in(&slice, 1);
      call->Write(in, reinterpret_cast<void*>(2));
      cq.Next(&tag, &ok);
    }
    // The half-close is what a handler reading to the end waits for. Without it Collect and Chat
    // would stay in Recv until the deadline.
    call->WritesDone(reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    StreamReply r;
    for (;;) {
      ::grpc::ByteBuffer out;
      call->Read(&out, reinterpret_cast<void*>(3));
      cq.Next(&tag, &ok);
      // A read that completes with ok false means that no more messages will come; the reason is
      // in the status, which Finish fetches.
      if (!ok) break;
      std::vector<::grpc::Slice> slices;
      out.Dump(&slices);
      std::string body;
      for (auto& sl : slices) body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      StringValue rsp;
      rsp.ParseFromString(body);
      r.values.push_back(rsp.value());
    }
    // Must come before the trailers are read, as they are available only once the status has
    // arrived.
    call->Finish(&r.status, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    auto copy = [](const auto& from, auto* to) {
      for (const auto& [k, v] : from) to->emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    };
    copy(ctx.GetServerInitialMetadata(), &r.headers);
    copy(ctx.GetServerTrailingMetadata(), &r.trailers);
    return r;
  }

  std::shared_ptr<Server> srv;
  std::shared_ptr<dtest::Probe> probe;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
};

TEST(Dispatch, MetadataTimeoutAndContentType) {
  Fixture f;
  auto joined = f.Call("/dtest.Probe/Echo", "header", {{"x-multi", "a"}, {"x-multi", "b"}});
  ASSERT_TRUE(joined.status.ok()) << joined.status.error_message();
  EXPECT_EQ(joined.value, "a, b");
  // The package in front of the service name plays no part in finding the handler: "pkg.sub.Probe"
  // leads to Probe, which is also the name that the handler sees.
  EXPECT_EQ(f.Call("/pkg.sub.Probe/Echo", "service").value, "Probe/Echo");
  // The caller's own deadline (20 s) reaches the handler; "timeout" shortens it.
  EXPECT_GT(std::stoi(f.Call("/dtest.Probe/Echo", "deadline").value), 10000);
  // The header counts nanoseconds: 1000000000 is one second. The time left is measured inside the
  // handler, so it is at most 1000 ms, and the lower limit of 500 leaves room for a slow machine.
  int left = std::stoi(f.Call("/dtest.Probe/Echo", "deadline", {{"timeout", "1000000000"}}).value);
  EXPECT_GT(left, 500);
  EXPECT_LE(left, 1000);
  EXPECT_GT(std::stoi(f.Call("/dtest.Probe/Echo", "deadline", {{"timeout", "1s"}}).value), 10000)
      << "a timeout with a unit letter is ignored";
  // Dispatch takes this header out of the metadata, so the handler does not find it.
  EXPECT_EQ(f.Call("/dtest.Probe/Echo", "x-content-type", {{"x-content-type", "application/grpc"}}).value, "removed");
  auto out = f.Call("/dtest.Probe/Echo", "outgoing");
  // An ASSERT, because the next line dereferences the result of find, which would be the end
  // iterator if the header were absent.
  ASSERT_EQ(out.headers.count("x-answer"), 1u) << "outgoing metadata is sent as response headers";
  EXPECT_EQ(out.headers.find("x-answer")->second, "42");
}

TEST(Dispatch, HandlerErrorsBecomeStatuses) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  Fixture f({server::Logger(log)});
  // A null message means that the text is not compared for this case.
  struct Case { const char* value; ::grpc::StatusCode code; const char* message; };
  // The record with code 404 has a matching gRPC status and travels as its JSON text; 418 has none
  // and becomes UNKNOWN. An error with only a text is sent as it is, and the StatusError keeps
  // both its code and its message.
  const Case cases[] = {
      {"404", ::grpc::StatusCode::NOT_FOUND, R"({"Id":"probe","Detail":"missing","Status":"Not Found","Code":404})"},
      {"418", ::grpc::StatusCode::UNKNOWN, nullptr},
      {"eof", ::grpc::StatusCode::OUT_OF_RANGE, "EOF"},
      {"status", ::grpc::StatusCode::NOT_FOUND, "gone"},
      {"plain", ::grpc::StatusCode::UNKNOWN, "plain failure"},
  };
  for (const Case& c : cases) {
    auto r = f.Call("/dtest.Probe/Fail", c.value);
    EXPECT_EQ(r.status.error_code(), c.code) << c.value;
    if (c.message) {
      EXPECT_EQ(r.status.error_message(), c.message) << c.value;
    }
  }
  auto ok = f.Call("/dtest.Probe/Fail", "200");
  EXPECT_NE(ok.status.error_code(), ::grpc::StatusCode::NOT_FOUND) << "code 200 ends the call without error";
  int unsupported = 0;
  for (const auto& r : log->Records()) {
    // Adds 1 for each record whose text matches exactly. The records, the StatusError and the call
    // with "200" must not add to it, which leaves "eof" and "plain".
    unsupported += r.message == "handler error will not be transferred properly, must return *errors.Error or proto.Message";
  }
  EXPECT_EQ(unsupported, 2) << "the EOF and plain errors are logged once each";
  // The fixture sets no tracer, so the test expects the no-op one in the options. It keeps its
  // spans and thereby lets the test look at them afterwards.
  auto tracer = std::dynamic_pointer_cast<tracer::NoopTracer>(f.srv->Options().Tracer);
  ASSERT_TRUE(tracer);
  bool failed_span = false;
  for (const auto& span : tracer->Spans()) {
    auto noop = std::dynamic_pointer_cast<tracer::NoopSpan>(span);
    // A server span is named after the method path followed by " rpc-server". The calls above
    // share that name, and one of them marked as failed is enough here.
    if (noop && noop->Name() == "/dtest.Probe/Fail rpc-server" &&
        span->Status().first == tracer::SpanStatusError) {
      failed_span = true;
    }
  }
  EXPECT_TRUE(failed_span) << "a failing call marks its server span as error";
}

TEST(Dispatch, StreamsSendRepliesAndMapStatusErrorsAsUnknown) {
  Fixture f;
  // Runs one call of Stream with a single request, appends the replies to got and returns the
  // final status.
  auto run = [&](const std::string& value, std::vector<std::string>* got) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ::grpc::CompletionQueue cq;
    auto call = f.stub->PrepareCall(&ctx, "/dtest.Probe/Stream", &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    cq.Next(&tag, &ok);
    StringValue req;
    req.set_value(value);
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1);
    // Sends the message and the half-close in one step, so no separate WritesDone is needed.
    call->WriteLast(in, ::grpc::WriteOptions(), reinterpret_cast<void*>(2));
    cq.Next(&tag, &ok);
    for (;;) {
      ::grpc::ByteBuffer out;
      call->Read(&out, reinterpret_cast<void*>(3));
      cq.Next(&tag, &ok);
      if (!ok) break;
      std::vector<::grpc::Slice> slices;
      out.Dump(&slices);
      std::string body;
      for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
      StringValue rsp;
      rsp.ParseFromString(body);
      got->push_back(rsp.value());
    }
    ::grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    return st;
  };
  std::vector<std::string> got;
  EXPECT_TRUE(run("x", &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"x1", "x2"}));
  std::vector<std::string> none;
  // The same error returned by the unary Fail keeps its code NOT_FOUND. From a stream method the
  // code becomes UNKNOWN, and the original text survives inside the message.
  auto st = run("status", &none);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN) << "a status error from a stream is not passed through";
  EXPECT_NE(st.error_message().find("gone"), std::string::npos);
}

TEST(Dispatch, HooksWrapInListOrder) {
  // The list and its mutex are declared before the fixture and therefore outlive the server, whose
  // hooks refer to them.
  std::vector<std::string> order;
  std::mutex mu;
  auto hook = [&](std::string name) {
    // The name is captured by value in both lambdas, since the parameter is gone when the hook
    // runs. order and mu are captured by reference.
    return server::HookHandler([&, name](server::FuncHandler next) {
      return server::FuncHandler([&, name, next](const Context& ctx, const std::shared_ptr<server::Request>& req,
                                                   codec::AnyRef rsp) {
        {
          std::lock_guard lk(mu);
          // Noted before next is called, so the list shows the hooks from the outside in: with A
          // and B configured, B wraps A and is entered first.
          order.push_back(name);
        }
        return next(ctx, req, rsp);
      });
    });
  };
  Fixture f({server::Hooks({hook("A"), hook("B")})});
  ASSERT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok());
  std::lock_guard lk(mu);  // the hooks ran on another thread
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"})) << "the last hook listed runs outermost";
}

TEST(Dispatch, SlowHandlersRunSideBySideAndDelayTheStop) {
  // With this option the server counts the calls in progress and Stop waits for them.
  Fixture f({server::Wait()});
  std::vector<std::future<std::string>> calls;
  // Each call needs a thread of its own because Call blocks. The sleep of 1.5 s is long enough for
  // the forty handlers to overlap and to be still running when Stop is called.
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return f.Call("/dtest.Probe/Slow", "1500").value; }));
  }
  // All forty are in their handlers at once: none waits for another.
  while (f.probe->started < 40) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f.srv->Stop()) << "Stop waits for the dispatched calls";
  // Each call gets its complete reply although the stop began while it was running.
  for (auto& c : calls) EXPECT_EQ(c.get(), "slept");
}

TEST(Dispatch, FallbackHandlerGetsUnknownCalls) {
  std::atomic<int> reached{0};
  Fixture f({UnknownServiceHandler([&](const Context&, std::shared_ptr<server::Stream> s) {
    ++reached;
    // A Frame takes the message as raw bytes, so the fallback can handle a call without knowing
    // its message types. Sent back unchanged, the bytes parse as the same StringValue on the
    // caller's side.
    codec::Frame frame;
    if (Error err = s->Recv(codec::AnyRef(frame))) return err;
    return s->Send(codec::AnyConstRef(frame));  // echoes the raw request bytes
  })});
  auto r = f.Call("/other.Svc/Any", "raw");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.value, "raw");
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok()) << "known calls still go to the handler";
  // Still 1: the call to a known method did not pass through the fallback.
  EXPECT_EQ(reached, 1);
}

TEST(Dispatch, UnknownAndMalformed) {
  Fixture f;
  auto unknown = f.Call("/dtest.Nope/Echo", "");
  EXPECT_EQ(unknown.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  // Without a fallback handler the dispatcher answers by itself. The text names the service
  // without its package, and an unknown method of a known service is told apart from an unknown
  // service.
  EXPECT_EQ(unknown.status.error_message(), "unknown service Nope");
  auto method = f.Call("/dtest.Probe/Nope", "");
  EXPECT_EQ(method.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(method.status.error_message(), "unknown service method Probe.Nope");
}

TEST(ParseTimeoutHeader, EdgeValues) {
  using std::chrono::nanoseconds;
  // An empty optional means that the text is no valid timeout and is to be ignored, as opposed to
  // a timeout of zero.
  struct Case { const char* text; std::optional<nanoseconds> want; };
  // There are two limits. From 2^63 to 2^64 - 1 the number still fits an unsigned 64-bit integer
  // and is cut to the largest duration; from 2^64 on it is refused. Nothing but digits is
  // accepted: signs, spaces, units and the empty text are refused, while leading zeros are fine.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"1", nanoseconds(1)},
      {"00012", nanoseconds(12)},
      {"1000000000", nanoseconds(1000000000)},
      {"9223372036854775807", nanoseconds::max()},
      {"9223372036854775808", nanoseconds::max()},   // INT64_MAX + 1 saturates
      {"18446744073709551615", nanoseconds::max()},  // 2^64 - 1 saturates
      {"18446744073709551616", std::nullopt},        // 2^64: more than 64 bits
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1ns", std::nullopt},
      {"1s", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeoutHeader(c.text), c.want) << '"' << c.text << '"';
}

TEST(SaturatingNanoseconds, EdgeValues) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // nanos counts forward also when seconds is negative: -2 s and 500000000 ns make -1.5 s.
  struct Case { int64_t seconds; int32_t nanos; nanoseconds want; };
  // The limit lies within a second: 9223372036 s and 854775807 ns are exactly the largest value,
  // and one nanosecond more must give the same result. Multiplying the large values by 1000000000
  // first would overflow a signed integer, which is undefined behaviour, so the range must be
  // checked before.
  const Case cases[] = {
      {0, 0, nanoseconds(0)},
      {1, 5, nanoseconds(1000000005)},
      {-2, 500000000, nanoseconds(-1500000000)},
      {9223372036, 854775807, nanoseconds::max()},  // exactly INT64_MAX ns
      {9223372036, 854775808, nanoseconds::max()},
      {9223372037, 0, nanoseconds::max()},
      {360000000000, 0, nanoseconds::max()},  // a grpc-timeout of 99999999H
      {kMax, 0, nanoseconds::max()},          // the library's infinite future
      {-9223372037, 0, nanoseconds::min()},
      {kMin, 0, nanoseconds::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingNanoseconds(c.seconds, c.nanos), c.want) << c.seconds << "s " << c.nanos;
}

TEST(OutgoingHeaderFault, LibraryRules) {
  // sent tells whether the entry may be handed to the library; the function returns an empty text
  // for those.
  struct Case { std::string key, value; bool sent; };
  // The cases show the rules: keys of lower-case letters, digits, ".", "_" and "-", none starting
  // with "grpc-"; values of printable ASCII including spaces, or empty. A key ending in "-bin"
  // with something before it may carry any bytes.
  const Case cases[] = {
      {"x-request-id", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"a.b_c-0", " ~printable~ ", true},
      {"x-empty", "", true},
      {"x-data-bin", std::string("\0\xff\t\x80", 4), true},  // binary: any bytes
      {"", "v", false},
      {"X-Upper", "v", false},  // the caller lower-cases first
      {"bad key", "v", false},
      {":path", "v", false},
      {"x-\xc3\xbc", "v", false},
      {"grpc-status", "0", false},
      {"grpc-timeout", "1S", false},
      {"x-tab", "a\tb", false},
      {"x-del", "a\x7f", false},
      {"x-high", "\x80", false},
      {"x-nul", std::string("a\0", 2), false},
      {"x-newline", "a\r\nb", false},
      {"-bin", "\x01", false},  // nothing before "-bin": not binary
  };
  for (const Case& c : cases) {
    // Only whether there is a fault is compared, not its wording.
    EXPECT_EQ(OutgoingHeaderFault(c.key, c.value).empty(), c.sent) << c.key;
  }
}

TEST(Dispatch, TimeoutHeaderEdgeValues) {
  Fixture f;
  // The caller's own 20 s deadline stays when "timeout" is longer or ignored.
  struct Case { const char* timeout; bool caller_deadline; };
  // Values too long, malformed or empty leave the 20 s in force. "0" and "00012" are valid and
  // expire before the handler can look: 12 ns are over at once.
  const Case cases[] = {
      {"9223372036854775807", true}, {"9223372036854775808", true}, {"18446744073709551615", true},
      {"18446744073709551616", true}, {"-1", true}, {"", true}, {"0", false}, {"00012", false},
  };
  for (const Case& c : cases) {
    auto r = f.Call("/dtest.Probe/Echo", "deadline", {{"timeout", c.timeout}});
    // Also checked for the expired timeouts: the handler still runs and its reply arrives, because
    // the header shortens the deadline in the handler's context and not the caller's own.
    ASSERT_TRUE(r.status.ok()) << c.timeout << ": " << r.status.error_message();
    const int left = std::stoi(r.value);
    if (c.caller_deadline) {
      EXPECT_GT(left, 10000) << c.timeout;
    } else {
      // At most zero rather than below it, since a remainder of less than a millisecond is
      // truncated to 0.
      EXPECT_LE(left, 0) << c.timeout;
    }
  }
}

// The refused entries of Probe::HeaderEntries, as the log names them.
const std::vector<std::string> kRefusedKeys = {"x-tab", "x-del", "x-high", "x-nul", "bad key",
                                               "grpc-status", "", "x-\\xc3\\x9c"};

// Checks the log of exactly one call to Headers. A second call before this one would double the
// lines and fail the comparison at the end, so a test that logs more first has to clear the log.
void ExpectRefusedEntriesLogged(logger::RecordingLogger& log, const std::string& full) {
  std::multiset<std::string> logged;
  for (const auto& r : log.Records()) {
    if (r.message.find("outgoing header") == std::string::npos) continue;
    EXPECT_EQ(r.level, logger::ErrorLevel);
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << "a value reached the log: " << r.message;
    EXPECT_NE(r.message.find(full), std::string::npos) << r.message;
    // Takes the text between the first two quotation marks as the key. For the empty key the
    // quotes stand side by side, so close - open - 1 is 0 and the empty text is inserted.
    const size_t open = r.message.find('"'), close = r.message.find('"', open + 1);
    logged.insert(r.message.substr(open + 1, close - open - 1));
  }
  // Multisets are compared so that an entry logged twice fails as well as one that is missing,
  // while the order of the lines does not matter.
  EXPECT_EQ(logged, std::multiset<std::string>(kRefusedKeys.begin(), kRefusedKeys.end()))
      << "one line per refused entry";
}

TEST(Dispatch, RefusedOutgoingEntriesAreDroppedAndTheCallGoesOn) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  Fixture f({server::Logger(log)});
  auto r = f.Call("/dtest.Probe/Headers", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  const std::multimap<std::string, std::string> sent = {
      {"x-good", "printable ~ value"}, {"x-empty", ""}, {"x-data-bin", std::string("\0\xff\t", 3)}};
  for (const auto& [k, v] : sent) {
    // Exactly one entry per key, which also makes the find on the next line valid.
    ASSERT_EQ(r.headers.count(k), 1u) << k;
    EXPECT_EQ(r.headers.find(k)->second, v) << k;
  }
  // Looks through all headers and not just the known keys: a refused value must not reach the
  // caller under some changed name either.
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  ExpectRefusedEntriesLogged(*log, "/dtest.Probe/Headers");
  EXPECT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok());
}

TEST(Dispatch, StreamEntriesSetAfterTheFirstMessageGoOutAsTrailers) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  Fixture f({server::Logger(log)});
  // Late does not read its request, so an empty one will do.
  auto r = f.Stream("/dtest.Probe/Late", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.values, std::vector<std::string>{"first"});
  EXPECT_EQ(r.headers.count("x-early"), 1u);
  EXPECT_EQ(r.headers.count("x-late"), 0u);
  ASSERT_EQ(r.trailers.count("x-late"), 1u) << "an entry set after the first message is lost";
  EXPECT_EQ(r.trailers.find("x-late")->second, "2");
  EXPECT_EQ(r.trailers.count("x-early"), 0u) << "an entry already sent is sent once";
  EXPECT_EQ(r.trailers.count("x-late-bad"), 0u);
  int dropped = 0;
  // The key is searched for together with its quotes, so "x-late" alone cannot match and each
  // dropped entry counts once.
  for (const auto& rec : log.get()->Records()) dropped += rec.message.find("\"x-late-bad\"") != std::string::npos;
  EXPECT_EQ(dropped, 1) << "trailers are checked like headers";
}

TEST(Dispatch, ExceptionsBecomeInternalServerErrors) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  // A hook and a codec that throw when the caller asks them to.
  auto hook = server::HookHandler([](server::FuncHandler next) {
    // Throws before next is called, so with this header the handler is not reached at all; without
    // it the hook is transparent.
    return server::FuncHandler([next](const Context& ctx, const std::shared_ptr<server::Request>& req, codec::AnyRef rsp) {
      auto [md, found] = metadata::FromIncomingContext(ctx);
      if (md.Get("x-throw").first == "hook") throw std::runtime_error("hook boom");
      return next(ctx, req, rsp);
    });
  });
  // Only the two conversions between bytes and messages throw; the remaining methods are there
  // because the interface demands them. The server uses this codec when a call names its content
  // type in "x-content-type".
  class ThrowingCodec final : public codec::Codec {
   public:
    Result<std::string> Marshal(codec::AnyConstRef, const std::vector<codec::Option>&) const override {
      throw std::runtime_error("codec boom");
    }
    Error ReadBody(std::istream&, codec::AnyRef) const override { return {}; }
    Error ReadHeader(std::istream&, codec::Message*, codec::MessageType) const override { return {}; }
    std::string String() const override { return "throwing"; }
    Error Unmarshal(std::string, codec::AnyRef, const std::vector<codec::Option>&) const override {
      throw std::runtime_error("codec boom");
    }
    Error Write(std::ostream&, codec::Message*, codec::AnyConstRef) const override { return {}; }
  };
  // The server's name is fixed because the error text sent to the caller contains it.
  Fixture f({server::Name("probe-server"), server::Logger(log), server::Hooks({hook}),
             server::Codec("application/x-throw", std::make_shared<ThrowingCodec>())});
  struct Case {
    const char* method;
    const char* value;
    std::vector<std::pair<std::string, std::string>> md;
    const char* detail;
  };
  const Case cases[] = {
      {"/dtest.Probe/Throw", "std", {}, "panic recovered: boom"},
      {"/dtest.Probe/Throw", "int", {}, "panic recovered: an exception of a type not derived from std::exception"},
      {"/dtest.Probe/Stream", "throw", {}, "panic recovered: stream boom"},
      {"/dtest.Probe/Echo", "", {{"x-throw", "hook"}}, "panic recovered: hook boom"},
      {"/dtest.Probe/Stream", "x", {{"x-throw", "hook"}}, "panic recovered: hook boom"},
      {"/dtest.Probe/Echo", "", {{"x-content-type", "application/x-throw"}}, "panic recovered: codec boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.value);
    // The lines are counted per case, so those of the previous one have to go first.
    log->Clear();
    ::grpc::Status st;
    // There are three ways to make the call: a stream without metadata through the helper, a
    // stream with metadata by hand, because the helper takes none, and a unary call.
    if (std::string(c.method) == "/dtest.Probe/Stream" && c.md.empty()) {
      st = f.Stream(c.method, c.value).status;
    } else if (std::string(c.method) == "/dtest.Probe/Stream") {
      // A stream through the hook: the header goes with the call.
      ::grpc::ClientContext ctx;
      for (auto& [k, v] : c.md) ctx.AddMetadata(k, v);
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      ::grpc::CompletionQueue cq;
      auto call = f.stub->PrepareCall(&ctx, c.method, &cq);
      void* tag;
      bool ok;
      call->StartCall(reinterpret_cast<void*>(1));
      cq.Next(&tag, &ok);
      // Finished without a message being sent: the hook throws on the way to the handler, so the
      // status comes without any request.
      call->Finish(&st, reinterpret_cast<void*>(2));
      cq.Next(&tag, &ok);
    } else {
      st = f.Call(c.method, c.value, c.md).status;
    }
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    // The expected text is built with the library's own function, so name, detail and status are
    // compared in their full form.
    EXPECT_EQ(st.error_message(), errors::InternalServerError("probe-server", "{}", c.detail).Text());
    int lines = 0;
    for (const auto& r : log->Records()) {
      if (r.message == std::string("grpc: exception in the call of ") + c.method) {
        ++lines;
        EXPECT_EQ(r.level, logger::ErrorLevel);
      }
    }
    EXPECT_EQ(lines, 1) << "one error line per exception";
    // A further call on the same server, since an exception must end its own call and nothing
    // else.
    EXPECT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok()) << "the server keeps serving";
  }
}

// A call the caller opened on a raw method path without ever writing its request.
struct SilentCall {
  SilentCall(::grpc::GenericStub& stub, const std::string& method) {
    // Longer than the 20 s that the tests wait for a stop. If the deadline ended the call instead,
    // the status would be DEADLINE_EXCEEDED, which EndedByTheStop does not accept.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    call = stub.PrepareCall(&ctx, method, &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    // Waits until the start of the call has completed on the caller's side. This does not show
    // that the server knows of the call yet, so the tests wait for a count on the server before
    // they go on.
    cq.Next(&tag, &ok);
  }
  ::grpc::Status Finish() {
    ::grpc::Status st;
    // Blocks until the call has ended, so it is to be used after the stop or after a cancellation.
    call->Finish(&st, reinterpret_cast<void*>(2));
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    return st;
  }
  ::grpc::ClientContext ctx;
  ::grpc::CompletionQueue cq;
  // Declared last and therefore destroyed first, before the context and the queue that the call
  // uses.
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call;
};

bool EndedByTheStop(const ::grpc::Status& st) {
  // Accepts both codes. A deadline that ran out or a status from the handler does not count as an
  // end by the stop.
  return st.error_code() == ::grpc::StatusCode::CANCELLED || st.error_code() == ::grpc::StatusCode::UNAVAILABLE;
}

TEST(DispatchStop, CallsStillRunningAtTheGracefulTimeoutEnd) {
  constexpr auto kGrace = 1s;  // ample for the quick call, even on a loaded machine
  // An option can also be a plain function that changes the Options, used here to set a field
  // directly.
  Fixture f({server::Wait(), [=](server::Options& o) { o.GracefulTimeout = kGrace; }});
  // The counter of the calls in progress. The test uses it to learn that the server has taken the
  // calls and that Stop has begun to wait.
  const auto& wait = f.srv->Options().Wait->Platform();
  // Two callers that never send their request (unary, stream) and a handler that ignores the
  // cancellation of its context.
  SilentCall unary(*f.stub, "/dtest.Probe/Echo");
  SilentCall stream(*f.stub, "/dtest.Probe/Stream");
  auto stuck = std::async(std::launch::async, [&] { return f.Call("/dtest.Probe/Block", "stuck"); });
  f.probe->AwaitEntered(1);
  // Two silent calls and the blocked one. The silent unary call does not reach its handler, so
  // this count is the only sign that it has arrived at the server.
  wait->AwaitCount(3);
  // A well-behaved call in flight when the stop begins, which ends within the timeout.
  auto quick = std::async(std::launch::async, [&] { return f.Call("/dtest.Probe/Block", "quick"); });
  // The number is the total since the start: the stuck call was the first, this is the second.
  f.probe->AwaitEntered(2);
  const auto began = std::chrono::steady_clock::now();
  // Stop blocks until the calls are over, so it runs on another thread while the test goes on
  // releasing them.
  auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
  wait->AwaitWaiting(1);  // the stop waits for the dispatched calls
  // Released only after the stop has begun to wait, so its regular end shows that calls in
  // progress may finish within the timeout.
  f.probe->Open("quick");
  const bool returned = stop.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "one peer held the stop";
  // The futures from std::async wait in their destructors, so without these steps a failed test
  // would hang instead of reporting.
  if (!returned) {  // let the test end
    unary.ctx.TryCancel();
    stream.ctx.TryCancel();
    f.probe->Open("stuck");
  }
  EXPECT_FALSE(stop.get());
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - began).count()));
  auto q = quick.get();
  // A normal result although the server was stopping: the call ended before the timeout of 1 s.
  EXPECT_TRUE(q.status.ok()) << q.status.error_message();
  EXPECT_EQ(q.value, "released");
  // These three did not end by themselves and were cut off when the timeout was over. The status
  // of the stuck call arrives while its handler is still blocked.
  for (auto st : {unary.Finish(), stream.Finish(), stuck.get().status}) {
    EXPECT_TRUE(EndedByTheStop(st)) << st.error_code() << " " << st.error_message();
  }
  // The stuck handler returns into a call already ended; its outcome is discarded.
  f.probe->Open("stuck");
  // Two exits in total, quick and stuck. After this the count of running calls has to return to
  // zero, even though the stuck call had long been ended for its caller.
  f.probe->AwaitLeft(2);
  wait->AwaitCount(0);
}

// A fixture whose library server also serves a service registered directly, which lives as long
// as that server: its release (gone) shows that the library's own shutdown has completed.
struct WatchedFixture {
  explicit WatchedFixture(std::chrono::milliseconds grace)
      : f({[=](server::Options& o) { o.GracefulTimeout = grace; }}, [this](Server& s) {
          // The custom deleter runs when the server gives up its last reference to the service,
          // and fulfilling the promise makes that moment visible to the test.
          auto direct = std::shared_ptr<::grpc::Service>(new handler::TestService::Service, [this](::grpc::Service* d) {
            delete d;
            released.set_value();
          });
          ASSERT_FALSE(s.GRPCServer()->RegisterService(std::move(direct)));
        }) {}
  // The promise and its future stand before the fixture: they have to exist when the fixture's
  // constructor registers the service, and still exist if the deleter runs during the fixture's
  // destruction.
  std::promise<void> released;
  std::future<void> gone = released.get_future();
  Fixture f;
};

TEST(DispatchStop, StuckHandlerEndsAtTheGracefulTimeoutAndFreesTheLibraryServer) {
  // No Wait option here, in contrast to the test before: the handler must neither hold the stop
  // nor the shutdown of the library below it.
  WatchedFixture w(200ms);
  Fixture& f = w.f;
  auto& gone = w.gone;
  auto stuck = std::async(std::launch::async, [&] { return f.Call("/dtest.Probe/Block", "stuck"); });
  f.probe->AwaitEntered(1);
  auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready) << "a stuck handler held the stop";
  auto st = stuck.get().status;
  EXPECT_TRUE(EndedByTheStop(st)) << st.error_code() << " " << st.error_message();
  // Checked while the gate is still closed. That the service is released now shows that the
  // shutdown completed with the handler still blocked.
  EXPECT_EQ(gone.wait_for(20s), std::future_status::ready)
      << "the library's shutdown still waits for a framework handler";
  // Lets the handler return into a call that is over, and the next line waits for it before the
  // fixture is taken down.
  f.probe->Open("stuck");
  f.probe->AwaitLeft(1);
}

TEST(DispatchStop, GracefulTimeoutEdgeValuesSaturate) {
  using std::chrono::nanoseconds;
  // Adding the largest duration to the current time would overflow and could give a moment in the
  // past, or one that is waited for far too long. Zero and negative values have to work like a
  // timeout that is already over.
  for (nanoseconds grace : {nanoseconds::max(), nanoseconds::min(), nanoseconds(0), nanoseconds(-1)}) {
    SCOPED_TRACE(grace.count());
    Fixture f({server::Wait(), [=](server::Options& o) { o.GracefulTimeout = grace; }});
    EXPECT_TRUE(f.Call("/dtest.Probe/Echo", "").status.ok());
    // Nothing in flight: the stop ends at once, whatever the timeout.
    auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
    // Bounded, because a wrongly computed end of the timeout would show up as a stop that does not
    // return.
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(stop.get());
  }
}


// Endpoints registered before Start are served under their full paths (the package of their
// request type, google.protobuf here): a quick unary handler on the route's own thread, a
// stream's on the executor, which it reads and writes the library call from. Any other path to
// them takes the generic route, whose handlers run on the executor, with the same results.
constexpr const char* kRegistered = "/google.protobuf.Probe/";

TEST(RegisteredRoute, ServesEveryKindOfHandler) {
  Fixture f;
  struct Case {
    const char* method;
    bool stream;
    std::vector<std::string> requests;
    std::vector<std::string> want;  // the last reply, or the text before ";", holds the thread
  };
  // The handlers' thread is checked separately, so want lists just the other replies. Echo and
  // Stream return the thread name alone, which leaves nothing to compare; Chat sends it as an
  // extra message after "x!" and "y!".
  const Case cases[] = {
      {"Echo", false, {"thread"}, {}},
      {"Stream", true, {"thread"}, {}},                     // one request, replies
      {"Collect", true, {"a", "b", "c"}, {"a,b,c"}},        // requests, one reply
      {"Chat", true, {"x", "y"}, {"x!", "y!"}},             // both ways
  };
  for (const char* prefix : {kRegistered, "/other.pkg.Probe/"}) {
    // Tells the registered route from the generic one, which any other package in the path leads
    // to.
    const bool sync = std::string(prefix) == kRegistered;
    for (const Case& c : cases) {
      const std::string method = prefix + std::string(c.method);
      SCOPED_TRACE(method);
      std::vector<std::string> got;
      ::grpc::Status st;
      if (c.stream) {
        auto r = f.StreamAll(method, c.requests);
        st = r.status;
        got = r.values;
      } else {
        auto r = f.Call(method, c.requests[0]);
        st = r.status;
        got = {r.value};
      }
      ASSERT_TRUE(st.ok()) << st.error_message();
      // Calling back() on an empty vector is undefined, so the test has to end here if there was
      // no reply.
      ASSERT_FALSE(got.empty());
      std::string thread = got.back();
      got.pop_back();
      // Collect puts both parts into one message: from "a,b,c;" and a name, the first part goes
      // back into the replies and the rest is taken as the thread.
      if (const size_t semi = thread.find(';'); semi != std::string::npos) {
        got.push_back(thread.substr(0, semi));
        thread = thread.substr(semi + 1);
      }
      EXPECT_EQ(got, c.want);
      // Only a unary handler on the registered route runs on the route's own thread; the other
      // three combinations of route and kind run on the executor.
      const char* want_thread = sync && !c.stream ? "orvex-route" : "orvex-executor";
      // rfind with position 0 tests for a prefix, so whatever follows in the name of the thread
      // does not matter. Both prefixes fit into the 15 characters that Linux keeps.
      EXPECT_EQ(thread.rfind(want_thread, 0), 0u) << thread;
    }
  }
  // What a handler sees and sends on the registered route.
  EXPECT_EQ(f.Call(std::string(kRegistered) + "Echo", "service").value, "Probe/Echo");
  // From here on the checks repeat those made above for the generic route, so that the two can be
  // seen to agree on metadata, trailers and status codes.
  EXPECT_EQ(f.Call(std::string(kRegistered) + "Echo", "header", {{"x-multi", "a"}, {"x-multi", "b"}}).value, "a, b");
  auto out = f.Call(std::string(kRegistered) + "Echo", "outgoing");
  ASSERT_EQ(out.headers.count("x-answer"), 1u);
  EXPECT_EQ(out.headers.find("x-answer")->second, "42");
  auto late = f.Stream(std::string(kRegistered) + "Late", "");
  EXPECT_EQ(late.headers.count("x-early"), 1u);
  EXPECT_EQ(late.trailers.count("x-late"), 1u);
  EXPECT_EQ(late.trailers.count("x-early"), 0u);
  EXPECT_EQ(f.Call(std::string(kRegistered) + "Fail", "404").status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(f.Stream(std::string(kRegistered) + "Stream", "status").status.error_code(), ::grpc::StatusCode::UNKNOWN);
}

TEST(RegisteredRoute, ExceptionsAndRefusedHeadersAsOnTheGenericRoute) {
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::InfoLevel)});
  Fixture f({server::Name("probe-server"), server::Logger(log)});
  struct Case { const char* method; bool stream; const char* value; const char* detail; };
  const Case cases[] = {
      {"Throw", false, "std", "panic recovered: boom"},
      {"Throw", false, "int", "panic recovered: an exception of a type not derived from std::exception"},
      {"Stream", true, "throw", "panic recovered: stream boom"},
  };
  for (const Case& c : cases) {
    const std::string method = kRegistered + std::string(c.method);
    SCOPED_TRACE(method + " " + c.value);
    auto st = c.stream ? f.Stream(method, c.value).status : f.Call(method, c.value).status;
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), errors::InternalServerError("probe-server", "{}", c.detail).Text());
  }
  // Drops the lines written for the exceptions, which leaves the log with what the one call below
  // adds.
  log->Clear();
  auto r = f.Call(std::string(kRegistered) + "Headers", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.headers.count("x-good"), 1u);
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  // The log names the path as it was called, including the package, hence the registered prefix
  // here.
  ExpectRefusedEntriesLogged(*log, std::string(kRegistered) + "Headers");
}

TEST(RegisteredRoute, UnknownServicesAndMethodsKeepTheirTexts) {
  Fixture f;
  struct Case { const char* method; const char* message; };
  // The first path has a registered service but no such method, the second a package without such
  // a service, and the third no package at all. All give the same texts as on the generic route.
  const Case cases[] = {
      {"/google.protobuf.Probe/Nope", "unknown service method Probe.Nope"},
      {"/google.protobuf.Nope/Echo", "unknown service Nope"},
      {"/Nope/Echo", "unknown service Nope"},
  };
  for (const Case& c : cases) {
    auto r = f.Call(c.method, "");
    EXPECT_EQ(r.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(r.status.error_message(), c.message) << c.method;
  }
}

TEST(RegisteredRoute, BlockingHandlersDoNotDelayOtherCalls) {
  Fixture f({server::Wait()});
  // Run one after another, 200 handlers of 4 s each would take 800 s, far beyond the deadline of
  // 120 s set for each call.
  constexpr int kCalls = 200;
  // What the library uses while a call is running. Each Pending has its own allocation, so these
  // objects keep their addresses when the vector grows.
  struct Pending {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer in, out;
    ::grpc::Status status;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  StringValue req;
  req.set_value("4000");
  const std::string bytes = req.SerializeAsString();
  // Appended, not `std::string(kRegistered) + "Slow"` in the call below: there g++ 12 -O2 warns
  // that the inlined move of the temporary copies out of its bounds (-Warray-bounds), a false
  // positive of its flow analysis on the small-string buffer; the value is the same.
  std::string slow(kRegistered);
  slow += "Slow";
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    ::grpc::Slice slice(bytes);
    p->in = ::grpc::ByteBuffer(&slice, 1);
    // The callback keeps a plain pointer because the owner is moved into the vector below,
    // possibly while the call is already running.
    Pending* raw = p.get();
    f.stub->UnaryCall(&raw->ctx, slow, ::grpc::StubOptions(), &raw->in, &raw->out,
                      [&, raw](::grpc::Status st) {
                        // The status is written and the waiter notified under the lock. The test
                        // cannot leave its wait, and destroy the condition variable, while a
                        // callback is still using it.
                        std::lock_guard lk(mu);
                        raw->status = std::move(st);
                        ++done;
                        cv.notify_all();
                      });
    calls.push_back(std::move(p));
  }
  f.probe->AwaitStarted(kCalls);  // all in their handlers at once: none waits for another
  // An EXPECT rather than an ASSERT: returning from the test here would destroy the buffers and
  // the mutex while callbacks are still to come.
  EXPECT_TRUE(f.Call(std::string(kRegistered) + "Echo", "").status.ok()) << "a call beside them is served";
  {
    std::unique_lock lk(mu);
    // All callbacks have to be done before the locals they refer to go out of scope.
    cv.wait(lk, [&] { return done == kCalls; });
  }
  for (const auto& p : calls) {
    ASSERT_TRUE(p->status.ok()) << p->status.error_message();
    StringValue rsp;
    std::vector<::grpc::Slice> slices;
    ASSERT_TRUE(p->out.Dump(&slices).ok());
    std::string body;
    for (auto& sl : slices) body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    ASSERT_TRUE(rsp.ParseFromString(body));
    EXPECT_EQ(rsp.value(), "slept");
  }
}

TEST(RegisteredRoute, CallsStillRunningAtTheGracefulTimeoutEnd) {
  constexpr auto kGrace = 1s;
  // The same course as the test of this name in DispatchStop, now over the registered route, where
  // a silent stream does reach its handler and waits there.
  Fixture f({server::Wait(), [=](server::Options& o) { o.GracefulTimeout = kGrace; }});
  const auto& wait = f.srv->Options().Wait->Platform();
  // A stream whose caller never sends (its handler waits in Recv), a unary call whose request
  // never comes (in flight from its headers, as on the generic route), and a handler that
  // ignores its context's cancellation.
  SilentCall unary(*f.stub, std::string(kRegistered) + "Echo");
  SilentCall stream(*f.stub, std::string(kRegistered) + "Stream");
  auto stuck = std::async(std::launch::async, [&] { return f.Call(std::string(kRegistered) + "Block", "stuck"); });
  f.probe->AwaitEntered(1);
  // The silent calls do not raise the probe's own counter, so the server's count has to show that
  // all three have arrived before the stop begins.
  wait->AwaitCount(3);
  auto quick = std::async(std::launch::async, [&] { return f.Call(std::string(kRegistered) + "Block", "quick"); });
  f.probe->AwaitEntered(2);
  auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
  wait->AwaitWaiting(1);  // the stop waits for the dispatched calls
  // Opened while the stop is waiting, so that this call ends within the timeout and the three
  // others do not.
  f.probe->Open("quick");
  const bool returned = stop.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a handler held the stop";
  if (!returned) {
    unary.ctx.TryCancel();
    stream.ctx.TryCancel();
    f.probe->Open("stuck");
  }
  EXPECT_FALSE(stop.get());
  auto q = quick.get();
  EXPECT_TRUE(q.status.ok()) << q.status.error_message();
  EXPECT_EQ(q.value, "released");
  for (auto st : {unary.Finish(), stream.Finish(), stuck.get().status}) {
    EXPECT_TRUE(EndedByTheStop(st)) << st.error_code() << " " << st.error_message();
  }
  f.probe->Open("stuck");
  f.probe->AwaitLeft(2);
  wait->AwaitCount(0);  // the stuck handler's count ends when it returns
}

// A service of stream methods only is served on the registered route, under "/Relay/Chat" (its
// namespace declares no generated protobuf service of its name), and answers there and on the
// generic route alike, whatever content type the caller names.
TEST(RegisteredRoute, ServesAServiceOfStreamsOnly) {
  {
    // First the dispatcher alone, with no server around it: with only Relay registered it must
    // still produce a service for the registered route. The meter is put into the configuration by
    // hand here.
    auto rpc = std::make_shared<RServer>();
    ASSERT_FALSE(rpc->Register(reflect::ValueOf(std::make_shared<dtest::Relay>())));
    Dispatcher d(rpc);
    auto config = std::make_shared<DispatchConfig>();
    config->meter = meter::DefaultMeter();
    d.Configure(config);
    EXPECT_NE(d.NewEndpointService({}), nullptr) << "left to the generic route";
  }
  // Relay is added through the usual registration before Start and stands beside the fixture's
  // Probe.
  Fixture f({}, [](Server& s) { ASSERT_FALSE(s.Handle(s.NewHandler(reflect::ValueOf(std::make_shared<dtest::Relay>())))); });
  for (const char* path : {"/Relay/Chat", "/other.pkg.Relay/Chat"}) {
    // The empty text means that no content type header is sent.
    for (const char* content_type : {"", "application/grpc+proto"}) {
      SCOPED_TRACE(std::string(path) + " " + content_type);
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      if (*content_type) ctx.AddMetadata("x-content-type", content_type);
      ::grpc::CompletionQueue cq;
      auto call = f.stub->PrepareCall(&ctx, path, &cq);
      void* tag;
      bool ok;
      call->StartCall(reinterpret_cast<void*>(1));
      ASSERT_TRUE(cq.Next(&tag, &ok));
      std::vector<std::string> got;
      // Writes and reads take turns, so each reply has to come while the caller's side is still
      // open; a handler that answered only after the half-close would keep the read waiting until
      // the deadline.
      for (const char* value : {"x", "y"}) {
        StringValue req;
        req.set_value(value);
        std::string bytes = req.SerializeAsString();
        ::grpc::Slice slice(bytes);
        ::grpc::ByteBuffer in(&slice, 1);
        call->Write(in, reinterpret_cast<void*>(2));
        ASSERT_TRUE(cq.Next(&tag, &ok));
        ::grpc::ByteBuffer out;
        call->Read(&out, reinterpret_cast<void*>(3));
        ASSERT_TRUE(cq.Next(&tag, &ok));
        // The stream ended early. The loop is left so that the status is still fetched, and the
        // comparison of the replies then fails with that status beside it.
        if (!ok) break;
        std::vector<::grpc::Slice> slices;
        ASSERT_TRUE(out.Dump(&slices).ok());
        std::string body;
        for (auto& sl : slices) body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        StringValue rsp;
        ASSERT_TRUE(rsp.ParseFromString(body));
        got.push_back(rsp.value());
      }
      // Ends the handler's loop, which otherwise waits for another request.
      call->WritesDone(reinterpret_cast<void*>(4));
      ASSERT_TRUE(cq.Next(&tag, &ok));
      ::grpc::Status st;
      call->Finish(&st, reinterpret_cast<void*>(5));
      ASSERT_TRUE(cq.Next(&tag, &ok));
      EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
      EXPECT_EQ(got, (std::vector<std::string>{"x!", "y!"}));
    }
  }
}

// Every stream a stop ends gets UNAVAILABLE, on both routes, also when its handler returns its
// context's error the moment the stop ends that context (the stop fixes the status first).
TEST(DispatchStop, EveryStreamTheStopEndsGetsUnavailable) {
  constexpr int kStreams = 200;
  constexpr int kRounds = 3;
  for (const char* prefix : {"/dtest.Probe/", kRegistered}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(prefix) + " round " + std::to_string(round));
      // The handlers wait up to 20 s for their context, so they do not end within 50 ms and the
      // stop has to end every stream itself.
      Fixture f({server::Wait(), [](server::Options& o) { o.GracefulTimeout = 50ms; }});
      std::vector<std::unique_ptr<SilentCall>> calls;
      for (int i = 0; i < kStreams; ++i) calls.push_back(std::make_unique<SilentCall>(*f.stub, std::string(prefix) + "Await"));
      // By then all 200 handlers have registered the callback that holds up the end of their
      // context, which is what brings about the race this test is for.
      f.probe->AwaitEntered(kStreams);
      auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
      ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "a stream held the stop";
      EXPECT_FALSE(stop.get());
      // Counts the streams per status code, so one comparison shows all deviations: a single
      // CANCELLED would appear as {1: 1, 14: 199}. Here, unlike in EndedByTheStop, only
      // UNAVAILABLE is accepted.
      std::map<int, int> codes;
      for (auto& c : calls) ++codes[c->Finish().error_code()];
      EXPECT_EQ(codes, (std::map<int, int>{{::grpc::StatusCode::UNAVAILABLE, kStreams}}));
    }
  }
}

TEST(RegisteredRoute, StuckStreamEndsAtTheStopAndNeverUsesTheFreedServer) {
  WatchedFixture w(200ms);
  Fixture& f = w.f;
  auto& gone = w.gone;
  // Hold reads its request and then waits in Block, so the entry counted there shows that the
  // stream is open and its handler stuck.
  auto stuck = std::async(std::launch::async, [&] { return f.Stream(std::string(kRegistered) + "Hold", "stuck"); });
  f.probe->AwaitEntered(1);
  auto stop = std::async(std::launch::async, [&] { return f.srv->Stop(); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready) << "a stuck stream held the stop";
  auto st = stuck.get().status;
  EXPECT_TRUE(EndedByTheStop(st)) << st.error_code() << " " << st.error_message();
  // The handler is still at its gate here. The library server must be gone without having waited
  // for it, otherwise the send below would not happen after its release.
  EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << "the library's shutdown waits for a stream handler";
  // The handler goes on after the library server is gone: its send fails, touching nothing freed.
  f.probe->Open("stuck");
  // The handler's own view of its late send: code 14 is UNAVAILABLE. Waiting for this text also
  // ensures that the handler has passed the send before the fixture goes away.
  EXPECT_EQ(f.probe->AwaitHeld(), "rpc error: code = 14 desc = grpc: the stream is closed");
}

}  // namespace
}  // namespace orvex::grpcserver

namespace orvex::grpcserver {
namespace {

// A caller that goes away ends a waiting stream handler's context at once, on both routes: the
// handler does not wait for a transfer to notice it.
TEST(StreamCancellation, EndsTheHandlersContextOnEveryRoute) {
  Fixture f;
  // Follows the probe's counter, which goes on across the two rounds: the first waits for 1, the
  // second for 2.
  int entered = 0;
  for (const char* prefix : {kRegistered, "/other.pkg.Probe/"}) {
    const std::string method = prefix + std::string("Watch");
    SCOPED_TRACE(method);
    {
      // Clears the result of the previous round; otherwise AwaitWatched would return at once with
      // the old "ended".
      std::lock_guard lk(f.probe->mu);
      f.probe->watched.clear();
    }
    ::grpc::ClientContext ctx;
    ::grpc::CompletionQueue cq;
    auto call = f.stub->PrepareCall(&ctx, method, &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    StringValue req;
    req.set_value("watch");
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1);
    // Watch reads one message before it waits, so without this write the handler would stay in
    // Recv and the test would not reach the wait it is about.
    call->Write(in, reinterpret_cast<void*>(2));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    f.probe->AwaitEntered(++entered);
    const auto cancelled = std::chrono::steady_clock::now();
    // Nothing is being sent or read now, so the server has to notice the cancellation by itself
    // and end the handler's context.
    ctx.TryCancel();
    // Generous for a loaded sanitizer build; the fault never ends it before the 20 s wait.
    EXPECT_EQ(f.probe->AwaitWatched(5s), "ended");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled);
    RecordProperty("cancel_to_context_end_ms_" + std::to_string(entered), static_cast<int>(took.count()));
    ::grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(3));
    // Takes events until the one of Finish, as st is not filled before that.
    while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(3)) {
    }
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::CANCELLED);
    // The queue has to be shut down and emptied before it is destroyed, which the loop below does
    // by reading until Next returns false.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

}  // namespace
}  // namespace orvex::grpcserver

namespace orvex::grpcserver {
namespace {

// What a handler returns reaches the caller alike on both routes: a record with code 200 is a
// plain OK with an empty reply; "Remote" is the peer's host and port; a protobuf message error
// is the status's one detail.
TEST(BothRoutes, AnswerOneHandlerAlike) {
  Fixture f;
  for (const std::string& prefix : {std::string(kRegistered), std::string("/dtest.Probe/")}) {
    SCOPED_TRACE(prefix);
    auto ok = f.Call(prefix + "Fail", "200");
    EXPECT_TRUE(ok.status.ok()) << ok.status.error_code() << " " << ok.status.error_message();
    EXPECT_EQ(ok.status.error_message(), "");
    // The handler did not fill its reply and the record carried a text; neither may show up in an
    // OK answer.
    EXPECT_EQ(ok.value, "");

    const std::string remote = f.Call(prefix + "Echo", "remote").value;
    EXPECT_TRUE(std::regex_match(remote, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << remote;

    auto proto = f.Call(prefix + "Fail", "proto");
    EXPECT_EQ(proto.status.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(proto.status.error_message(), "proto failure");
    // google.rpc.Status: 1 code, 2 message, 3 the details as google.protobuf.Any.
    google::protobuf::UnknownFieldSet status;
    // Parsed without the generated class of that message: an unknown field set accepts any valid
    // encoding and keeps the fields by number.
    ASSERT_TRUE(status.ParseFromString(proto.status.error_details()));
    std::vector<std::string> details;
    for (int i = 0; i < status.field_count(); ++i) {
      // Repeated fields appear as separate entries with the same number, so this collects all
      // details and the check below can tell one from several.
      if (status.field(i).number() == 3) details.push_back(status.field(i).length_delimited());
    }
    ASSERT_EQ(details.size(), 1u);
    google::protobuf::Any any;
    ASSERT_TRUE(any.ParseFromString(details[0]));
    // The type is named in full, which lets a caller unpack the detail without knowing beforehand
    // what it holds.
    EXPECT_EQ(any.type_url(), "type.googleapis.com/google.protobuf.StringValue");
    StringValue got;
    ASSERT_TRUE(any.UnpackTo(&got));
    EXPECT_EQ(got.value(), "the detail");
  }
}

// "Remote" of a call over IPv6 is the bracketed host and the port.
TEST(BothRoutes, RemoteOverIPv6) {
  // Set up by hand instead of with the fixture, whose constructor reports a failed Start as a test
  // failure; a machine without IPv6 is to skip this test.
  auto srv = grpcserver::NewServer({server::Address("[::1]:0")});
  ASSERT_FALSE(srv->Init());
  ASSERT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<dtest::Probe>()))));
  if (Error err = srv->Start()) GTEST_SKIP() << "no IPv6 loopback here: " << err.Text();
  ::grpc::GenericStub stub(::grpc::CreateChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials()));
  for (const std::string& prefix : {std::string(kRegistered), std::string("/dtest.Probe/")}) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    StringValue req;
    req.set_value("remote");
    std::string bytes = req.SerializeAsString();
    ::grpc::Slice slice(bytes);
    ::grpc::ByteBuffer in(&slice, 1), out;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, prefix + "Echo", ::grpc::StubOptions(), &in, &out, [&](::grpc::Status st) { done.set_value(st); });
    ASSERT_TRUE(done.get_future().get().ok());
    std::vector<::grpc::Slice> slices;
    ASSERT_TRUE(out.Dump(&slices).ok());
    std::string body;
    for (auto& sl : slices) body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    StringValue rsp;
    rsp.ParseFromString(body);
    // The brackets separate the colons of the address from the one before the port, as in
    // "[::1]:50051".
    EXPECT_TRUE(std::regex_match(rsp.value(), std::regex(R"(\[::1\]:[0-9]+)"))) << rsp.value();
  }
  EXPECT_FALSE(srv->Stop());
}

// The fallback handler chooses the call's status: a StatusError passes through, a record maps
// by its code.
TEST(Fallback, SetsTheCallsStatus) {
  Fixture f({UnknownServiceHandler([&](const Context&, std::shared_ptr<server::Stream> s) {
    // The request is taken as raw bytes and parsed by the handler itself, as the fallback is not
    // told a message type.
    codec::Frame frame;
    if (Error err = s->Recv(codec::AnyRef(frame))) return err;
    StringValue req;
    req.ParseFromString(frame.Data);
    // A StatusError keeps its code here, although the fallback works on a stream; from a stream
    // method of a registered handler the same error would arrive as UNKNOWN.
    if (req.value() == "status") return NewStatusError(::grpc::StatusCode::NOT_FOUND, "nowhere");
    return errors::New("fallback", "nothing here", 404);
  })});
  auto st = f.Call("/other.Svc/Any", "status");
  EXPECT_EQ(st.status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.status.error_message(), "nowhere");
  auto rec = f.Call("/other.Svc/Any", "record");
  EXPECT_EQ(rec.status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  // The message of a record is its JSON text, so it is parsed back before the detail is compared.
  EXPECT_EQ(errors::Parse(rec.status.error_message()).Detail, "nothing here");
}

}  // namespace
}  // namespace orvex::grpcserver
