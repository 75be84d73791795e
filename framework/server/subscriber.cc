#include "framework/server/subscriber.h"

#include <fmt/format.h>

#include <utility>

namespace orvex::server {

RpcSubscriber::RpcSubscriber(std::string topic, std::any subscriber, std::string type_name,
                             std::vector<SubscriberMethod> methods,
                             std::vector<std::shared_ptr<registry::Endpoint>> endpoints,
                             SubscriberOptions opts)
    : topic_(std::move(topic)),
      subscriber_(std::move(subscriber)),
      type_name_(std::move(type_name)),
      methods_(std::move(methods)),
      endpoints_(std::move(endpoints)),
      opts_(std::move(opts)) {}

std::shared_ptr<Subscriber> NewSubscriber(const std::string& topic, std::any subscriber,
                                          const std::vector<SubscriberOption>& opts) {
  return std::make_shared<RpcSubscriber>(topic, std::move(subscriber), std::string(),
                                         std::vector<SubscriberMethod>{},
                                         std::vector<std::shared_ptr<registry::Endpoint>>{},
                                         NewSubscriberOptions(opts));
}

std::shared_ptr<RpcSubscriber> NewSubscriberWithMethods(const std::string& topic,
                                                        std::any subscriber, std::string type_name,
                                                        std::vector<SubscriberMethod> methods,
                                                        const std::vector<SubscriberOption>& opts,
                                                        EndpointKeys keys) {
  std::vector<std::shared_ptr<registry::Endpoint>> endpoints;
  for (const auto& m : methods) {
    auto ep = std::make_shared<registry::Endpoint>();
    ep->Name = type_name.empty() ? std::string("Func") : type_name + "." + m.name;
    ep->Request = m.request;
    ep->Metadata = metadata::New();
    if (keys == EndpointKeys::kCanonical) {
      ep->Metadata.Set("topic", topic, "subscriber", "true");
    } else {
      ep->Metadata.Raw()["topic"] = topic;
      ep->Metadata.Raw()["subscriber"] = "true";
    }
    endpoints.push_back(std::move(ep));
  }
  return std::make_shared<RpcSubscriber>(topic, std::move(subscriber), std::move(type_name),
                                         std::move(methods), std::move(endpoints),
                                         NewSubscriberOptions(opts));
}

Error ValidateSubscriber(const Subscriber& s) {
  const auto* rs = dynamic_cast<const RpcSubscriber*>(&s);
  if (rs == nullptr) return {};
  if (rs->IsFunction()) {
    if (rs->Methods().empty()) return {};
    const SubscriberMethod& m = rs->Methods().front();
    if (m.params != 2) {
      return Errorf("subscriber {} takes wrong number of args: {} required signature {}", "Func",
                    m.params, kSubscriberSignature);
    }
    if (!m.message_exported) {
      return Errorf("subscriber {} argument type not exported: {}", "Func", m.message_type);
    }
    if (m.results != 1) {
      return Errorf("subscriber {} has wrong number of return values: {} require signature {}",
                    "Func", m.results, kSubscriberSignature);
    }
    if (!m.returns_error) return Errorf("subscriber {} returns {} not error", "Func", m.result_type);
    return {};
  }
  const std::string& type = rs->TypeName();
  for (const SubscriberMethod& m : rs->Methods()) {
    if (m.params != 3) {
      return Errorf("subscriber {}.{} takes wrong number of args: {} required signature {}", type,
                    m.name, m.params, kSubscriberSignature);
    }
    if (!m.message_exported) return Errorf("{} argument type not exported: {}", type, m.message_type);
    if (m.results != 1) {
      return Errorf("subscriber {}.{} has wrong number of return values: {} require signature {}",
                    type, m.name, m.results, kSubscriberSignature);
    }
    if (!m.returns_error) {
      return Errorf("subscriber {}.{} returns {} not error", type, m.name, m.result_type);
    }
  }
  return {};
}

Error CheckSubscriber(const std::shared_ptr<Subscriber>& s) {
  const auto* rs = dynamic_cast<const RpcSubscriber*>(s.get());
  if (rs == nullptr) return Error::New("invalid subscriber: expected *subscriber");
  if (rs->Methods().empty()) return Error::New("invalid subscriber: no handler functions");
  return ValidateSubscriber(*rs);
}

}  // namespace orvex::server
