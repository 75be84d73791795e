// The gRPC client against the module's own server on 127.0.0.1: calls, streams, codecs, headers,
// deadlines, cancellation, error records, retries over a dead address, hostile peers, and many
// threads while addresses come and go.
#include "modules/grpc/client.h"

#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/io_errors.h"
#include "framework/broker/broker.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/selector/roundrobin/roundrobin.h"
#include "framework/tracer/tracer.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/testing/echo_stream.h"
#include "framework/voduz/codec/rawjson/rawjson.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/server.h"

namespace ctest {

using google::protobuf::BytesValue;
using google::protobuf::StringValue;

// The far end of the tests. Methods read the request's value to pick what they show.
class Peer {
 public:
  // "header:NAME" answers the incoming header NAME ("-" when absent); anything else is echoed
  // as "echo:VALUE". Always answers with the response header X-Answer: 42.
  orvex::Error Echo(const orvex::Context& ctx, const StringValue& req, StringValue* rsp) {
    const std::string& v = req.value();
    if (v.starts_with("header:")) {
      auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
      auto [value, has] = md.Get(v.substr(7));
      rsp->set_value(has ? value : "-");
    } else {
      rsp->set_value("echo:" + v);
    }
    orvex::metadata::SetOutgoingContext(ctx, orvex::metadata::Metadata(orvex::metadata::Metadata::Map{{"X-Answer", "42"}}));
    return {};
  }
  // "CODE:DETAIL" fails with the record {peer, DETAIL, CODE}; "status" with a plain NOT_FOUND.
  orvex::Error Fail(const orvex::Context&, const StringValue& req, StringValue*) {
    const std::string& v = req.value();
    if (v == "status") return orvex::grpcserver::NewStatusError(::grpc::StatusCode::NOT_FOUND, "gone");
    const size_t colon = v.find(':');
    return orvex::errors::New("peer", v.substr(colon + 1), std::stoi(v.substr(0, colon)));
  }
  // Waits for its context to end (at most a minute) and notes whether it did.
  orvex::Error Slow(const orvex::Context& ctx, const StringValue&, StringValue* rsp) {
    {
      std::lock_guard lk(mu);
      ++slow_started;
      cv.notify_all();
    }
    const bool ended = ctx.WaitFor(std::chrono::minutes(1));
    std::lock_guard lk(mu);
    if (ended) ++slow_cancelled;
    cv.notify_all();
    rsp->set_value("slept");
    return {};
  }
  // A reply of as many bytes as the request's value says.
  orvex::Error Big(const orvex::Context&, const StringValue& req, StringValue* rsp) {
    rsp->set_value(std::string(std::stoul(req.value()), 'x'));
    return {};
  }
  // Bytes that are no valid text: a caller decoding them as a StringValue must fail.
  orvex::Error Bytes(const orvex::Context&, const StringValue&, BytesValue* rsp) {
    rsp->set_value("\xff\xfe\xfd");
    return {};
  }
  // Reads one request, sends VALUE1, VALUE2, VALUE3; "fail" sends one and fails with a record.
  orvex::Error Watch(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    StringValue req;
    if (orvex::Error err = s->Recv(orvex::codec::AnyRef(req))) return err;
    if (req.value() == "fail") {
      StringValue out;
      out.set_value("one");
      if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(out))) return err;
      return orvex::errors::New("peer", "stream failed", 409);
    }
    for (int i = 1; i <= 3; ++i) {
      StringValue out;
      out.set_value(req.value() + std::to_string(i));
      if (orvex::Error err = s->Send(orvex::codec::AnyConstRef(out))) return err;
    }
    return {};
  }
  // Answers each request with its value and "!" until the caller closes its side.
  orvex::Error Chat(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    return orvex::grpcserver::testing::EchoWithBang(s);
  }

  void AwaitSlow(int started, int cancelled) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return slow_started >= started && slow_cancelled >= cancelled; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int slow_started = 0;
  int slow_cancelled = 0;
};

}  // namespace ctest

template <>
struct orvex::reflect::Describe<ctest::Peer> {
  static constexpr std::string_view kName = "Peer";
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Big", &ctest::Peer::Big), reflect::Entry("Bytes", &ctest::Peer::Bytes),
      reflect::Entry("Chat", &ctest::Peer::Chat), reflect::Entry("Echo", &ctest::Peer::Echo),
      reflect::Entry("Fail", &ctest::Peer::Fail), reflect::Entry("Slow", &ctest::Peer::Slow),
      reflect::Entry("Watch", &ctest::Peer::Watch));
};

