/*
 * Exercises the in-memory transport through its public interface: options, address handling, dial
 * failures, message exchange, time limits and shutdown. Dial, Send and Recv block until another
 * thread does its part, so Serving runs Accept in the background and std::async carries calls that
 * must wait. AcceptedOnce passes the accepting socket back to the test thread. The Connected
 * fixture joins these into one ready client and server pair and later takes it down, connection
 * first and listener second.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/network/transport/transport.h"
#include "framework/util/net/net.h"

namespace orvex::transport {
namespace {

using std::chrono::milliseconds;

// Runs a listener's Accept loop on its own thread; Close() ends it and joins.
class Serving {
 public:
  Serving(std::shared_ptr<Listener> l, std::function<void(std::shared_ptr<Socket>)> fn)
      : l_(std::move(l)), thread_([this, fn = std::move(fn)] { result_ = l_->Accept(fn); }) {}
  // A destructor has no one to report to: tests that check the loop's result call Close().
  ~Serving() { (void)Close(); }
  // The listener's close error, else the Accept loop's result.
  Error Close() {
    // Must come before the join: Accept returns only when the listener's close signal fires, so
    // joining first would wait forever.
    const Error closed = l_->Close();
    // An explicit Close is followed by another from the destructor; by then the thread is no
    // longer joinable and the join is skipped. Reading result_ afterwards needs no lock because
    // the join orders it after the thread's write.
    if (thread_.joinable()) thread_.join();
    return closed ? closed : result_;
  }

 private:
  std::shared_ptr<Listener> l_;
  // A placeholder failure, so a success seen after Close proves that Accept really returned one.
  Error result_ = Error::New("accept did not return");
  // Declared last because members are initialised in declaration order: l_ and result_ must exist
  // before the thread starts using them.
  std::thread thread_;
};

// Hands every accepted socket to the test through a future.
struct AcceptedOnce {
  std::promise<std::shared_ptr<Socket>> promise;
  std::future<std::shared_ptr<Socket>> future = promise.get_future();
  std::once_flag once;
  std::function<void(std::shared_ptr<Socket>)> Handler() {
    return [this](std::shared_ptr<Socket> s) {
      // A second set_value on the same promise would throw, so sockets after the first are
      // ignored.
      std::call_once(once, [&] { promise.set_value(std::move(s)); });
    };
  }
};

Message Msg(std::string key, std::string value, std::string body) {
  Message m;
  m.Header = metadata::New();
  m.Header.Set(key, value);
  m.Body = std::move(body);
  return m;
}

TEST(MemoryTransport, OptionsAndIdentity) {
  auto t = NewTransport({Name("mem"), Timeout(milliseconds(7))});
  EXPECT_EQ(t->String(), "memory");
  EXPECT_EQ(t->Name(), "mem");
  EXPECT_EQ(t->Options().Timeout, milliseconds(7));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call checks that it
  // succeeded.
  EXPECT_FALSE(t->Init({Name("other")}));
  EXPECT_EQ(t->Name(), "other");

  Options o = NewOptions();
  EXPECT_EQ(o.Timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(o.Logger, logger::DefaultLogger());
  EXPECT_FALSE(o.Context.IsAbsent());
  // NewOptions fills in no codec, unlike the logger above, so the pointer stays null until an
  // option sets it.
  EXPECT_EQ(o.Codec, nullptr);

  DialOptions d = NewDialOptions();
  EXPECT_EQ(d.Timeout, std::chrono::seconds(5));
  EXPECT_FALSE(d.Stream);
  EXPECT_TRUE(NewDialOptions({DialStream()}).Stream);
}

TEST(MemoryTransport, PortZeroPicksAPortFrom10000To29999) {
  auto t = NewTransport();
  auto l = t->Listen(Background(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto hp = net::SplitHostPort((*l)->Addr());
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "127.0.0.1");
  int port = std::stoi(hp->port);
  EXPECT_GE(port, 10000);
  // The port is 10000 plus a random number below 20000, so the largest is 10000 + 19999 = 29999.
  EXPECT_LE(port, 29999);

  AcceptedOnce accepted;
  // Has to run before the Dial below, which blocks until Accept takes the connection. Being
  // declared after `accepted`, it is also destroyed first, which stops the Accept loop while the
  // handler's target still exists.
  Serving serving(*l, accepted.Handler());
  auto c = t->Dial(Background(), (*l)->Addr());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto server_end = accepted.future.get();
  // Dial uses the dialled address as both local and remote, and Peer swaps two equal strings, so
  // all four values match.
  EXPECT_EQ((*c)->Local(), (*l)->Addr());
  EXPECT_EQ((*c)->Remote(), (*l)->Addr());
  EXPECT_EQ(server_end->Local(), (*l)->Addr());
  EXPECT_EQ(server_end->Remote(), (*l)->Addr());
}

TEST(MemoryTransport, ListenErrors) {
  auto t = NewTransport();
  auto first = t->Listen(Background(), "127.0.0.1:7001");
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Close());
  // Listeners stay registered after Close.
  auto again = t->Listen(Background(), "127.0.0.1:7001");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "already listening on 127.0.0.1:7001");

  auto bad = t->Listen(Background(), "no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "address no-port: missing port in address");

  // Another transport has its own listeners.
  EXPECT_TRUE(NewTransport()->Listen(Background(), "127.0.0.1:7001").ok());
}

TEST(MemoryTransport, DialErrors) {
  auto t = NewTransport();
  auto none = t->Dial(Background(), "127.0.0.1:7002");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "could not dial 127.0.0.1:7002");

  auto l = t->Listen(Background(), "127.0.0.1:7002");
  ASSERT_TRUE(l.ok());
  // The address text is looked up unchanged.
  EXPECT_EQ(t->Dial(Background(), "localhost:7002").error().Text(),
            "could not dial localhost:7002");

  ASSERT_FALSE((*l)->Close());
  // The closed listener is still found in the map. The socket goes into the empty slot as number 1
  // while last_taken is 0, so the wait ends on the close signal and the socket is withdrawn.
  auto closed = t->Dial(Background(), "127.0.0.1:7002");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "connection error");
}

TEST(MemoryTransport, DialWaitingForAcceptFailsWhenTheListenerCloses) {
  auto t = NewTransport();
  auto l = t->Listen(Background(), "127.0.0.1:7003");
  ASSERT_TRUE(l.ok());
  auto dial =
      std::async(std::launch::async, [&] { return t->Dial(Background(), "127.0.0.1:7003"); });
  // No sleep is needed to order this against the dial: whether Close comes before or during the
  // wait, the hand-off ends with the same error.
  ASSERT_FALSE((*l)->Close());
  auto c = dial.get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "connection error");
}

class Connected : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the enclosing function with a plain return.
  void Connect(std::vector<Option> opts = {}) {
    t_ = NewTransport(std::move(opts));
    auto l = t_->Listen(Background(), "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = *l;
    serving_ = std::make_unique<Serving>(listener_, accepted_.Handler());
    auto c = t_->Dial(Background(), listener_->Addr());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    // Dial can return before the handler's thread has run, so this waits for the accepting socket.
    server_ = accepted_.future.get();
  }
  void TearDown() override {
    // Null when Connect stopped before its dial succeeded.
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
    // Closes the listener and joins the Accept thread while accepted_, which the handler uses, is
    // still alive.
    serving_.reset();
  }

  std::shared_ptr<Transport> t_;
  std::shared_ptr<Listener> listener_;
  AcceptedOnce accepted_;
  std::unique_ptr<Serving> serving_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Socket> server_;
};

TEST_F(Connected, MessagesTravelBothWays) {
  Connect();
  // Sent from another thread because Send returns only after Recv has taken the message. The
  // dialler is side 0 and sends on lane 0; the server, side 1, receives from lane 1 - 1 = 0.
  auto sent =
      std::async(std::launch::async, [&] { return client_->Send(Msg("X-Id", "1", "ping")); });
  Message got;
  ASSERT_FALSE(server_->Recv(&got));
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(got.Header.Get("X-Id").first, "1");
  EXPECT_EQ(got.Body, "ping");

  // The reply uses the other lane: side 1 sends on lane 1 and the client receives from lane 1 - 0
  // = 1.
  auto reply =
      std::async(std::launch::async, [&] { return server_->Send(Msg("X-Id", "2", "pong")); });
  Message back;
  ASSERT_FALSE(client_->Recv(&back));
  EXPECT_FALSE(reply.get());
  EXPECT_EQ(back.Header.Get("X-Id").first, "2");
  EXPECT_EQ(back.Body, "pong");
}

TEST_F(Connected, SendWithoutAReaderWaits) {
  // No buffering: with nobody receiving, a Send can only end by its time limit.
  Connect({Timeout(milliseconds(50))});
  Error err = client_->Send(Msg("K", "v", "lost"));
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Text();
  // The withdrawn message is not delivered later.
  Message m;
  // Recv prefers a waiting item over an expired limit, so a message left in the slot would make
  // this succeed instead.
  EXPECT_TRUE(server_->Recv(&m).Is(DeadlineExceeded()));
}

TEST_F(Connected, RecvTimesOutWithTheDeadlineError) {
  // The limit reaches the accepting socket through the options the listener copied in Listen, so
  // it has to be set before Connect listens.
  Connect({Timeout(milliseconds(100))});
  Message m;
  Error err = server_->Recv(&m);
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Text();
}

TEST_F(Connected, ClosingTheDiallerEndsAWaitingRecv) {
  Connect();
  auto recv = std::async(std::launch::async, [&] {
    Message m;
    return server_->Recv(&m);
  });
  ASSERT_FALSE(client_->Close());
  // Both ends share one Connection, so the client's close signal also wakes the server's wait.
  EXPECT_EQ(recv.get().Text(), "connection closed");
  // Both ends are closed now.
  EXPECT_EQ(client_->Send(Msg("K", "v", "b")).Text(), "connection closed");
  EXPECT_FALSE(client_->Close());  // closing twice is harmless
}

TEST_F(Connected, CloseInterruptsCallsOnTheSameSocket) {
  Connect();
  auto recv = std::async(std::launch::async, [&] {
    Message m;
    return client_->Recv(&m);
  });
  ASSERT_FALSE(client_->Close());
  EXPECT_EQ(recv.get().Text(), "connection closed");
}

TEST_F(Connected, ClosingTheListenerEndsItsSockets) {
  Connect();
  auto recv = std::async(std::launch::async, [&] {
    Message m;
    return server_->Recv(&m);
  });
  EXPECT_FALSE(serving_->Close());  // Accept returns success
  EXPECT_EQ(recv.get().Text(), "server connection closed");
  // The dialled socket watches the listener's close signal too, and that signal is checked before
  // the connection's own.
  EXPECT_EQ(client_->Send(Msg("K", "v", "b")).Text(), "server connection closed");
}

TEST_F(Connected, TheTransportContextEndsSocketCalls) {
  auto [ctx, cancel] = WithCancel(Background());
  Connect({Context(ctx)});
  auto recv = std::async(std::launch::async, [&] {
    Message m;
    return server_->Recv(&m);
  });
  cancel();
  // With no time limit the operation waits directly on the transport's context, and its own error
  // is returned rather than a "closed" text.
  EXPECT_TRUE(recv.get().Is(Canceled()));
}

TEST(MemoryTransport, HandlesManyConnectionsConcurrently) {
  auto t = NewTransport();
  auto l = t->Listen(Background(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Echo server: every connection on its own handler thread.
  Serving serving(*l, [](std::shared_ptr<Socket> s) {
    Message m;
    // Recv gives a true Error once the client closes, which ends this handler.
    while (!s->Recv(&m)) {
      if (s->Send(std::move(m))) break;
      m = Message{};
    }
  });
  constexpr int kClients = 8;
  constexpr int kMessages = 20;
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is copied because the loop changes it while the tasks run; the transport and listener
    // outlive the tasks and are shared by reference.
    clients.push_back(std::async(std::launch::async, [&, i] {
      auto c = t->Dial(Background(), (*l)->Addr());
      if (!c.ok()) return -1;
      int echoed = 0;
      for (int j = 0; j < kMessages; ++j) {
        // Unique per client and message, such as "3/7", so a reply crossing between connections
        // would not match.
        std::string body = std::to_string(i) + "/" + std::to_string(j);
        // Sending and receiving on one thread works here because the server takes the message
        // first and then waits in its own Send for the Recv below.
        if ((*c)->Send(Msg("N", body, body))) break;
        Message back;
        if ((*c)->Recv(&back) || back.Body != body) break;
        ++echoed;
      }
      if ((*c)->Close()) return -1;
      return echoed;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), kMessages);
}

TEST(DefaultTransport, IsSharedAndReplaceable) {
  auto first = DefaultTransport();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, DefaultTransport());
  EXPECT_EQ(first->String(), "memory");
  auto mine = NewTransport({Name("mine")});
  SetDefaultTransport(mine);
  EXPECT_EQ(DefaultTransport(), mine);
  // Puts the original back so that later tests in this process do not see the replacement.
  SetDefaultTransport(first);
}

}  // namespace
}  // namespace orvex::transport
