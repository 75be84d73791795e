// The greeter example's handler object: a plain class whose public methods are the RPC
// endpoints of the service greeter.Greeter, served through the framework's dispatch. Its
// description is the one generated from greeter.proto (greeter.orvex.h), so the method list is
// written once, in the .proto, and a missing or misshapen method fails to compile.
//
//   srv->Handle(srv->NewHandler(orvex::reflect::ValueOf(std::make_shared<greeter::Greeter>())));
//
// Greeter has no state: its methods may run on any number of threads at once.
#pragma once

#include <memory>

#include "examples/greeter/greeter.orvex.h"
#include "examples/greeter/greeter.pb.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"

namespace greeter {

class Greeter {
 public:
  // Replies "Hello " followed by the request's name.
  orvex::Error Hello(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp);
  // Fails with the framework error record {id "greeter", the request's detail and code}, which
  // the caller receives as the gRPC status its code maps to, with the record's JSON text.
  orvex::Error Fail(const orvex::Context& ctx, const FailRequest& req, HelloReply* rsp);
  // Reads the one request and sends "Hello NAME 1", "Hello NAME 2", "Hello NAME 3".
  orvex::Error Watch(const orvex::Context& ctx, std::shared_ptr<orvex::server::Stream> stream);
};

}  // namespace greeter

template <>
struct orvex::reflect::Describe<greeter::Greeter> : greeter::GreeterDescription<greeter::Greeter> {};
