// A request for handler and hook tests: fixed texts, a body the test owns, no codec, no header,
// no raw body. Its fields are read only after construction; any thread may read it.
//
//   auto req = std::make_shared<server::testing::FakeRequest>();
//   req->stream = true;
//   hook(next)(ctx, req, nullptr);
#pragma once

#include <memory>
#include <string>

#include "framework/server/server.h"

namespace orvex::server::testing {

class FakeRequest : public server::Request {
 public:
  codec::AnyRef body = nullptr;  // not owned: the test keeps the value alive
  std::string content_type = "application/grpc";
  std::string endpoint = "Greeter.Hello";
  std::string method = "Greeter.Hello";
  std::string service = "greeter";
  bool stream = false;

  codec::AnyRef Body() const override { return body; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return content_type; }
  std::string Endpoint() const override { return endpoint; }
  metadata::Metadata Header() const override { return {}; }
  std::string Method() const override { return method; }
  orvex::Result<std::string> Read() override { return orvex::Error::New("no body"); }
  std::string Service() const override { return service; }
  bool Stream() const override { return stream; }
};

}  // namespace orvex::server::testing