namespace orvex::grpcclient {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// One served Peer on 127.0.0.1:0.
struct PeerServer {
  PeerServer() {
    srv = grpcserver::NewServer({server::Address("127.0.0.1:0"), server::Codec("application/json", rawjson::NewCodec())});
    EXPECT_FALSE(srv->Init());
    peer = std::make_shared<ctest::Peer>();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(peer))));
    EXPECT_FALSE(srv->Start());
    address = srv->Options().Address;
  }
  ~PeerServer() { EXPECT_FALSE(srv->Stop()); }

  std::shared_ptr<grpcserver::Server> srv;
  std::shared_ptr<ctest::Peer> peer;
  std::string address;
};

// Binds FD to a free port on 127.0.0.1; its "127.0.0.1:PORT".
std::string BindLoopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// An address on which nothing listens: a port bound and released again.
std::string DeadAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string address = BindLoopback(fd);
  ::close(fd);
  return address;
}

// A raw TCP peer on 127.0.0.1:0: its one thread hands each accepted connection to `serve`, which
// returns whether to keep it open (until the peer is destroyed) or close it at once.
class RawPeer {
 public:
  explicit RawPeer(std::function<bool(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    address = BindLoopback(fd_);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        if (!serve_(c)) {
          ::close(c);
          continue;
        }
        std::lock_guard lk(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::string address;

 private:
  std::function<bool(int)> serve_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// A TCP peer that answers every connection with bytes that are no HTTP/2 and hangs up.
struct GarbageServer : RawPeer {
  GarbageServer()
      : RawPeer([](int c) {
          const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\nthis is no HTTP/2 \xff\xfe\x00\x01";
          (void)!::write(c, junk.data(), junk.size());
          return false;
        }) {}
};

// An HTTP/2 peer that answers each connection's preface with its SETTINGS (so the client's
// channel is ready) and then goes silent: it reads nothing more and sends nothing, as a frozen or
// vanished server does. Connections stay open until the peer is destroyed.
struct SilentServer : RawPeer {
  SilentServer()
      : RawPeer([](int c) {
          const char settings[9] = {0, 0, 0, 0x4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
          (void)!::write(c, settings, sizeof settings);
          return true;
        }) {}
};

// Counts, per address, the picks of a selector and the failures reported to it.
class CountingSelector final : public selector::Selector {
 public:
  explicit CountingSelector(std::shared_ptr<selector::Selector> inner) : inner_(std::move(inner)) {}
  Error Record(const std::string& addr, const Error& err) override {
    if (err) {
      std::lock_guard lk(mu_);
      ++failures[addr];
    }
    return inner_->Record(addr, err);
  }
  Error Reset() override { return inner_->Reset(); }
  Result<selector::Next> Select(const std::vector<std::string>& addrs,
                                const std::vector<selector::SelectOption>& opts) override {
    auto next = inner_->Select(addrs, opts);
    if (!next.ok()) return next;
    return selector::Next([this, n = *next] {
      std::string a = n();
      std::lock_guard lk(mu_);
      ++picks[a];
      return a;
    });
  }
  std::string String() const override { return "counting"; }

  std::mutex mu_;
  std::map<std::string, int> picks;
  std::map<std::string, int> failures;

 private:
  std::shared_ptr<selector::Selector> inner_;
};

StringValue Value(std::string v) {
  StringValue s;
  s.set_value(std::move(v));
  return s;
}

const errors::Error* RecordOf(const Error& err) { return err.As<errors::Error>(); }

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_holder_ = std::make_unique<PeerServer>(); server_ = server_holder_.get(); }
  static void TearDownTestSuite() {
    server_holder_.reset();
    server_ = nullptr;
  }

  // A call of Peer.METHOD with `value` to the test server.
  Error Call(const std::shared_ptr<client::Client>& c, const std::string& method, const std::string& value,
             StringValue* rsp, std::vector<client::CallOption> opts = {}, const Context& ctx = Background(),
             std::vector<client::RequestOption> ropts = {}) {
    opts.insert(opts.begin(), client::WithAddress({server_->address}));
    return c->Call(ctx, c->NewRequest("peer", "Peer." + method, Value(value), ropts), codec::AnyRef(*rsp), opts);
  }

  static inline std::unique_ptr<PeerServer> server_holder_;
  static inline PeerServer* server_ = nullptr;
};

TEST_F(ClientTest, UnaryOverEveryContentType) {
  auto c = NewClient();
  EXPECT_EQ(c->String(), "grpc");
  for (const std::string ct : {"", "application/grpc", "application/grpc+proto", "application/json"}) {
    SCOPED_TRACE(ct);
    StringValue rsp;
    ASSERT_FALSE(Call(c, "Echo", "hi", &rsp, {}, Background(), {client::WithRequestContentType(ct)}));
    EXPECT_EQ(rsp.value(), "echo:hi");
    // The client's own content type counts when the request names none.
    auto json = NewClient({client::ContentType(ct)});
    rsp.Clear();
    ASSERT_FALSE(Call(json, "Echo", "x-content-type", &rsp));
    EXPECT_EQ(rsp.value(), "echo:x-content-type");
  }
  // A content type without a codec fails before anything is sent.
  StringValue rsp;
  Error err = Call(c, "Echo", "hi", &rsp, {client::WithCallContentType("text/plain")});
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Detail, "unknown content-type");
}

// Requests past the few bytes a slice keeps inline go out whole: a unary call, and each message
// of a stream.
TEST_F(ClientTest, LongRequestsArriveWhole) {
  auto c = NewClient();
  for (const size_t n : {24u, 4000u, 200000u}) {
    SCOPED_TRACE(n);
    const std::string v(n, 'q');
    StringValue rsp;
    ASSERT_FALSE(Call(c, "Echo", v, &rsp));
    EXPECT_EQ(rsp.value(), "echo:" + v);
  }
  auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Chat", StringValue()),
                     {client::WithAddress({server_->address})});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  for (const char ch : {'a', 'b'}) {
    const std::string v(5000, ch);
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value(v))));
    StringValue m;
    ASSERT_FALSE((*s)->Recv(codec::AnyRef(m)));
    EXPECT_EQ(m.value(), v + "!");
  }
  EXPECT_FALSE((*s)->Close());
}

