// What a caller may take from dispatch, over real calls on 127.0.0.1: calls cancelled as they
// arrive (their end notice racing their arrival on the route's threads), handlers that find no
// executor thread, and metadata against the library's header-list limit.
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/executor.h"
#include "framework/metadata/metadata.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/server.h"

namespace ltest {

using google::protobuf::StringValue;

class Limits {
 public:
  // Echoes the value, or the incoming "X-Big" header when asked for "header".
  orvex::Error Echo(const orvex::Context& ctx, const StringValue& req, StringValue* rsp) {
    if (req.value() == "header") {
      auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
      rsp->set_value(md.Get("X-Big").first);
    } else {
      rsp->set_value(req.value());
    }
    return {};
  }
  // Holds its executor thread until its caller sends the request or goes away.
  orvex::Error Hold(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    {
      std::lock_guard lk(mu);
      ++holding;
      cv.notify_all();
    }
    StringValue req;
    orvex::Error err = s->Recv(orvex::codec::AnyRef(req));
    {
      std::lock_guard lk(mu);
      --holding;
      cv.notify_all();
    }
    if (err) return err;
    return s->Send(orvex::codec::AnyConstRef(req));
  }
  void AwaitHolding(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return holding == n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
};

}  // namespace ltest

template <>
struct orvex::reflect::Describe<ltest::Limits> {
  static constexpr std::string_view kName = "Limits";
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Echo", &ltest::Limits::Echo), reflect::Entry("Hold", &ltest::Limits::Hold));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// The registered endpoints (the protobuf package of the request type) and the generic route.
constexpr const char* kEchoRegistered = "/google.protobuf.Limits/Echo";
constexpr const char* kHoldRegistered = "/google.protobuf.Limits/Hold";
constexpr const char* kEchoGeneric = "/ltest.Limits/Echo";
constexpr const char* kHoldGeneric = "/ltest.Limits/Hold";
constexpr const char* kUnknown = "/ltest.Limits/Nope";

::grpc::ByteBuffer Message(const std::string& value) {
  StringValue req;
  req.set_value(value);
  const std::string bytes = req.SerializeAsString();
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string Value(const ::grpc::ByteBuffer& buf) {
  std::vector<::grpc::Slice> slices;
  std::string body;
  if (buf.Dump(&slices).ok()) {
    for (auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  StringValue rsp;
  rsp.ParseFromString(body);
  return rsp.value();
}

struct Fixture {
  explicit Fixture(std::vector<server::Option> extra = {}) {
    extra.insert(extra.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(extra);
    EXPECT_FALSE(srv->Init());
    limits = std::make_shared<ltest::Limits>();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(limits))));
    EXPECT_FALSE(srv->Start());
  }
  ~Fixture() { EXPECT_FALSE(srv->Stop()); }

  // A channel of its own (its own connection), with `max_metadata` when not 0.
  std::shared_ptr<::grpc::Channel> NewChannel(int max_metadata = 0) const {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (max_metadata > 0) args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, max_metadata);
    return ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args);
  }

  struct Reply {
    ::grpc::Status status;
    std::string value;
  };
  static Reply Call(::grpc::GenericStub& stub, const std::string& method, const std::string& value,
                    const std::vector<std::pair<std::string, std::string>>& md = {}) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    ::grpc::ByteBuffer in = Message(value), out;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &in, &out, [&](::grpc::Status st) { done.set_value(st); });
    Reply r;
    r.status = done.get_future().get();
    r.value = Value(out);
    return r;
  }

  std::shared_ptr<Server> srv;
  std::shared_ptr<ltest::Limits> limits;
};

