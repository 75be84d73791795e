#include "examples/greeter/greeter.h"

#include <fmt/format.h>

#include <string>

#include "framework/auth/peer.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/logger/logger.h"

namespace greeter {

orvex::Error Greeter::Hello(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp) {
  // The request's logger carries the request id; the name itself is the caller's data, not logged.
  orvex::loggerwrapper::FromIncomingContext(ctx)->Infof(ctx, "greeting a name of {} bytes", req.name().size());
  rsp->set_message("Hello " + req.name());
  // Over mutual TLS the caller learns whom the server took it for.
  if (const orvex::auth::Peer peer = orvex::auth::PeerFromContext(ctx); !peer.Subject.empty()) {
    if (auto [out, found] = orvex::metadata::FromOutgoingContext(ctx); found) {
      out.Set("X-Peer-Subject", peer.Subject);
    } else {
      orvex::metadata::SetOutgoingContext(ctx, orvex::metadata::Metadata(orvex::metadata::Metadata::Map{
                                                   {"X-Peer-Subject", peer.Subject}}));
    }
  }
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