// A stream request whose body names the message type goes to "/google.protobuf.Peer/METHOD", the
// server's registered route; one without a body to "/Peer/METHOD", its generic route.
const StringValue kNamed;

TEST_F(ClientTest, ServerClientAndBidiStreams) {
  auto c = NewClient();
  const std::vector<client::CallOption> at = {client::WithAddress({server_->address})};
  {
    auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Watch", nullptr), at);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value("w"))));
    std::vector<std::string> got;
    for (;;) {
      StringValue m;
      Error err = (*s)->Recv(codec::AnyRef(m));
      if (err == io::ErrEndOfInput()) break;
      ASSERT_FALSE(err) << err.Text();
      got.push_back(m.value());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"w1", "w2", "w3"}));
    EXPECT_FALSE((*s)->Close());
  }
  // A handler's error ends the stream: Recv returns its record, and so do Error and Close.
  {
    auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Watch", nullptr), at);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value("fail"))));
    StringValue m;
    ASSERT_FALSE((*s)->Recv(codec::AnyRef(m)));
    EXPECT_EQ(m.value(), "one");
    const errors::Error want{"peer", "stream failed", "Conflict", 409};
    Error err = (*s)->Recv(codec::AnyRef(m));
    ASSERT_NE(RecordOf(err), nullptr) << err.Text();
    EXPECT_EQ(*RecordOf(err), want);
    EXPECT_EQ(*RecordOf((*s)->Error()), want);
    EXPECT_EQ(*RecordOf((*s)->Close()), want);
  }
  {
    auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Chat", kNamed), at);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    for (const std::string v : {"a", "b"}) {
      ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value(v))));
      StringValue m;
      ASSERT_FALSE((*s)->Recv(codec::AnyRef(m)));
      EXPECT_EQ(m.value(), v + "!");
    }
    ASSERT_FALSE((*s)->CloseSend());
    StringValue m;
    EXPECT_EQ((*s)->Recv(codec::AnyRef(m)), io::ErrEndOfInput());
    EXPECT_FALSE((*s)->Error());
    EXPECT_FALSE((*s)->Close());
  }
  // Closing a stream the server still serves cancels it, and a stream dropped unclosed too.
  {
    auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Chat", kNamed), at);
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value("z"))));
    EXPECT_FALSE((*s)->Close());
    EXPECT_EQ((*s)->Send(codec::AnyConstRef(Value("late"))), io::ErrEndOfInput());
  }
  ASSERT_TRUE(c->Stream(Background(), c->NewRequest("peer", "Peer.Chat", kNamed), at).ok());
}

