// A stream handler body for the module's tests (header-only, test-only).
#pragma once

#include <google/protobuf/wrappers.pb.h>

#include <memory>

#include "framework/base/io_errors.h"
#include "framework/server/server.h"

namespace orvex::grpcserver::testing {

// Answers each StringValue on S with its value and "!" until the caller closes its side; the
// first other error of a Recv or Send. Runs on the handler's thread; S is used by it alone.
inline Error EchoWithBang(const std::shared_ptr<server::Stream>& s) {
  for (;;) {
    google::protobuf::StringValue msg;
    Error err = s->Recv(codec::AnyRef(msg));
    if (err == io::ErrEndOfInput()) return {};
    if (err) return err;
    msg.set_value(msg.value() + "!");
    if (Error err = s->Send(codec::AnyConstRef(msg))) return err;
  }
}

}  // namespace orvex::grpcserver::testing
