// The greeter's events on NATS: one event per answered Hello on "greeter.hello", with the body
// {"request_id": ..., "at": ...} (never the name, which is the caller's data), in the JetStream
// stream GREETER on "greeter.>", which whichever program starts first creates.
#pragma once

#include <memory>
#include <string>

#include "framework/base/result.h"
#include "framework/broker/broker.h"
#include "framework/server/server.h"

namespace greeter {

inline constexpr const char* kHelloTopic = "greeter.hello";

// A NATS broker at `url` with the GREETER stream; not yet connected.
std::shared_ptr<orvex::broker::Broker> NewEventBroker(const std::string& url);

// A server hook that publishes one event through `b` after each successful Hello; a failed
// publish is logged and the call still succeeds. Safe on any number of threads.
orvex::server::HookHandler HelloEvents(std::shared_ptr<orvex::broker::Broker> b);

// The request id of an event body; an error for a body that is not such an event.
orvex::Result<std::string> EventRequestId(const std::string& body);

}  // namespace greeter
