// The stop handshake of one server run, shared by the servers of this framework.
//
// Stop hands a request to the run's loop task over an unbuffered queue and waits for the one
// error that the loop sends back once its stop sequence has run. Only the first Stop of a run
// does that; a Stop that arrives while it is under way (the service's Run and a stop-waiter
// stop the same server at once) waits for the first one and returns.
//
//   { lock; if (!started_) return {}; run = run_; claimed = run->stop.Claim(); }
//   if (!claimed) return run->stop.WaitStopped();
//   Error err = StopRun::Ask(exit_);
//   { lock; started_ = false; }
//   run->stop.MarkStopped();
#pragma once

#include <future>
#include <memory>

#include "framework/base/chan.h"
#include "framework/base/error.h"

namespace orvex::server {

class StopRun {
 public:
  // What the loop task receives: the queue its answer goes to.
  using Request = std::shared_ptr<Chan<orvex::Error>>;

  // True for the first caller of this run. Call under the server's lock.
  bool Claim() {
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  // Blocks until the first caller has called MarkStopped; returns no error.
  orvex::Error WaitStopped() const {
    stopped_.wait();
    return {};
  }
  void MarkStopped() { done_.set_value(); }

  // Hands a request to the loop task (waiting until it takes it) and returns its answer.
  static orvex::Error Ask(Chan<Request>& exit) {
    auto req = std::make_shared<Chan<orvex::Error>>(1);
    exit.Send(req);
    return req->Recv().value_or(orvex::Error());
  }

 private:
  bool claimed_ = false;
  std::promise<void> done_;
  std::shared_future<void> stopped_ = done_.get_future().share();
};

}  // namespace orvex::server
