// The memory transport: listeners, dials and sockets joined by unbuffered in-memory hand-offs.
//
// Close signals are cancellable contexts, so one wait can watch the hand-off, the connection's
// and the listener's close signals and the operation's context together: each of them wakes the
// waiter through Context::OnDone.
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/network/transport/transport.h"
#include "framework/util/addr/addr.h"
#include "framework/util/rand/rand.h"

namespace orvex::transport {
namespace {

// A close signal shared by everyone that must see it.
struct Signal {
  Signal() { std::tie(ctx, fire) = WithCancel(Background()); }
  orvex::Context ctx;
  CancelFunc fire;
};

// One direction of an unbuffered hand-off: at most one item waits in the slot, and its sender
// returns only once a receiver has taken it (or gives up and withdraws it).
template <typename T>
struct Lane {
  std::optional<T> slot;
  uint64_t slot_seq = 0;    // sequence number of the item in the slot
  uint64_t next_seq = 0;    // last sequence number handed out
  uint64_t last_taken = 0;  // sequence number of the last item taken; grows monotonically
};

// Wakes `cv` (under `mu`, so no waiter misses it) when any of the watched contexts ends.
// Destroy it only after releasing `mu`: releasing waits for a callback that may be running.
class Wakers {
 public:
  Wakers(std::mutex& mu, std::condition_variable& cv, std::initializer_list<orvex::Context> ctxs) {
    regs_.reserve(ctxs.size());
    for (const auto& c : ctxs) {
      regs_.push_back(c.OnDone([&mu, &cv] {
        std::lock_guard lk(mu);
        cv.notify_all();
      }));
    }
  }

 private:
  std::vector<DoneRegistration> regs_;
};

// What makes a blocked operation give up, in the order the checks are made.
struct Watch {
  const orvex::Context* lexit;
  const char* lexit_text;
  const orvex::Context* exit;
  const char* exit_text;
  const orvex::Context* ctx;

  Error Check() const {
    if (lexit && lexit->IsDone()) return Error::New(lexit_text);
    if (exit && exit->IsDone()) return Error::New(exit_text);
    if (ctx && ctx->IsDone()) return ctx->Err();
    return {};
  }
};

// Sends `item` on `lane`: waits for the slot, puts the item, waits until it is taken. Gives the
// watch's error when it fires first; an item not yet taken is then withdrawn.
template <typename T>
Error HandOver(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Lane<T>& lane, T item,
               const Watch& watch) {
  Error err;
  cv.wait(lk, [&] { return !lane.slot || (err = watch.Check()); });
  if (err) return err;
  const uint64_t mine = ++lane.next_seq;
  lane.slot = std::move(item);
  lane.slot_seq = mine;
  cv.notify_all();
  cv.wait(lk, [&] { return lane.last_taken >= mine || (err = watch.Check()); });
  if (lane.last_taken >= mine) return {};
  lane.slot.reset();
  cv.notify_all();
  return err;
}

// Takes the next item from `lane`, preferring a waiting item over the watch's error.
template <typename T>
Result<T> TakeOver(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Lane<T>& lane,
                   const Watch& watch) {
  Error err;
  cv.wait(lk, [&] { return lane.slot.has_value() || (err = watch.Check()); });
  if (!lane.slot) return err;
  T item = std::move(*lane.slot);
  lane.slot.reset();
  lane.last_taken = lane.slot_seq;
  cv.notify_all();
  return item;
}

// The state both ends of one connection share: two lanes used crosswise and the close signal.
struct Connection {
  std::mutex mu;
  std::condition_variable cv;
  Lane<Message> lanes[2];
  Signal exit;
};

class MemorySocket : public Client {
 public:
  // `side` 0 is the dialler (sends on lane 0), 1 the accepting end.
  MemorySocket(std::shared_ptr<Connection> conn, int side, orvex::Context lexit, orvex::Context ctx,
               std::string local, std::string remote, std::chrono::nanoseconds timeout)
      : conn_(std::move(conn)),
        side_(side),
        lexit_(std::move(lexit)),
        ctx_(std::move(ctx)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        timeout_(timeout) {}

  Error Close() override {
    conn_->exit.fire();
    return {};
  }
  std::string Local() const override { return local_; }
  std::string Remote() const override { return remote_; }

  Error Send(Message msg) override {
    auto [ctx, cancel] = OperationContext();
    Wakers wakers(conn_->mu, conn_->cv, {lexit_, conn_->exit.ctx, ctx});
    Error err;
    {
      std::unique_lock lk(conn_->mu);
      err = HandOver(lk, conn_->cv, conn_->lanes[side_], std::move(msg), MakeWatch(ctx));
    }
    if (cancel) cancel();
    return err;
  }

  Error Recv(Message* msg) override {
    auto [ctx, cancel] = OperationContext();
    Wakers wakers(conn_->mu, conn_->cv, {lexit_, conn_->exit.ctx, ctx});
    Error err;
    {
      std::unique_lock lk(conn_->mu);
      auto got = TakeOver(lk, conn_->cv, conn_->lanes[1 - side_], MakeWatch(ctx));
      if (got.ok()) {
        msg->Header = std::move(got->Header);
        msg->Body = std::move(got->Body);
      } else {
        err = got.error();
      }
    }
    if (cancel) cancel();
    return err;
  }

  // The accepting end of this (dialled) socket.
  std::shared_ptr<MemorySocket> Peer(orvex::Context ctx, std::chrono::nanoseconds timeout) const {
    return std::make_shared<MemorySocket>(conn_, 1 - side_, lexit_, std::move(ctx), remote_, local_,
                                          timeout);
  }

 private:
  std::pair<orvex::Context, CancelFunc> OperationContext() const {
    if (timeout_ > std::chrono::nanoseconds::zero()) return WithTimeout(ctx_, timeout_);
    return {ctx_, nullptr};
  }
  Watch MakeWatch(const orvex::Context& ctx) const {
    return Watch{&lexit_, "server connection closed", &conn_->exit.ctx, "connection closed", &ctx};
  }

  std::shared_ptr<Connection> conn_;
  const int side_;
  const orvex::Context lexit_;
  const orvex::Context ctx_;
  const std::string local_;
  const std::string remote_;
  const std::chrono::nanoseconds timeout_;
};

// The dialling end: a socket plus the dial options it was made with.
class MemoryClient : public Client {
 public:
  MemoryClient(std::shared_ptr<MemorySocket> sock, DialOptions opts)
      : sock_(std::move(sock)), opts_(std::move(opts)) {}
  Error Close() override { return sock_->Close(); }
  std::string Local() const override { return sock_->Local(); }
  std::string Remote() const override { return sock_->Remote(); }
  Error Send(Message msg) override { return sock_->Send(std::move(msg)); }
  Error Recv(Message* msg) override { return sock_->Recv(msg); }

