// The module's own services (health, reflection) on the generic route's completion queue. A
// callback service would give the server a callback queue, which costs every call of the server
// (its own polling threads and hand-offs), so these services are asynchronous ones answered by
// the route's thread, with streams shaped like the library's callback reactors.
#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <exception>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace orvex::grpcserver {

// A completion on the generic route's queue: what the route's thread runs for it. Everything
// handed to the library as a tag of that queue is one, passed as Key().
class QueueTag {
 public:
  virtual void Fire(bool ok) = 0;
  void* Key() { return static_cast<QueueTag*>(this); }

 protected:
  QueueTag() = default;
  QueueTag(const QueueTag&) = default;
  QueueTag& operator=(const QueueTag&) = default;
  ~QueueTag() = default;
};

// A tag that calls a member of its owner.
template <typename Owner>
class MemberTag final : public QueueTag {
 public:
  using Member = void (Owner::*)(bool ok);
  MemberTag(Owner* owner, Member member) : owner_(owner), member_(member) {}
  void Fire(bool ok) override { (owner_->*member_)(ok); }

 private:
  Owner* owner_;
  Member member_;
};

// The count of the services' calls in progress on the route's queue, requested or arrived, so
// that the route can wait until none is left before it shuts its queue down (an operation
// started on a queue already shut down aborts the process). The route keeps one for all its
// services (Dispatcher::ServiceCalls).
class QueueCalls {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) idle_.notify_all();
  }
  // Returns once every call added so far is done. Only after the library server was shut down,
  // which fails what was still requested and ends what had arrived.
  void WaitIdle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  long n_ = 0;
};

// A stream of a module service on the route's queue, in the shape of the library's callback
// reactors. StartRead, StartWrite and Finish may be called from any thread (one read and one
// write at a time, nothing after Finish); their completions, the caller's cancel and the end
// come back on the route's thread as OnReadDone, OnWriteDone, OnCancel and, last and once,
// OnDone: when Finish has completed, the call is over, and nothing is in flight. `Stream` is the
// library's asynchronous stream, ServerAsyncWriter<ByteBuffer> or
// ServerAsyncReaderWriter<ByteBuffer, ByteBuffer>. The owning service requests the call into
// Context() and LibraryStream() with RequestedKey() as the tag, after ArmEnd.
template <typename Stream>
class QueueReactor {
 public:
  QueueReactor() = default;
  QueueReactor(const QueueReactor&) = delete;
  QueueReactor& operator=(const QueueReactor&) = delete;
  virtual ~QueueReactor() = default;

  void StartRead(::grpc::ByteBuffer* buf) {
    Issue();
    stream_.Read(buf, read_.Key());
  }
  void StartWrite(const ::grpc::ByteBuffer* buf) {
    Issue();
    stream_.Write(*buf, written_.Key());
  }
  void Finish(const ::grpc::Status& st) { stream_.Finish(st, finished_.Key()); }

  ::grpc::ServerContext* Context() { return &ctx_; }
  Stream* LibraryStream() { return &stream_; }
  void* RequestedKey() { return requested_.Key(); }
  // Asks for the end notice; before the call is requested (the library reports the end of a
  // call only when asked in advance).
  void ArmEnd() { ctx_.AsyncNotifyWhenDone(ended_.Key()); }

 protected:
  // The call arrived (ok), or the server shut down before one did (no other reaction follows).
  virtual void OnArrived(bool ok) = 0;
  virtual void OnReadDone(bool) {}
  virtual void OnWriteDone(bool) {}
  virtual void OnCancel() {}
  virtual void OnDone() = 0;