TEST_F(ClientTest, ErrorRecordsComeBackAsTheHandlerMadeThem) {
  auto c = NewClient();
  struct Case {
    std::string value;
    errors::Error want;
  };
  const std::vector<Case> cases = {
      {"404:not here", {"peer", "not here", "Not Found", 404}},
      {"503:later", {"peer", "later", "Service Unavailable", 503}},
      // Escaped on the wire (HTML-safe JSON, an apostrophe, a colon, a comma): exact here.
      {"400:a<b & can't: x, y", {"peer", "a<b & can't: x, y", "Bad Request", 400}},
      {"499:odd", {"peer", "odd", "", 499}},
      // Plain statuses become records with their code and the service as id.
      {"status", {"peer", "gone", "Not Found", 404}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    StringValue rsp;
    Error err = Call(c, "Fail", tc.value, &rsp);
    const errors::Error* rec = RecordOf(errors::FromError(err));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*rec, tc.want);
    EXPECT_EQ(errors::FromError(err), err);  // the very record, not a re-parse of its text
  }
  StringValue rsp;
  Error err = c->Call(Background(), c->NewRequest("peer", "Peer.Missing", Value("x")), codec::AnyRef(rsp),
                      {client::WithAddress({server_->address})});
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Code, 501);
}

TEST_F(ClientTest, MetadataAndRequestIdArrive) {
  auto c = NewClient();
  auto md = metadata::New();
  md.Set("X-Custom", "v1", "X-Tab", "bad\tvalue", "Bad Key", "dropped", "Grpc-Status", "0");
  Context ctx = metadata::NewOutgoingContext(Background(), md);
  ctx = WithValue<requestid::RequestIdKey>(ctx, std::string("rid-7"));
  struct Case {
    std::string header;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{{"X-Custom", "v1"},
                                          {"X-Request-Id", "rid-7"},
                                          {"X-Tab", "-"},
                                          {"X-Extra", "from-options"}}) {
    SCOPED_TRACE(tc.header);
    StringValue rsp;
    auto response = std::make_shared<metadata::Metadata>();
    auto opt = [response](client::CallOptions& o) {
      o.RequestMetadata = metadata::Metadata(metadata::Metadata::Map{{"X-Extra", "from-options"}});
      o.ResponseMetadata = response;
    };
    ASSERT_FALSE(Call(c, "Echo", "header:" + tc.header, &rsp, {opt}, ctx));
    EXPECT_EQ(rsp.value(), tc.want);
    EXPECT_EQ(response->Get("X-Answer").first, "42");
  }
  // The incoming request id of a served request is passed on when the context has no other.
  StringValue rsp;
  Context served = requestid::SetIncomingRequestId(metadata::NewIncomingContext(Background(), metadata::New()), "in-1");
  ASSERT_FALSE(Call(c, "Echo", "header:X-Request-Id", &rsp, {}, served));
  EXPECT_EQ(rsp.value(), "in-1");
}

// A tracer whose client spans write their context into the outgoing metadata, as a
// propagating tracer does; everything else is the do-nothing tracer's.
class HeaderWritingTracer final : public tracer::Tracer {
 public:
  Error Flush(const Context& ctx) override { return inner_->Flush(ctx); }
  Error Init(const std::vector<tracer::Option>& opts) override { return inner_->Init(opts); }
  std::string Name() const override { return inner_->Name(); }
  tracer::Options Options() const override { return inner_->Options(); }
  std::string String() const override { return "header-writing"; }
  std::pair<Context, std::shared_ptr<tracer::Span>> Start(const Context& ctx, std::string_view name,
                                                         const std::vector<tracer::SpanOption>& opts) override {
    auto [started, span] = inner_->Start(ctx, name, opts);
    auto [md, found] = metadata::FromOutgoingContext(started);
    metadata::Metadata copy = found ? metadata::Copy(md) : metadata::New();
    copy.Set("Uber-Trace-Id", "5e1f0c2a9b3d4e6f:1a2b3c4d5e6f7081:0:1");
    return {metadata::NewOutgoingContext(started, copy), span};
  }

 private:
  std::shared_ptr<tracer::Tracer> inner_ = tracer::NewTracer();
};