 private:
  std::shared_ptr<MemorySocket> sock_;
  DialOptions opts_;
};

class MemoryListener : public Listener {
 public:
  MemoryListener(ListenOptions lopts, std::string addr, transport::Options topts)
      : lopts_(std::move(lopts)), addr_(std::move(addr)), topts_(std::move(topts)) {}

  std::string Addr() const override { return addr_; }

  Error Close() override {
    exit_.fire();
    return {};
  }

  Error Accept(std::function<void(std::shared_ptr<Socket>)> fn) override {
    const Watch watch{&exit_.ctx, "", nullptr, nullptr, nullptr};
    Wakers wakers(mu_, cv_, {exit_.ctx});
    for (;;) {
      std::shared_ptr<MemorySocket> dialled;
      {
        std::unique_lock lk(mu_);
        if (exit_.ctx.IsDone()) return {};
        auto got = TakeOver(lk, cv_, conn_, watch);
        if (!got.ok()) return {};  // the close signal
        dialled = std::move(*got);
      }
      auto sock = dialled->Peer(topts_.Context, topts_.Timeout);
      std::thread([fn, sock = std::move(sock)]() mutable { fn(std::move(sock)); }).detach();
    }
  }

  // Hands a dialled socket to Accept; fails with "connection error" once the listener closes.
  Error Offer(std::shared_ptr<MemorySocket> sock) {
    const Watch watch{&exit_.ctx, "connection error", nullptr, nullptr, nullptr};
    Wakers wakers(mu_, cv_, {exit_.ctx});
    std::unique_lock lk(mu_);
    return HandOver(lk, cv_, conn_, std::move(sock), watch);
  }

  const orvex::Context& exit() const { return exit_.ctx; }
  const transport::Options& topts() const { return topts_; }

 private:
  const ListenOptions lopts_;
  const std::string addr_;
  const transport::Options topts_;
  Signal exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  Lane<std::shared_ptr<MemorySocket>> conn_;
};

class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(transport::Options opts) : opts_(std::move(opts)) {}

  Error Init(const std::vector<Option>& opts) override {
    std::unique_lock lk(mu_);
    for (const auto& o : opts) {
      if (o) o(opts_);
    }
    return {};
  }

  transport::Options Options() const override {
    std::shared_lock lk(mu_);
    return opts_;
  }
  std::string Name() const override {
    std::shared_lock lk(mu_);
    return opts_.Name;
  }
  std::string String() const override { return "memory"; }

  Result<std::shared_ptr<Listener>> Listen(const orvex::Context& /*ctx*/,
                                           const std::string& address,
                                           const std::vector<ListenOption>& opts) override {
    std::unique_lock lk(mu_);
    ListenOptions lopts = NewListenOptions(opts);
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    auto host = addr::Extract(hp->host);
    if (!host.ok()) return host.error();
    std::string port = hp->port;
    if (port == "0") port = std::to_string(10000 + rand::Rand().Intn(20000));
    std::string full = net::JoinHostPort(*host, port);
    if (listeners_.count(full) > 0) return Errorf("already listening on {}", full);
    auto l = std::make_shared<MemoryListener>(std::move(lopts), full, opts_);
    listeners_.emplace(full, l);
    return std::shared_ptr<Listener>(std::move(l));
  }

  Result<std::shared_ptr<Client>> Dial(const orvex::Context& /*ctx*/, const std::string& address,
                                       const std::vector<DialOption>& opts) override {
    std::shared_lock lk(mu_);
    auto it = listeners_.find(address);
    if (it == listeners_.end()) return Errorf("could not dial {}", address);
    DialOptions dopts = NewDialOptions(opts);
    auto conn = std::make_shared<Connection>();
    auto sock = std::make_shared<MemorySocket>(conn, 0, it->second->exit(), opts_.Context, address,
                                               address, opts_.Timeout);
    if (Error err = it->second->Offer(sock)) return err;
    return std::shared_ptr<Client>(
        std::make_shared<MemoryClient>(std::move(sock), std::move(dopts)));
  }

 private:
  mutable std::shared_mutex mu_;
  transport::Options opts_;
  std::map<std::string, std::shared_ptr<MemoryListener>> listeners_;
};

}  // namespace

std::shared_ptr<Transport> NewTransport(const std::vector<Option>& opts) {
  return std::make_shared<MemoryTransport>(NewOptions(opts));
}

}  // namespace orvex::transport
