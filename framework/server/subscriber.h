// Broker subscribers as both servers see them: the described subscriber that NewSubscriber
// returns, the check of its signatures (ValidateSubscriber, CheckSubscriber), the message handed
// to its handlers (RpcMessage), and the broker handler that decodes a delivered message and calls
// the subscriber's handlers (NewDeliveryHandler), with the few rules in which servers differ.
//
// A subscriber is a function (std::function, a function pointer, or a lambda turned into a
// std::function) taking (context, message), or an object whose exported described methods take
// (context, message); both return orvex::Error. Hand it over as a reflect::Value (or as a
// std::any of a type registered with reflect::Register):
//
//   srv->Subscribe(srv->NewSubscriber("orders", reflect::ValueOf(std::function(
//       [](const Context& ctx, const Order& o) { return Error(); }))));
//   srv->Subscribe(srv->NewSubscriber("orders", reflect::ValueOf(std::make_shared<Orders>())));
//
// Subscribers and messages are immutable once built and may be shared between threads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/server/server.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::server {

// One callable of a subscriber.
struct SubscriberHandler {
  // The method name; empty for a function subscriber.
  std::string name;
  // Its function type (a method's receiver is parameter 0).
  const reflect::Type* func = nullptr;
  // The message parameter and the context parameter, when the signature has them (a function
  // with 1 parameter: message; 2: context, message; a method with 2: receiver, message; 3:
  // receiver, context, message); null otherwise.
  const reflect::Type* req_type = nullptr;
  const reflect::Type* ctx_type = nullptr;
  // The function itself, or the method's member function.
  reflect::Value callable;
};

// How map keys are written: through metadata's Set (canonical: "Topic", "Content-Type"; the
// default server) or as given ("topic"; the gRPC server).
enum class KeyStyle { kCanonical, kPlain };
using EndpointKeys = KeyStyle;

class RpcSubscriber final : public Subscriber {
 public:
  // Describes `subscriber` (see NewSubscriber).
  RpcSubscriber(std::string topic, std::any subscriber, SubscriberOptions opts, KeyStyle keys);
  RpcSubscriber(const RpcSubscriber&) = delete;
  RpcSubscriber& operator=(const RpcSubscriber&) = delete;

  std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const override { return endpoints_; }
  SubscriberOptions Options() const override { return opts_; }
  const std::any& Object() const override { return subscriber_; }
  std::string Topic() const override { return topic_; }

  // The handlers: one for a function, one per exported method (ascending names) of an object.
  const std::vector<SubscriberHandler>& Handlers() const { return handlers_; }
  // The subscriber as a typed value (the receiver of its methods); invalid when its type is
  // not described.
  const reflect::Value& Receiver() const { return rcvr_; }
  // The subscriber's type; null when not described.
  const reflect::Type* Type() const { return rcvr_.Type(); }
  bool IsFunction() const { return Type() != nullptr && Type()->Kind() == reflect::Kind::kFunc; }
  // How its endpoints' metadata keys are written: which server kind described it.
  KeyStyle Keys() const { return keys_; }

 private:
  KeyStyle keys_;
  std::string topic_;
  std::any subscriber_;
  reflect::Value rcvr_;  // refers into subscriber_ (or shares the Value it holds)
  std::vector<SubscriberHandler> handlers_;
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints_;
  SubscriberOptions opts_;
};

// Describes `subscriber` with NewSubscriberOptions(opts); never fails. A function gets one
// handler and the endpoint "Func"; an object (or a pointer to one) one handler and one endpoint
// "Type.Method" per exported method, whether or not it fits (ValidateSubscriber rejects misfits).
// Each endpoint's Request is registry::ExtractSubValue of the function type, its Response is
// empty, and its metadata holds topic = `topic` and subscriber = "true", keyed as `keys` says. A
// subscriber whose type is not described has no handlers and no endpoints.
std::shared_ptr<RpcSubscriber> NewSubscriber(const std::string& topic, std::any subscriber,
                                             const std::vector<SubscriberOption>& opts = {},
                                             KeyStyle keys = KeyStyle::kCanonical);

