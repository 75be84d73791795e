// The described subscriber that NewSubscriber returns, the check of its signatures
// (ValidateSubscriber) and the record handed to its handlers (RpcMessage).
//
// What a subscriber's functions look like comes from the reflection facility; until it exists,
// NewSubscriber yields a subscriber without handlers (which Subscribe rejects), and callers that
// know their functions describe them with NewSubscriberWithMethods. Subscribers and messages are
// immutable once built and may be shared between threads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/server/server.h"

namespace orvex::server {

// One callable of a subscriber, as describing the subscriber's type yields it.
struct SubscriberMethod {
  // The method name; empty for a function subscriber.
  std::string name;
  // Parameter and result counts (a method's receiver counts as a parameter).
  int params = 2;
  int results = 1;
  // The message parameter's type: exported or built-in, and its full text.
  bool message_exported = true;
  std::string message_type;
  // The result's type: the error type or not, and its full text.
  bool returns_error = true;
  std::string result_type = "error";
  // The message type's name for the endpoint's Request (registry's ExtractSubValue).
  std::string request;
  // A fresh, empty message to decode into: its owner and the reference a codec fills.
  std::function<std::pair<std::shared_ptr<void>, codec::AnyRef>()> new_target;
  // Calls the function or method (with the receiver, and the context when it takes one).
  std::function<orvex::Error(const orvex::Context&, codec::AnyRef body)> call;
};

// A new_target for messages of type T.
template <typename T>
std::pair<std::shared_ptr<void>, codec::AnyRef> NewTarget() {
  auto owner = std::make_shared<T>();
  codec::AnyRef ref(*owner);
  return {std::move(owner), ref};
}

// How endpoint metadata keys are written: through metadata's Set ("Topic", "Subscriber": the
// default server) or as given ("topic", "subscriber": the gRPC server).
enum class EndpointKeys { kCanonical, kPlain };

class RpcSubscriber final : public Subscriber {
 public:
  RpcSubscriber(std::string topic, std::any subscriber, std::string type_name,
                std::vector<SubscriberMethod> methods,
                std::vector<std::shared_ptr<registry::Endpoint>> endpoints, SubscriberOptions opts);

  std::vector<std::shared_ptr<registry::Endpoint>> Endpoints() const override { return endpoints_; }
  SubscriberOptions Options() const override { return opts_; }
  const std::any& Object() const override { return subscriber_; }
  std::string Topic() const override { return topic_; }

  // The handlers, one per function or method, in method order.
  const std::vector<SubscriberMethod>& Methods() const { return methods_; }
  // The object's type name; empty for a function subscriber.
  const std::string& TypeName() const { return type_name_; }
  bool IsFunction() const { return type_name_.empty(); }

 private:
  std::string topic_;
  std::any subscriber_;
  std::string type_name_;
  std::vector<SubscriberMethod> methods_;
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints_;
  SubscriberOptions opts_;
};

// Describes `subscriber` with NewSubscriberOptions(opts). Without type descriptions it has no
// handlers and no endpoints. Never fails.
std::shared_ptr<Subscriber> NewSubscriber(const std::string& topic, std::any subscriber,
                                          const std::vector<SubscriberOption>& opts = {});

// Describes a subscriber whose callables are known: a function (`type_name` empty, exactly one
// method, endpoint "Func") or an object (`type_name` its type's name, one method per public
// method in ascending order of name, endpoints "Type.Method"). Each endpoint has the method's
// `request`, an empty Response and the metadata topic = `topic`, subscriber = "true", keyed as
// `keys` says.
std::shared_ptr<RpcSubscriber> NewSubscriberWithMethods(
    const std::string& topic, std::any subscriber, std::string type_name,
    std::vector<SubscriberMethod> methods, const std::vector<SubscriberOption>& opts = {},
    EndpointKeys keys = EndpointKeys::kCanonical);

// The signature text used in the errors below.
inline constexpr std::string_view kSubscriberSignature = "func(context.Context, interface{}) error";

// Checks the signatures of a described subscriber: a function takes exactly (context, message),
// a method (receiver, context, message); the message type is exported or built-in; exactly one
// result, of the error type. Returns the first failure ("subscriber Func takes wrong number of
// args: 1 required signature ...", ...). A subscriber of another record type, or an object without
// methods, passes.
orvex::Error ValidateSubscriber(const Subscriber& s);

// The checks Subscribe runs before adding, shared by the servers: a record made by
// NewSubscriber ("invalid subscriber: expected *subscriber"), with handlers ("invalid subscriber:
// no handler functions"), then ValidateSubscriber.
orvex::Error CheckSubscriber(const std::shared_ptr<Subscriber>& s);

// The message handed to a subscriber handler: the decoded payload (owned), header, topic and
// content type. Codec is empty.
class RpcMessage final : public Message {
 public:
  RpcMessage(std::shared_ptr<void> owner, codec::AnyRef payload, metadata::Metadata header,
             std::string topic, std::string content_type)
      : owner_(std::move(owner)),
        payload_(payload),
        header_(std::move(header)),
        topic_(std::move(topic)),
        content_type_(std::move(content_type)) {}

  codec::AnyRef Body() const override { return payload_; }
  std::shared_ptr<codec::Codec> Codec() const override { return nullptr; }
  std::string ContentType() const override { return content_type_; }
  metadata::Metadata Header() const override { return header_; }
  std::string Topic() const override { return topic_; }

 private:
  std::shared_ptr<void> owner_;
  codec::AnyRef payload_;
  metadata::Metadata header_;
  std::string topic_;
  std::string content_type_;
};

}  // namespace orvex::server