// A raw HTTP/2 client connection that sends prepared frames and reads what comes back.
class RawPeer {
 public:
  explicit RawPeer(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const int one = 1;
    if (connected_) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f;
    const auto n = static_cast<uint32_t>(payload.size());
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
  }
  // A request's header block for `path`, the same bytes every time (literals, nothing indexed).
  static std::string Block(const std::string& path, const std::string& authority) {
    auto literal = [](uint8_t name_index, const std::string& v) {
      return std::string(1, static_cast<char>(name_index)) + static_cast<char>(v.size()) + v;
    };
    return std::string("\x83\x86") + literal(4, path) + literal(1, authority) + "\x0f\x10" +
           static_cast<char>(16) + "application/grpc" + std::string("\x00\x02te\x08trailers", 13);
  }

  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads (acknowledging the server's SETTINGS) until the PING sent last comes back, or the
  // connection ends; whether it came back.
  bool AwaitPingAck() {
    std::string in;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      while (in.size() >= 9) {
        const size_t len = (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) |
                           static_cast<uint8_t>(in[2]);
        if (in.size() < 9 + len) break;
        const auto type = static_cast<uint8_t>(in[3]);
        const auto flags = static_cast<uint8_t>(in[4]);
        if (type == 4 && !(flags & 1) && !Send(Frame(4, 1, 0, ""))) return false;
        if (type == 6 && (flags & 1)) return true;
        in.erase(0, 9 + len);
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Streams opened and reset in the same write (rapid reset): the library may hand a call's
// arrival and its end notice to two route threads together, in either order. Every call must be
// freed exactly once (the sanitizers watch), and the server must serve afterwards.
TEST(DispatchLimits, StreamsResetAsTheyArriveAreFreedOnce) {
  Fixture f;
  constexpr int kConnections = 6;
#if defined(__SANITIZE_THREAD__)
  // The checker's cost grows with the threads alive, and each burst leaves a pool of idle
  // executor threads behind (the streams' handlers): one smaller burst.
  constexpr int kStreams = 300;  // per connection
  constexpr int kRounds = 1;
#else
  constexpr int kStreams = 1000;
  constexpr int kRounds = 3;
#endif
  const std::string address = f.srv->Options().Address;
  const std::vector<std::string> methods = {kEchoRegistered, kHoldRegistered, kEchoGeneric, kHoldGeneric, kUnknown};
  auto channel = f.NewChannel();
  ::grpc::GenericStub stub(channel);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> peers;
    std::atomic<int> answered{0};
    for (int c = 0; c < kConnections; ++c) {
      peers.emplace_back([&, c] {
        RawPeer peer(address);
        if (!peer.connected()) return;
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + RawPeer::Frame(4, 0, 0, "");
        const std::string cancel("\x00\x00\x00\x08", 4);
        for (int i = 0; i < kStreams; ++i) {
          const auto id = static_cast<uint32_t>(2 * i + 1);
          out += RawPeer::Frame(1, 4, id, RawPeer::Block(methods[(i + c) % methods.size()], address));
          out += RawPeer::Frame(3, 0, id, cancel);
        }
        out += RawPeer::Frame(6, 0, 0, std::string(8, 'p'));
        if (peer.Send(out) && peer.AwaitPingAck()) ++answered;
      });
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(answered.load(), kConnections);
    for (const char* m : {kEchoRegistered, kEchoGeneric}) {
      auto r = Fixture::Call(stub, m, "after");
      ASSERT_TRUE(r.status.ok()) << m << ": " << r.status.error_message();
      EXPECT_EQ(r.value, "after");
    }
  }
  // Every held stream was let go (its caller went away).
  f.limits->AwaitHolding(0);
}

// A stream on either route whose handler finds every executor thread busy (the bound reached)
// is refused with RESOURCE_EXHAUSTED; the server goes on, and serves again once a thread is
// free.
TEST(DispatchLimits, HandlersWithoutAThreadAreRefused) {
  Executor& ex = DefaultExecutor();
  const size_t saved = ex.max_threads();
  // Threads left idle by earlier tests take held streams first; the bound counts them.
  ex.SetMaxThreads(ex.threads() + 2);
  const int bound = static_cast<int>(ex.max_threads());
  {
    Fixture f;
    auto channel = f.NewChannel();
    ::grpc::GenericStub stub(channel);
    ::grpc::CompletionQueue cq;
    struct Held {
      ::grpc::ClientContext ctx;
      std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call;
      ::grpc::Status status;
    };
    std::vector<std::unique_ptr<Held>> held;
    void* tag = nullptr;
    bool ok = false;
    for (int i = 0; i < bound; ++i) {
      auto h = std::make_unique<Held>();
      h->call = stub.PrepareCall(&h->ctx, i % 2 ? kHoldGeneric : kHoldRegistered, &cq);
      h->call->StartCall(h.get());
      ASSERT_TRUE(cq.Next(&tag, &ok));
      held.push_back(std::move(h));
    }
    f.limits->AwaitHolding(bound);
    for (const char* m : {kHoldRegistered, kHoldGeneric}) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      auto call = stub.PrepareCall(&ctx, m, &cq);
      call->StartCall(&ctx);
      ASSERT_TRUE(cq.Next(&tag, &ok));
      ::grpc::Status st;
      call->Finish(&st, &st);
      ASSERT_TRUE(cq.Next(&tag, &ok));
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << m << ": " << st.error_message();
      EXPECT_EQ(st.error_message(), "grpc: no thread is free to run the handler");
    }
    EXPECT_GE(ex.refused(), 2u);
    // Quick unary handlers still run (on the route's threads).
    auto r = Fixture::Call(stub, kEchoRegistered, "still");
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    for (auto& h : held) h->ctx.TryCancel();
    for (auto& h : held) h->call->Finish(&h->status, &h->status);
    for (size_t n = 0; n < held.size(); ++n) ASSERT_TRUE(cq.Next(&tag, &ok));
    f.limits->AwaitHolding(0);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  ex.SetMaxThreads(saved);
}

// Dispatch holds calls to the metadata limit the builder's arguments give the library: a caller
// allowed 64 KiB by both sides is served, its values of one key joined, where the library's
// default (8 KiB) would refuse it.
TEST(DispatchLimits, MetadataLimitFollowsTheBuildersArgument) {
  static constexpr int kLimit = 64 * 1024;
  Fixture f({GrpcOptions({[](::grpc::ServerBuilder& b) { b.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kLimit); }})});
  auto channel = f.NewChannel(kLimit);
  ::grpc::GenericStub stub(channel);
  const std::string a(10000, 'a'), b(10000, 'b'), c(10000, 'c');
  for (const char* m : {kEchoRegistered, kEchoGeneric}) {
    auto r = Fixture::Call(stub, m, "header", {{"x-big", a}, {"x-big", b}, {"x-big", c}});
    ASSERT_TRUE(r.status.ok()) << m << ": " << r.status.error_message();
    EXPECT_EQ(r.value, a + ", " + b + ", " + c) << m;
  }
}

}  // namespace
}  // namespace orvex::grpcserver