// The signature text used in the errors below.
inline constexpr std::string_view kSubscriberSignature = "func(context.Context, interface{}) error";

// Whether a message type may be taken: after stripping pointers, an exported name or a type
// without scope (predeclared and unnamed types).
bool IsExportedOrBuiltinType(const reflect::Type* t);

// Checks the signatures of s.Object()'s type: a function takes exactly (context, message), a
// method (receiver, context, message); the message type is exported or built-in; exactly one
// result, of the error type. Returns the first failure ("subscriber Func takes wrong number of
// args: 1 required signature ...", ...). A type that is neither a function nor described, or an
// object without methods, passes.
orvex::Error ValidateSubscriber(const Subscriber& s);

// The checks Subscribe runs before adding, shared by the servers: a record made by the server's
// own NewSubscriber, which describes endpoints with `keys` ("invalid subscriber: expected
// *subscriber" for a record of another kind, which would advertise the wrong keys), with
// handlers ("invalid subscriber: no handler functions"), then ValidateSubscriber.
orvex::Error CheckSubscriber(const std::shared_ptr<Subscriber>& s, KeyStyle keys);

// The message handed to a subscriber handler: the decoded payload, header, topic and content
// type. Codec is empty. `arg` owns the payload and is what the handler's message parameter is
// bound to (the payload itself, or the std::shared_ptr holding it).
class RpcMessage final : public Message {
 public:
  RpcMessage(reflect::Value arg, codec::AnyRef payload, metadata::Metadata header, std::string topic,
             std::string content_type)
      : arg_(std::move(arg)),
        payload_(payload),
        header_(std::move(header)),
        topic_(std::move(topic)),
        content_type_(std::move(content_type)) {}

  codec::AnyRef Body() const override { return payload_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return content_type_; }
  metadata::Metadata Header() const override { return header_; }
  std::string Topic() const override { return topic_; }
  const reflect::Value& Arg() const { return arg_; }

 private:
  reflect::Value arg_;
  codec::AnyRef payload_;
  metadata::Metadata header_;
  std::string topic_;
  std::string content_type_;
};

// What a delivery does differently per server.
struct DeliveryRules {
  // Used (and written into the message's header) when a message has no "Content-Type".
  std::string default_content_type;
  // kCanonical: a missing header becomes metadata::New(), the default content type is written
  // with Set and the handlers' header copy is made with Set; kPlain: an empty map, direct
  // writes, a plain copy.
  KeyStyle keys = KeyStyle::kCanonical;
  // The codec for a content type, or null. Called on the delivering thread.
  std::function<std::shared_ptr<codec::Codec>(const std::string& content_type)> codec_for;
  // How the body is decoded: the codec's ReadBody over the bytes, or its Unmarshal.
  enum class Decode { kReadBody, kUnmarshal } decode = Decode::kReadBody;
};

// The broker handler for one subscriber. For each delivered event: give the message a header
// when it has none; take its content type (else the default, written into the header); find the
// codec (none: codec::ErrUnknownContentType()); then for each handler in order make a new
// message value, decode the body into it (a failure is returned at once; handlers already
// started finish on their own), and call the handler on a thread of its own through the
// HookSubHandler entries of config->Hooks, with the subscriber options' context carrying a copy
// of the header as incoming metadata. Waits for every started handler; the error is none, or
// "subscriber error: " followed by the handlers' error texts joined by "\n" in arrival order.
// An exception while preparing the delivery or in a handler is logged once through
// config->Logger ("panic recovered: WHAT") and becomes
// errors::InternalServerError(config->Name + ".subscriber", "panic recovered: WHAT"): the
// delivery's error, or that handler's error. The handler holds only its arguments, so a broker
// may keep it after the server is gone; it may be called from any number of threads at once.
broker::Handler NewDeliveryHandler(std::shared_ptr<const RpcSubscriber> sub,
                                   std::shared_ptr<const server::Options> config,
                                   DeliveryRules rules);

}  // namespace orvex::server
