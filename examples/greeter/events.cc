/*
 * Builds the NATS broker for greeting events, a hook that publishes one after a call, and the
 * reader a subscriber uses to get the request id back. The hook lets the call finish first, so its
 * outcome is settled before anything is sent. HelloEvents and EventRequestId must agree on the
 * "request_id" key of the JSON body.
 */
#include "examples/greeter/events.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "framework/codec/json.h"
#include "framework/metadata/metadata.h"
#include "framework/voduz/wrapper/logger/logger.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/nats/nats.h"

namespace greeter {
namespace {

bool IsHello(const std::string& endpoint) {
  // Accepts both a slash and a dot before the method, so "greeter.Greeter/Hello" and
  // "Greeter.Hello" both match.
  return endpoint.ends_with("Greeter/Hello") || endpoint.ends_with("Greeter.Hello");
}

// The id the request-id hook resolved: it writes it into the call's metadata maps in place.
std::string RequestId(const orvex::Context& ctx) {
  // An empty incoming id counts as none and falls through to the outgoing metadata; with neither,
  // the event carries an empty id.
  if (auto [id, ok] = orvex::requestid::GetIncomingRequestId(ctx); ok && !id.empty()) return id;
  if (auto [md, ok] = orvex::metadata::FromOutgoingContext(ctx); ok) return md.Get(orvex::requestid::DefaultKey()).first;
  return "";
}

}  // namespace

std::shared_ptr<orvex::broker::Broker> NewEventBroker(const std::string& url) {
  orvex::nats::JetStreamConfig js;
  js.Stream.Name = "GREETER";
  js.Stream.Subjects = {"greeter.>"};
  js.PublishTimeout = std::chrono::seconds(2);
  if (const char* w = std::getenv("GREETER_EVENTS_ACK_WAIT_MS"); w != nullptr && *w != '\0') {
    // Text that is not a number parses as 0, so it gives 100 ms, as does "50"; "250" gives 250 ms.
    js.AckWait = std::chrono::milliseconds(std::max(100L, std::strtol(w, nullptr, 10)));  // tests shorten it
  }
  return orvex::nats::NewBroker({orvex::broker::Addrs({url}), orvex::broker::Name("greeter"), orvex::nats::JetStream(js)});
}

orvex::server::HookHandler HelloEvents(std::shared_ptr<orvex::broker::Broker> b) {
  return [b](orvex::server::FuncHandler next) -> orvex::server::FuncHandler {
    return [b, next](const orvex::Context& ctx, const std::shared_ptr<orvex::server::Request>& req,
                     orvex::codec::AnyRef rsp) -> orvex::Error {
      orvex::Error err = next(ctx, req, rsp);
      if (err || !IsHello(req->Endpoint())) return err;
      const std::string id = RequestId(ctx);
      // The millisecond cast sets the precision that %T prints, as in 2024-05-01T10:00:00.500Z.
      const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
      orvex::broker::Message msg;
      msg.Header = orvex::metadata::Metadata(orvex::metadata::Metadata::Map{
          {"Content-Type", "application/json"}, {std::string(orvex::requestid::DefaultKey()), id}});
      msg.Body = nlohmann::json{{"request_id", id}, {"at", fmt::format("{:%FT%TZ}", now)}}.dump();
      if (orvex::Error perr = b->Publish(ctx, kHelloTopic, &msg)) {
        orvex::loggerwrapper::FromIncomingContext(ctx)->Error(ctx, "greeter: hello event not published", perr);
      }
      // Empty at this point, since a failed call returned above; perr is deliberately not passed
      // on.
      return err;
    };
  };
}

orvex::Result<std::string> EventRequestId(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, which the next
  // test turns into an error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("request_id") || !j["request_id"].is_string()) {
    return orvex::Errorf("greeter: not a hello event ({} bytes)", body.size());
  }
  return j["request_id"].get<std::string>();
}

}  // namespace greeter