TEST_F(ClientTest, TheClientSpansContextGoesOutWithTheCall) {
  auto c = NewClient({client::Tracer(std::make_shared<HeaderWritingTracer>())});
  auto md = metadata::New();
  md.Set("X-Custom", "v1");
  const Context ctx = metadata::NewOutgoingContext(Background(), md);
  for (const char* header : {"Uber-Trace-Id", "X-Custom"}) {
    SCOPED_TRACE(header);
    StringValue rsp;
    ASSERT_FALSE(Call(c, "Echo", std::string("header:") + header, &rsp, {}, ctx));
    EXPECT_EQ(rsp.value(), std::string(header) == "X-Custom" ? "v1" : "5e1f0c2a9b3d4e6f:1a2b3c4d5e6f7081:0:1");
  }
}

TEST_F(ClientTest, DeadlineAndCancellationEndTheCallOnBothSides) {
  auto c = NewClient();
  auto& peer = *server_->peer;
  const int before = [&] {
    std::lock_guard lk(peer.mu);
    return peer.slow_cancelled;
  }();
  StringValue rsp;
  // Long enough for the handler to start on a loaded machine (a sanitizer build among parallel
  // tests): a call whose deadline passes before then never reaches it, and the wait below
  // would never end.
  Error err = Call(c, "Slow", "", &rsp, {client::WithRequestTimeout(1s)});
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(*RecordOf(err), (errors::Error{"di.reror.uziror", "context deadline exceeded", "Request Timeout", 408}));
  peer.AwaitSlow(0, before + 1);

  // Ended before the call: no attempt.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  err = Call(c, "Slow", "", &rsp, {}, ctx);
  EXPECT_EQ(*RecordOf(err), (errors::Error{"di.reror.uziror", "context canceled", "Request Timeout", 408}));

  // Cancelled while the handler runs.
  auto [ctx2, cancel2] = WithCancel(Background());
  int started = 0;
  {
    std::lock_guard lk(peer.mu);
    started = peer.slow_started;
  }
  std::thread later([&, cancel2 = cancel2] {
    peer.AwaitSlow(started + 1, 0);
    cancel2();
  });
  // The server's handler sees the caller's cancellation and ends.
  err = Call(c, "Slow", "", &rsp, {client::WithRequestTimeout(1s)}, ctx2);
  later.join();
  EXPECT_EQ(*RecordOf(err), (errors::Error{"di.reror.uziror", "context canceled", "Request Timeout", 408}));
  peer.AwaitSlow(started + 1, before + 2);
}

TEST_F(ClientTest, RetriesPassADeadAddressAndAvoidIt) {
  const std::string dead = DeadAddress();
  auto counting = std::make_shared<CountingSelector>(selector::roundrobin::NewSelector(std::chrono::hours(1)));
  auto c = NewClient({client::Selector(counting), client::Retries(2), client::Retry(RetryOnUnavailable)});
  for (int i = 0; i < 10; ++i) {
    StringValue rsp;
    Error err = c->Call(Background(), c->NewRequest("peer", "Peer.Echo", Value("r")), codec::AnyRef(rsp),
                        {client::WithAddress({dead, server_->address})});
    ASSERT_FALSE(err) << i << ": " << err.Text();
    EXPECT_EQ(rsp.value(), "echo:r");
  }
  EXPECT_EQ(counting->failures[dead], 1);
  EXPECT_EQ(counting->picks[dead], 1);
  EXPECT_EQ(counting->picks[server_->address], 10);

  // The default (random) selector keeps no marks, but the policy still carries every call (with
  // no pauses, so that a run of unlucky picks is not cut by the back-off's growing pauses).
  auto no_pause = [](const Context&, const std::shared_ptr<client::Request>&, int) -> Result<std::chrono::nanoseconds> {
    return std::chrono::nanoseconds::zero();
  };
  auto random = NewClient({client::Retries(40), client::Retry(RetryOnUnavailable), client::Backoff(no_pause)});
  for (int i = 0; i < 10; ++i) {
    StringValue rsp;
    Error err = random->Call(Background(), random->NewRequest("peer", "Peer.Echo", Value("r")), codec::AnyRef(rsp),
                             {client::WithAddress({dead, server_->address})});
    ASSERT_FALSE(err) << i << ": " << err.Text();
  }

  // Without the policy the failure is the caller's: a 503 record.
  auto once = NewClient();
  StringValue rsp;
  Error err = once->Call(Background(), once->NewRequest("peer", "Peer.Echo", Value("r")), codec::AnyRef(rsp),
                         {client::WithAddress({dead})});
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Code, 503);
  EXPECT_TRUE(RetryOnUnavailable(Background(), nullptr, 0, err).value());
  EXPECT_FALSE(RetryOnUnavailable(Background(), nullptr, 0, errors::New("peer", "x", 500)).value());
}

