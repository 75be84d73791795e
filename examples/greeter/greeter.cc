/*
 * Implements the greeter's three calls: two take a request directly and fill a reply or return an
 * error, and one reads its request from a stream and sends numbered replies back.
 */
#include "examples/greeter/greeter.h"

#include <fmt/format.h>

#include <string>

#include "framework/errors/errors.h"
#include "framework/voduz/wrapper/logger/logger.h"

namespace greeter {

orvex::Error Greeter::Hello(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp) {
  // The request's logger carries the request id; the name itself is the caller's data, not logged.
  orvex::loggerwrapper::FromIncomingContext(ctx)->Infof(ctx, "greeting a name of {} bytes", req.name().size());
  rsp->set_message("Hello " + req.name());
  return {};
}

orvex::Error Greeter::Fail(const orvex::Context&, const FailRequest& req, HelloReply*) {
  return orvex::errors::New("greeter", req.detail(), req.code());
}

orvex::Error Greeter::Watch(const orvex::Context&, std::shared_ptr<orvex::server::Stream> stream) {
  HelloRequest req;
  // An Error tests true when it holds a failure, so a failed read ends the call before anything is
  // sent.
  if (orvex::Error err = stream->Recv(req)) return err;
  for (int i = 1; i <= 3; ++i) {
    HelloReply rsp;
    rsp.set_message(fmt::format("Hello {} {}", req.name(), i));
    if (orvex::Error err = stream->Send(rsp)) return err;
  }
  return {};
}

}  // namespace greeter
