/*
 * Checks bodies around server handlers and subscribers and turns a failed check into an error or a
 * log line. A wrapper fixes its options once and shares them with the functions it returns. For
 * requests, the body check runs before the handler and can stop it, while the response check runs
 * only after success and can only warn. Message bodies are checked before the subscriber function
 * in the same way. Warnings go through FromIncomingContext, which finds or builds a logger that
 * can be tied to the request.
 */
#include "framework/voduz/wrapper/validator/validator.h"

#include <utility>

#include "framework/errors/errors.h"
#include "framework/util/id/id.h"
#include "framework/voduz/wrapper/requestid/requestid.h"

namespace orvex::validator {
namespace {

constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// A server request seen through the client request interface, which it fully covers.
class ClientRequestView final : public client::Request {
 public:
  // Shares ownership of the request, so an error function may keep the view after the call has
  // returned.
  explicit ClientRequestView(std::shared_ptr<server::Request> req) : req_(std::move(req)) {}

  codec::AnyConstRef Body() const override { return req_->Body(); }
  std::shared_ptr<codec::Codec> Codec() const override { return req_->Codec(); }
  std::string ContentType() const override { return req_->ContentType(); }
  std::string Endpoint() const override { return req_->Endpoint(); }
  std::string Method() const override { return req_->Method(); }
  std::string Service() const override { return req_->Service(); }
  bool Stream() const override { return req_->Stream(); }

 private:
  std::shared_ptr<server::Request> req_;
};

// The mere presence of a response picks the record: with one the fault is reported as 502, without
// one as 400. The response's content is not looked at.
orvex::Error RequestError(std::string id, codec::AnyConstRef rsp, const orvex::Error& err) {
  if (!rsp.IsAbsent()) return errors::BadGateway(std::move(id), "{}", err);
  return errors::BadRequest(std::move(id), "{}", err);
}

}  // namespace

orvex::Error ClientError(const std::shared_ptr<client::Request>& req, codec::AnyConstRef rsp,
                         const orvex::Error& err) {
  return RequestError(req->Service(), rsp, err);
}

orvex::Error ServerError(const std::shared_ptr<server::Request>& req, codec::AnyConstRef rsp,
                         const orvex::Error& err) {
  return RequestError(req->Service(), rsp, err);
}

orvex::Error PublishError(const std::shared_ptr<client::Message>& msg, const orvex::Error& err) {
  return errors::BadRequest(msg->Topic(), "{}", err);
}

orvex::Error SubscribeError(const std::shared_ptr<server::Message>& msg, const orvex::Error& err) {
  return errors::BadRequest(msg->Topic(), "{}", err);
}

Options NewOptions(const std::vector<Option>& opts) {
  // Copies the Default variables as they are now, by position in the order of the fields of
  // Options. Replacing a variable later does not change options already made.
  Options o{DefaultClientErrorFunc, DefaultServerErrorFunc, DefaultPublishErrorFunc,
            DefaultSubscribeErrorFunc};
  for (const auto& opt : opts) {
    // Empty options are skipped, since calling an empty std::function throws
    // std::bad_function_call.
    if (opt) opt(o);
  }
  return o;
}

server::HandlerWrapper NewServerHandlerWrapper(const std::vector<Option>& opts) {
  // One immutable copy serves all handlers wrapped by the result, so concurrent calls need no
  // lock.
  auto o = std::make_shared<const Options>(NewOptions(opts));
  return [o](server::HandlerFunc next) -> server::HandlerFunc {
    return [o, next = std::move(next)](const orvex::Context& ctx,
                                       const std::shared_ptr<server::Request>& req,
                                       codec::AnyRef rsp) -> orvex::Error {
      if (o->ClientErrorFn) {
        codec::AnyRef body = req->Body();
        if (body.HasValidate()) {
          if (orvex::Error verr = body.Validate()) {
            // Passing nullptr marks the response as absent, which makes the default function
            // answer 400 and not 502.
            return o->ClientErrorFn(std::make_shared<ClientRequestView>(req), nullptr, verr);
          }
        }
      }
      // A failed handler ends the call here, so its response is never validated.
      if (orvex::Error err = next(ctx, req, rsp)) return err;
      if (rsp.HasValidate()) {
        if (orvex::Error verr = rsp.Validate()) {
          std::shared_ptr<logger::Logger> l = FromIncomingContext(ctx);
          // Testing the level first avoids the Endpoint() call and the formatting when warnings
          // are off.
          if (l->V(logger::WarnLevel)) {
            l->Warnf(ctx, "handler: {} rsp validation err: {}", req->Endpoint(), verr);
          }
        }
      }
      return {};
    };
  };
}

server::SubscriberWrapper NewServerSubscriberWrapper(const std::vector<Option>& opts) {
  auto o = std::make_shared<const Options>(NewOptions(opts));
  return [o](server::SubscriberFunc next) -> server::SubscriberFunc {
    return [o, next = std::move(next)](const orvex::Context& ctx,
                                       const std::shared_ptr<server::Message>& msg) -> orvex::Error {
      // With an empty function there would be no way to report a failure, so Validate() is not
      // even called.
      if (o->SubscribeErrorFn) {
        codec::AnyRef body = msg->Body();
        if (body.HasValidate()) {
          if (orvex::Error verr = body.Validate()) return o->SubscribeErrorFn(msg, verr);
        }
      }
      return next(ctx, msg);
    };
  };
}

std::shared_ptr<logger::Logger> FromIncomingContext(const orvex::Context& ctx) {
  // A logger from the context is returned as it is, without an added id field.
  if (std::shared_ptr<logger::Logger> l = logger::FromContext(ctx)) return l;
  auto [id, ok] = requestid::GetIncomingRequestId(ctx);
  if (!ok) {
    // The fresh id is not written back to the context, so two calls on the same context without an
    // id give loggers with different ids.
    orvex::Result<std::string> uuid = id::NewUUID();
    id = uuid.ok() ? std::move(uuid).value() : std::string(kZeroUUID);
  }
  return logger::DefaultLogger()->Fields(
      {logger::Value(logger::Value::Map{{std::string(requestid::lowCaseKey), std::move(id)}})});
}

}  // namespace orvex::validator