// Without addresses the router finds them: the default DNS router resolves "localhost:PORT" to
// each of its addresses (IPv6 ones written "::1:PORT"); the server listens on 127.0.0.1 only.
TEST_F(ClientTest, RoutesFromTheDefaultRouter) {
  const std::string port = server_->address.substr(server_->address.rfind(':') + 1);
  auto c = NewClient({client::Selector(selector::roundrobin::NewSelector()), client::Retries(1),
                      client::Retry(RetryOnUnavailable)});
  for (int i = 0; i < 4; ++i) {
    StringValue rsp;
    Error err = c->Call(Background(), c->NewRequest("localhost:" + port, "Peer.Echo", Value("dns")), codec::AnyRef(rsp));
    ASSERT_FALSE(err) << i << ": " << err.Text();
    EXPECT_EQ(rsp.value(), "echo:dns");
  }
  // A name the router cannot resolve is the lookup's failure.
  StringValue rsp;
  Error err = c->Call(Background(), c->NewRequest("no-such-host.invalid:1", "Peer.Echo", Value("x")), codec::AnyRef(rsp));
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Code, 500);
  EXPECT_EQ(RecordOf(err)->Detail.find('{'), std::string::npos) << RecordOf(err)->Detail;  // one record
}

// No route at all is the service being unavailable: one 503 record that says so, which the
// retry policy retries (a server may register meanwhile).
TEST_F(ClientTest, NoRouteIsUnavailable) {
  struct Case {
    const char* name;
    client::Option opt;
    const char* detail;
  } cases[] = {
      {"a router that finds none", client::Router(router::NewRegistryRouter()), "service greeter: route not found"},
      {"no router", [](client::Options& o) { o.Router = nullptr; }, "service greeter: route not found"},
      {"an empty list",
       client::Lookup([](const Context&, const std::shared_ptr<client::Request>&,
                         const client::CallOptions&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; }),
       "service greeter: none available"},
  };
  for (const auto& tc : cases) {
    auto c = NewClient({tc.opt});
    StringValue rsp;
    Error err = c->Call(Background(), c->NewRequest("greeter", "Peer.Echo", Value("x")), codec::AnyRef(rsp));
    ASSERT_NE(RecordOf(err), nullptr) << tc.name;
    EXPECT_EQ(RecordOf(err)->Code, 503) << tc.name;
    EXPECT_EQ(RecordOf(err)->Detail, tc.detail) << tc.name;
    EXPECT_EQ(RecordOf(err)->Status, "Service Unavailable") << tc.name;
    EXPECT_TRUE(RetryOnUnavailable(Background(), nullptr, 0, err).value()) << tc.name;
  }
}

TEST_F(ClientTest, BadPeersAndRepliesGiveClearErrors) {
  GarbageServer garbage;
  struct Case {
    std::string name;
    std::string address;
    std::string method;
    std::string value;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"unresolvable", "no-such-host.invalid:1", "Echo", "x", 503},
      {"garbage", garbage.address, "Echo", "x", 503},
      {"too large", server_->address, "Big", "4096", 429},
      {"undecodable", server_->address, "Bytes", "x", 500},
  };
  auto c = NewClient({MaxMsgSize(1024)});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringValue rsp;
    Error err = c->Call(Background(), c->NewRequest("peer", "Peer." + tc.method, Value(tc.value)), codec::AnyRef(rsp),
                        {client::WithAddress({tc.address}), client::WithRequestTimeout(20s)});
    ASSERT_NE(RecordOf(err), nullptr) << err.Text();
    EXPECT_EQ(RecordOf(err)->Code, tc.code) << err.Text();
    EXPECT_FALSE(RecordOf(err)->Detail.empty());
  }
  // A stream to a peer that is not there fails to open.
  auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Watch", nullptr),
                     {client::WithAddress({garbage.address}), client::WithStreamTimeout(20s)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(RecordOf(s.error())->Code, 503);
  // A request over the limit is refused before it is sent.
  StringValue rsp;
  Error err = Call(c, "Echo", std::string(2048, 'y'), &rsp);
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Code, 413);
}