 private:
  void Issue() { pending_.fetch_add(1, std::memory_order_relaxed); }
  // The route's queue may have more than one thread: a stream's reactions run one at a time
  // (react_mu_), and OnDone, which may free the stream, after the last has let go of it.
  template <typename F>
  void React(F&& reaction) {
    bool done = false;
    {
      std::lock_guard lk(react_mu_);
      reaction();
      done = pending_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    if (done) OnDone();
  }
  void Arrived(bool ok) {
    if (!ok) return OnArrived(false);  // nothing else follows; it may free the stream
    std::lock_guard lk(react_mu_);
    OnArrived(true);
  }
  void ReadDone(bool ok) {
    React([&] { OnReadDone(ok); });
  }
  void WriteDone(bool ok) {
    React([&] { OnWriteDone(ok); });
  }
  void Finished(bool) {
    React([] {});
  }
  void Ended(bool) {
    React([&] {
      if (ctx_.IsCancelled()) OnCancel();
    });
  }

  ::grpc::ServerContext ctx_;
  Stream stream_{&ctx_};
  std::atomic<int> pending_{2};  // the end notice and Finish, then one per read and write
  std::mutex react_mu_;
  MemberTag<QueueReactor> requested_{this, &QueueReactor::Arrived};
  MemberTag<QueueReactor> read_{this, &QueueReactor::ReadDone};
  MemberTag<QueueReactor> written_{this, &QueueReactor::WriteDone};
  MemberTag<QueueReactor> finished_{this, &QueueReactor::Finished};
  MemberTag<QueueReactor> ended_{this, &QueueReactor::Ended};
};

// The base of a stream `Derived` that belongs to a service `Owner`. Derived decides in its Next
// what to do, under mu_, and makes the library calls after releasing it; every reaction here
// records what happened and calls Next. The stream keeps itself (self_) from its request until
// OnDone, and the owner's snapshots (shared_from_this) keep it while they call it. The owner
// hears of the arrival (Owner::Arrived, which also asks for the next call) and of the end
// (Owner::Remove). mu_ is taken before the owner's lock when both are held.
template <typename Derived, typename Stream, typename Owner>
class OwnedStream : public QueueReactor<Stream>, public std::enable_shared_from_this<Derived> {
 public:
  explicit OwnedStream(Owner* owner) : owner_(owner) {}

  // A new stream of `owner` (Derived made of `owner` and `args`), kept until it ends; the owner
  // requests it next.
  template <typename... Args>
  static std::shared_ptr<Derived> New(Owner* owner, Args&&... args) {
    auto s = std::make_shared<Derived>(owner, std::forward<Args>(args)...);
    s->self_ = s;
    s->ArmEnd();
    return s;
  }

  // Drops the stream's hold on itself, for a request the owner could not make.
  void Abandon() { self_.reset(); }

  // Finish once what is in flight has gone out.
  void End() {
    {
      std::lock_guard lk(mu_);
      end_ = true;
    }
    Step();
  }

 protected:
  void OnArrived(bool ok) override {
    if (!ok) {
      owner_->Remove(static_cast<Derived*>(this), /*arrived=*/false);
      std::shared_ptr<Derived> self = std::move(self_);  // frees this when it goes
      return;
    }
    bool end = true;  // when the owner could not take it in (out of memory): after one answer
    try {
      end = owner_->Arrived(static_cast<Derived*>(this));
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lk(mu_);
      end_ = end_ || end;
    }
    static_cast<Derived*>(this)->Begin();
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (!ok) broken_ = true;  // no later write can succeed
    }
    Step();
  }
  void OnCancel() override {
    {
      std::lock_guard lk(mu_);
      broken_ = true;
    }
    Step();
  }
  void OnDone() override {
    owner_->Remove(static_cast<Derived*>(this), /*arrived=*/true);
    std::shared_ptr<Derived> self = std::move(self_);  // may free this when it goes
  }

  void Step() { static_cast<Derived*>(this)->Next(); }

  Owner* const owner_;
  std::mutex mu_;
  bool end_ = false;
  bool broken_ = false;
  bool writing_ = false;
  bool finished_ = false;

 private:
  std::shared_ptr<Derived> self_;
};

}  // namespace orvex::grpcserver
