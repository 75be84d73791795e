/*
 * Turns a plain function, or an object with methods, into message handlers for a broker topic. The
 * constructor reflects over the value once and keeps a handler description and a registry endpoint
 * per function or method. CheckSubscriber and ValidateSubscriber vet the signatures separately,
 * since construction accepts wrong ones without an error. NewDeliveryHandler then builds the
 * callback the broker runs: it picks a codec by content type, decodes the body anew for each
 * handler, runs the handlers on their own threads and joins their errors into one.
 */
#include "framework/server/subscriber.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/base/chan.h"
#include "framework/errors/errors.h"
#include "framework/register/extract.h"

namespace orvex::server {
namespace {

using reflect::Kind;

// Null when the function has no parameter `i`, so a caller can ask without checking the count
// first.
const reflect::Type* Param(const reflect::Type* fn, size_t i) {
  return i < fn->NumIn() ? fn->In(i) : nullptr;
}

// The handlers of a described subscriber type, and its type name (empty for a function).
struct Described {
  std::string type_name;
  std::vector<SubscriberHandler> handlers;
};

// Describes a function as one handler and any other value as one handler per method. An unexpected
// parameter count is still recorded, with `req_type` left null: CheckSignature can then report it,
// and NewTarget refuses to deliver to it. An invalid value gives no handlers.
Described Describe(const reflect::Value& rcvr) {
  Described d;
  const reflect::Type* t = rcvr.Type();
  if (t == nullptr) return d;
  if (t->Kind() == Kind::kFunc) {
    SubscriberHandler h;
    h.func = t;
    h.callable = rcvr;
    // One parameter is the message alone, two are context and message. The one-parameter form is
    // described here, but ValidateSubscriber accepts only the form with a context.
    if (t->NumIn() == 1) {
      h.req_type = Param(t, 0);
    } else if (t->NumIn() == 2) {
      h.ctx_type = Param(t, 0);
      h.req_type = Param(t, 1);
    }
    d.handlers.push_back(std::move(h));
    return d;
  }
  // The name comes from the pointee, so a pointer to Foo is named Foo, while the methods below are
  // still looked up on the type as given.
  const reflect::Type* named = t->Kind() == Kind::kPointer && t->Elem() ? t->Elem() : t;
  d.type_name = std::string(named->Name());
  for (const reflect::Method& m : t->Methods()) {
    SubscriberHandler h;
    h.name = std::string(m.Name());
    h.func = m.Type();
    h.callable = m.Func();
    // A method's parameter 0 is its receiver, so the counts are one higher than for a function:
    // with three, 1 is the context and 2 the message.
    if (h.func->NumIn() == 2) {
      h.req_type = Param(h.func, 1);
    } else if (h.func->NumIn() == 3) {
      h.ctx_type = Param(h.func, 1);
      h.req_type = Param(h.func, 2);
    }
    d.handlers.push_back(std::move(h));
  }
  return d;
}

// `want_in` counts the receiver: 2 for a function, 3 for a method. The count must be checked
// first, because the message is then read at `want_in - 1`, which is out of range for a shorter
// list. A method taking only a message has 2 parameters and fails here with "wrong number of args:
// 2".
Error CheckSignature(const std::string& who, const std::string& type_name,
                     const reflect::Type* fn, size_t want_in) {
  if (fn->NumIn() != want_in) {
    return Errorf("subscriber {} takes wrong number of args: {} required signature {}", who,
                  fn->NumIn(), kSubscriberSignature);
  }
  const reflect::Type* msg = fn->In(want_in - 1);
  if (!IsExportedOrBuiltinType(msg)) {
    // A method's text names the type alone, a function's "subscriber Func".
    return type_name.empty()
               ? Errorf("subscriber {} argument type not exported: {}", who, msg->String())
               : Errorf("{} argument type not exported: {}", type_name, msg->String());
  }
  if (fn->NumOut() != 1) {
    return Errorf("subscriber {} has wrong number of return values: {} require signature {}", who,
                  fn->NumOut(), kSubscriberSignature);
  }
  // Types are compared by descriptor address, not by name.
  if (fn->Out(0) != reflect::ErrorType()) {
    return Errorf("subscriber {} returns {} not error", who, fn->Out(0)->String());
  }
  return {};
}

}  // namespace

RpcSubscriber::RpcSubscriber(std::string topic, std::any subscriber, SubscriberOptions opts,
                             KeyStyle keys)
    : keys_(keys), topic_(std::move(topic)), subscriber_(std::move(subscriber)), opts_(std::move(opts)) {
  // Taken from the member: a reference into a std::any must not outlive where it points.
  rcvr_ = reflect::FromAny(subscriber_);
  Described d = Describe(rcvr_);
  handlers_ = std::move(d.handlers);
  // Endpoints are built in handler order, so both lists share their indexes. A method Handle of
  // type Foo is named "Foo.Handle".
  for (const SubscriberHandler& h : handlers_) {
    auto ep = std::make_shared<registry::Endpoint>();
    ep->Name = IsFunction() ? std::string("Func") : d.type_name + "." + h.name;
    ep->Request = registry::ExtractSubValue(h.func);
    ep->Metadata = metadata::New();
    if (keys == KeyStyle::kCanonical) {
      ep->Metadata.Set("topic", topic_, "subscriber", "true");
    } else {
      // Written straight into the underlying map, so the keys stay spelled exactly as here.
      ep->Metadata.Raw()["topic"] = topic_;
      ep->Metadata.Raw()["subscriber"] = "true";
    }
    endpoints_.push_back(std::move(ep));
  }
}

std::shared_ptr<RpcSubscriber> NewSubscriber(const std::string& topic, std::any subscriber,
                                             const std::vector<SubscriberOption>& opts,
                                             KeyStyle keys) {
  return std::make_shared<RpcSubscriber>(topic, std::move(subscriber), NewSubscriberOptions(opts),
                                         keys);
}

// Strips every pointer level before judging, so a pointer to a pointer to T is judged as T. A type
// without a package path counts as built in; null is refused.
bool IsExportedOrBuiltinType(const reflect::Type* t) {
  while (t != nullptr && t->Kind() == Kind::kPointer && t->Elem() != nullptr) t = t->Elem();
  if (t == nullptr) return false;
  return t->IsExported() || t->PkgPath().empty();
}

Error ValidateSubscriber(const Subscriber& s) {
  const reflect::Value v = reflect::FromAny(s.Object());
  // A value reflection cannot describe passes unchecked. So does a type without methods, which
  // CheckSubscriber turns away itself.
  if (!v.IsValid()) return {};
  const Described d = Describe(v);
  // `front()` is valid here because Describe adds exactly one handler for a function.
  if (v.Kind() == Kind::kFunc) return CheckSignature("Func", "", d.handlers.front().func, 2);
  for (const SubscriberHandler& h : d.handlers) {
    if (Error err = CheckSignature(d.type_name + "." + h.name, d.type_name, h.func, 3)) return err;
  }
  return {};
}

// Accepts only an RpcSubscriber built with the same key style; a null pointer, another
// implementation or the other style all get the same error. The handler count is tested before the
// signatures because validation has nothing to fail on when there are none.
Error CheckSubscriber(const std::shared_ptr<Subscriber>& s, KeyStyle keys) {
  const auto* rs = dynamic_cast<const RpcSubscriber*>(s.get());
  if (rs == nullptr || rs->Keys() != keys) return Error::New("invalid subscriber: expected *subscriber");
  if (rs->Handlers().empty()) return Error::New("invalid subscriber: no handler functions");
  return ValidateSubscriber(*rs);
}

namespace {

// A new message value of `req` for one delivery: what the codec fills, and what the handler's
// parameter is bound to (the same value, or the std::shared_ptr that holds it).
struct Target {
  reflect::Value arg;
  reflect::Value payload;
};

Result<Target> NewTarget(const reflect::Type* req) {
  if (req == nullptr) return Error::New("subscriber: no message parameter");
  Target t;
  // An owning pointer parameter needs two steps: make the pointer, then give it a fresh object.
  // The codec fills that object through `payload`, while the handler is bound to the pointer in
  // `arg`.
  if (req->Kind() == Kind::kPointer && req->Ownership() != reflect::Ownership::kRaw) {
    t.arg = reflect::New(req);
    if (!t.arg.IsValid()) return Errorf("subscriber: cannot make a new {}", req->String());
    if (Error err = t.arg.SetNew()) return err;
    t.payload = t.arg.Elem();
  } else {
    // For a raw pointer the pointee itself is made, so T and T* parameters both start from a T
    // value that `arg` and `payload` share.
    const reflect::Type* made = req->Kind() == Kind::kPointer ? req->Elem() : req;
    t.payload = reflect::New(made);
    if (!t.payload.IsValid()) return Errorf("subscriber: cannot make a new {}", made->String());
    t.arg = t.payload;
  }
  // A std::shared_ptr<const T> parameter: its object cannot be filled.
  if (!t.payload.Ref()) return Errorf("subscriber: cannot decode into {}", req->String());
  return t;
}

Error Decode(const codec::Codec& cdc, DeliveryRules::Decode how, const std::string& body,
             codec::AnyRef target) {
  if (how == DeliveryRules::Decode::kUnmarshal) return cdc.Unmarshal(body, target);
  std::istringstream in(body);
  return cdc.ReadBody(in, target);
}

// Sized for one result per handler, as each handler thread posts once.
struct HandlerResults {
  explicit HandlerResults(size_t n) : errors(n) {}
  Chan<Error> errors;
};

}  // namespace

// The returned callback blocks until every started handler has posted, unless preparation fails
// first. The rules sit behind a shared pointer, so copies of the callback share one set.
broker::Handler NewDeliveryHandler(std::shared_ptr<const RpcSubscriber> sub,
                                   std::shared_ptr<const server::Options> config,
                                   DeliveryRules rules) {
  return [sub = std::move(sub), config = std::move(config),
          rules = std::make_shared<const DeliveryRules>(std::move(rules))](
             const std::shared_ptr<broker::Event>& event) -> Error {
    // An exception, while preparing the delivery or in a handler, becomes the internal server
    // error record of this server's subscribers, with one error log line; the next delivery
    // goes on as usual.
    auto recovered = [config](const std::string& what) {
      // `config` is captured by value because copies of this lambda go into detached threads,
      // which may still run after the delivery has returned.
      const auto& log = config->Logger;
      if (log && log->V(logger::ErrorLevel)) log->Error(config->Context, "panic recovered: " + what);
      return errors::InternalServerError(config->Name + ".subscriber", "panic recovered: {}", what);
    };
    // What the handler threads post to; it outlives an early return on a decoding failure.
    std::shared_ptr<HandlerResults> results;
    size_t started = 0;
    try {
      broker::Message* msg = event ? event->Message() : nullptr;
      if (msg == nullptr) return Error::New("subscriber: event without a message");
      const bool canonical = rules->keys == KeyStyle::kCanonical;
      // The lookup and the default content type below need a header map to work on, so an absent
      // header is replaced in the event's own message.
      if (msg->Header.IsAbsent()) msg->Header = canonical ? metadata::New() : metadata::Metadata(metadata::Metadata::Map{});
      std::string ct;
      if (auto it = msg->Header.Raw().find(std::string(metadata::HeaderContentType));
          it != msg->Header.Raw().end()) {
        ct = it->second;
      }
      // A missing and an empty content type are treated alike. The default is also written back to
      // the header, so the handler context and the message carry the type actually used to decode.
      if (ct.empty()) {
        ct = rules->default_content_type;
        if (canonical) {
          msg->Header.Set(metadata::HeaderContentType, ct);
        } else {
          msg->Header.Raw()[std::string(metadata::HeaderContentType)] = ct;
        }
      }
      std::shared_ptr<codec::Codec> cdc = rules->codec_for ? rules->codec_for(ct) : nullptr;
      if (!cdc) return codec::ErrUnknownContentType();

      metadata::Metadata hdr;
      if (canonical) {
        hdr = metadata::New(msg->Header.Len());
        for (const auto& [k, v] : msg->Header) hdr.Set(k, v);
      } else {
        hdr = metadata::Metadata(msg->Header.Raw());
      }
      const orvex::Context hctx = metadata::NewIncomingContext(sub->Options().Context, hdr);

      const auto& handlers = sub->Handlers();
      results = std::make_shared<HandlerResults>(handlers.size());
      const bool with_receiver = !sub->IsFunction();
      for (const SubscriberHandler& h : handlers) {
        // Each handler gets its own decoded value, so handlers running in parallel do not share a
        // message object. If the second of three fails to decode, the delivery returns that error
        // at once while the first handler runs on uncollected.
        auto target = NewTarget(h.req_type);
        if (!target.ok()) return target.error();
        if (Error err = Decode(*cdc, rules->decode, msg->Body.bytes(), target->payload.Ref())) {
          return err;
        }
        // Holding `sub` keeps the subscriber and its receiver alive until the detached thread has
        // made the call.
        FuncSubHandler call = [sub, &h, with_receiver](const orvex::Context& c,
                                                       const std::shared_ptr<Message>& message) {
          // The message's own argument when it is one of ours, else its body as it is (a hook
          // may hand on a message of its own).
          const auto* ours = dynamic_cast<const RpcMessage*>(message.get());
          reflect::Arg body = ours != nullptr && ours->Arg().IsValid() ? reflect::Arg(ours->Arg())
                                                                       : reflect::Arg(message->Body());
          // Three slots cover the longest form: receiver, context, message. A function with a
          // context uses two, and the order must match the parameter order found by Describe.
          reflect::Arg args[3];
          size_t n = 0;
          if (with_receiver) args[n++] = reflect::Arg(sub->Receiver());
          if (h.ctx_type != nullptr) args[n++] = reflect::Arg(c);
          args[n++] = body;
          return h.callable.Invoke(std::span<const reflect::Arg>(args, n));
        };
        // Wrapped before the thread starts, so hooks run on the handler's thread and an exception
        // from one is recovered there too.
        call = options::ApplyHooks<HookSubHandler>(config->Hooks, std::move(call));
        auto message = std::make_shared<RpcMessage>(target->arg, target->payload.Ref(), msg->Header,
                                                    sub->Topic(), ct);
        // Every handler posts exactly one result, also when it throws, so the delivery never
        // waits for a result that cannot come.
        std::thread([call = std::move(call), hctx, message, results, recovered] {
          Error err;
          try {
            err = call(hctx, message);
          } catch (const std::exception& e) {
            err = recovered(e.what());
          } catch (...) {
            err = recovered("unknown exception");
          }
          results->errors.Send(err);
        }).detach();
        // Counted only once the thread exists, so the loop below waits for exactly as many results
        // as will be posted.
        ++started;
      }
    } catch (const std::exception& e) {
      // Covers the delivering thread only, for instance when a thread cannot be created;
      // exceptions in handlers are caught on their own threads.
      return recovered(e.what());
    } catch (...) {
      return recovered("unknown exception");
    }

    std::vector<std::string> texts;
    for (size_t i = 0; i < started; ++i) {
      // Results arrive in the order handlers finish, so the joined text follows that order: if two
      // of three fail with "a" and then "b", the error lists a and b on separate lines.
      std::optional<Error> err = results->errors.Recv();
      if (err && *err) texts.push_back(err->Text());
    }
    if (texts.empty()) return {};
    return Errorf("subscriber error: {}", fmt::join(texts, "\n"));
  };
}

}  // namespace orvex::server