// A stream whose server goes silent ends: at the stream's default deadline, or, for a stream
// asked to have none, once keepalive finds the peer gone. Recv runs on a thread so that a
// stream that never ends fails the test instead of hanging it.
TEST(ClientStalledStreams, EndAtTheDefaultDeadlineOrByKeepalive) {
  SilentServer silent;
  struct Case {
    std::string name;
    std::chrono::nanoseconds default_stream_timeout;
    std::vector<client::Option> opts;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"default deadline", 1s, {KeepAlive(0s, 0s)}, 408},
      {"no deadline, keepalive", 1s, {client::StreamTimeout(0s), KeepAlive(300ms, 300ms)}, 503},
  };
  const auto saved = DefaultStreamTimeout;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DefaultStreamTimeout = tc.default_stream_timeout;
    auto c = grpcclient::NewClient(tc.opts);
    DefaultStreamTimeout = saved;
    auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Watch", nullptr),
                       {client::WithAddress({silent.address})});
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value("w"))));
    auto ended = std::make_shared<std::promise<Error>>();
    std::future<Error> got = ended->get_future();
    std::thread([st = *s, ended] {
      StringValue m;
      ended->set_value(st->Recv(codec::AnyRef(m)));
    }).detach();
    if (got.wait_for(20s) != std::future_status::ready) {
      (void)(*s)->Close();  // ends the Recv, so the thread finishes before the client goes
      got.wait();
      ADD_FAILURE() << "the stream did not end within 20 s";
      continue;
    }
    Error err = got.get();
    ASSERT_NE(RecordOf(err), nullptr) << err.Text();
    EXPECT_EQ(RecordOf(err)->Code, tc.code) << err.Text();
    (void)(*s)->Close();
  }
}

// Keepalive PINGs on a stream that goes quiet for a while do not make a server on the library's
// default ping policy (at most one PING per 5 minutes without data) send GOAWAY: the stream goes
// on when data flows again.
TEST_F(ClientTest, KeepaliveOnAQuietStreamIsNoPingFlood) {
  auto c = grpcclient::NewClient({KeepAlive(100ms, 5s)});
  auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Chat", kNamed),
                     {client::WithAddress({server_->address}), client::WithStreamTimeout(30s)});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  for (const std::string v : {"a", "b", "c"}) {
    ASSERT_FALSE((*s)->Send(codec::AnyConstRef(Value(v))));
    StringValue m;
    Error err = (*s)->Recv(codec::AnyRef(m));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(m.value(), v + "!");
    std::this_thread::sleep_for(1s);  // quiet: 10 keepalive periods
  }
  EXPECT_FALSE((*s)->Close());
}

// Takes what is published, as a broker would.
class RecordingBroker final : public broker::Broker {
 public:
  std::string Address() const override { return ""; }
  Error BatchPublish(const Context&, const std::vector<broker::Message*>& msgs,
                     const std::vector<broker::PublishOption>&) override {
    for (auto* m : msgs) published.emplace_back("", *m);
    return {};
  }
  Error Connect(const Context&) override { return {}; }
  Error Disconnect(const Context&) override { return {}; }
  Error Init(const std::vector<broker::Option>&) override { return {}; }
  std::string Name() const override { return "rec"; }
  broker::Options Options() const override { return {}; }
  Error Publish(const Context&, const std::string& topic, broker::Message* msg,
                const std::vector<broker::PublishOption>&) override {
    published.emplace_back(topic, *msg);
    return {};
  }
  std::string String() const override { return "recording"; }
  Result<std::shared_ptr<broker::Subscriber>> Subscribe(const Context&, const std::string&, broker::Handler,
                                                        const std::vector<broker::SubscribeOption>&) override {
    return Error::New("not supported");
  }
  std::vector<std::pair<std::string, broker::Message>> published;
};

TEST_F(ClientTest, PublishingEncodesAndHandsToTheBroker) {
  auto rec = std::make_shared<RecordingBroker>();
  int hooked = 0;
  client::HookPublish hook = [&hooked](client::FuncPublish next) -> client::FuncPublish {
    return [&hooked, next](const Context& ctx, const std::shared_ptr<client::Message>& msg,
                           const std::vector<client::PublishOption>& opts) {
      ++hooked;
      return next(ctx, msg, opts);
    };
  };
  auto c = NewClient({client::Broker(rec), client::Codec("application/json", rawjson::NewCodec()),
                      client::ContentType("application/json"), client::Hooks({hook})});
  ASSERT_FALSE(c->Init());
  auto msg = c->NewMessage("orders", Value("paid"));
  ASSERT_FALSE(c->Publish(Background(), msg, {client::PublishExchange("billing")}));
  ASSERT_EQ(rec->published.size(), 1u);
  const auto& [topic, m] = rec->published[0];
  EXPECT_EQ(topic, "billing");
  EXPECT_EQ(m.Header.Get("Content-Type").first, "application/json");
  EXPECT_EQ(m.Header.Get("Voduz-Topic").first, "billing");
  EXPECT_EQ(m.Body.bytes(), rawjson::NewCodec()->Marshal(codec::AnyConstRef(Value("paid"))).value());
  EXPECT_EQ(hooked, 1);
  // No codec for the content type: nothing reaches the broker.
  Error err = c->Publish(Background(), c->NewMessage("orders", Value("x"), {client::MessageContentType("text/odd")}));
  ASSERT_NE(RecordOf(err), nullptr);
  EXPECT_EQ(RecordOf(err)->Detail, "unknown content-type");
  EXPECT_EQ(rec->published.size(), 1u);
}

TEST_F(ClientTest, HooksFromInitWrapEveryCall) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  client::HookCall hook = [calls](client::FuncCall next) -> client::FuncCall {
    return [calls, next](const Context& ctx, const std::shared_ptr<client::Request>& req, codec::AnyRef rsp,
                         const std::vector<client::CallOption>& opts) {
      ++*calls;
      return next(ctx, req, rsp, opts);
    };
  };
  auto c = NewClient({client::Hooks({hook})});
  StringValue rsp;
  ASSERT_FALSE(Call(c, "Echo", "a", &rsp));
  EXPECT_EQ(*calls, 0);  // hooks are applied by Init only
  ASSERT_FALSE(c->Init());
  ASSERT_FALSE(c->Init());  // a second Init does not wrap twice
  ASSERT_FALSE(Call(c, "Echo", "a", &rsp));
  EXPECT_EQ(*calls, 1);
}

// Many threads call through one client while servers start and stop, so that addresses appear,
// go away and leave the channel pool (which holds two).
TEST_F(ClientTest, ManyThreadsWhileAddressesComeAndGo) {
  std::mutex mu;
  std::vector<std::string> addrs = {server_->address, DeadAddress()};
  auto lookup = [&](const Context&, const std::shared_ptr<client::Request>&,
                    const client::CallOptions&) -> Result<std::vector<std::string>> {
    std::lock_guard lk(mu);
    return addrs;
  };
  auto c = NewClient({client::Lookup(lookup), client::Selector(selector::roundrobin::NewSelector(50ms)),
                      client::Retries(3), client::Retry(RetryOnUnavailable),
                      [](client::Options& o) { o.PoolSize = 2; }});
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::thread churn([&] {
    for (int i = 0; i < 4; ++i) {
      auto extra = std::make_unique<PeerServer>();
      {
        std::lock_guard lk(mu);
        addrs.push_back(extra->address);
      }
      // A port may come back: a channel that failed to it before must dial again.
      StringValue rsp;
      Error err = c->Call(Background(), c->NewRequest("peer", "Peer.Echo", Value("c")), codec::AnyRef(rsp),
                          {client::WithAddress({extra->address}), client::WithRequestTimeout(60s)});
      EXPECT_FALSE(err) << err.Text();
      extra.reset();  // stopped while the address is still listed
      std::lock_guard lk(mu);
      addrs.erase(addrs.begin() + 2);
      if (i % 2 == 0) addrs[1] = DeadAddress();
    }
    stop = true;
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !stop || i < 20; ++i) {
        if (t % 4 == 0) {
          auto s = c->Stream(Background(), c->NewRequest("peer", "Peer.Watch", kNamed));
          if (!s.ok()) continue;
          if (!(*s)->Send(codec::AnyConstRef(Value("s")))) {
            StringValue m;
            while (!(*s)->Recv(codec::AnyRef(m))) {
            }
          }
          // The stream's server may have been stopped by the churn meanwhile: then Close reports
          // that, and the test is about calls racing the address changes, not its outcome.
          (void)(*s)->Close();
          continue;
        }
        StringValue rsp;
        Error err = c->Call(Background(), c->NewRequest("peer", "Peer.Echo", Value("m")), codec::AnyRef(rsp));
        if (!err) {
          ++ok;
          EXPECT_EQ(rsp.value(), "echo:m");
        } else {
          ASSERT_NE(RecordOf(err), nullptr) << err.Text();
        }
      }
    });
  }
  churn.join();
  for (auto& t : callers) t.join();
  EXPECT_GT(ok.load(), 0);
}

}  // namespace
}  // namespace orvex::grpcclient
