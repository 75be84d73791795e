// The validating wrappers: request, response and message bodies that can validate themselves
// (a Validate() returning an orvex::Error, found by codec::AnyRef::HasValidate) are checked
// around a server handler or subscriber; a failed request or message check becomes a framework
// error record (400 Bad Request, 502 Bad Gateway) and the handler is not called.
//
//   server::WrapHandler(validator::NewServerHandlerWrapper());
//   server::WrapSubscriber(validator::NewServerSubscriberWrapper());
//
// Wrappers and the functions they return hold no mutable state (their options are fixed when a
// wrapper is made) and may be called from any thread. The Default*ErrorFunc variables are read
// by NewOptions: replace them during start-up only, before wrappers are made and other threads
// run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/client/client.h"
#include "framework/codec/any_ref.h"
#include "framework/logger/logger.h"
#include "framework/server/server.h"

namespace orvex::validator {

// Turn a validation error into the error to return. `rsp` is absent when the request itself
// failed its check.
using ClientErrorFunc = std::function<orvex::Error(
    const std::shared_ptr<client::Request>& req, codec::AnyConstRef rsp, const orvex::Error& err)>;
using ServerErrorFunc = std::function<orvex::Error(
    const std::shared_ptr<server::Request>& req, codec::AnyConstRef rsp, const orvex::Error& err)>;
using PublishErrorFunc = std::function<orvex::Error(const std::shared_ptr<client::Message>& msg,
                                                    const orvex::Error& err)>;
using SubscribeErrorFunc = std::function<orvex::Error(const std::shared_ptr<server::Message>& msg,
                                                      const orvex::Error& err)>;

// An empty function switches the corresponding check off.
struct Options {
  ClientErrorFunc ClientErrorFn;
  ServerErrorFunc ServerErrorFn;
  PublishErrorFunc PublishErrorFn;
  SubscribeErrorFunc SubscribeErrorFn;
};
using Option = std::function<void(Options&)>;

// The default behaviours. Each returns a record whose Detail is the validation error's text:
// a request with a response given: errors::BadGateway with ID = req->Service(); without one:
// errors::BadRequest with that ID; a message: errors::BadRequest with ID = its Topic().
orvex::Error ClientError(const std::shared_ptr<client::Request>& req, codec::AnyConstRef rsp,
                         const orvex::Error& err);
orvex::Error ServerError(const std::shared_ptr<server::Request>& req, codec::AnyConstRef rsp,
                         const orvex::Error& err);
orvex::Error PublishError(const std::shared_ptr<client::Message>& msg, const orvex::Error& err);
orvex::Error SubscribeError(const std::shared_ptr<server::Message>& msg, const orvex::Error& err);

inline ClientErrorFunc DefaultClientErrorFunc = ClientError;
inline ServerErrorFunc DefaultServerErrorFunc = ServerError;
inline PublishErrorFunc DefaultPublishErrorFunc = PublishError;
inline SubscribeErrorFunc DefaultSubscribeErrorFunc = SubscribeError;

// The four Default*ErrorFunc values, then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

// Given next, returns a function of (ctx, req, rsp) that:
//   1. when req->Body() can validate itself and ClientErrorFn is set, validates it; on failure
//      returns ClientErrorFn(req viewed as a client request, no response, the error) without
//      calling next (ServerErrorFn is not used here);
//   2. calls next and returns its error, if any;
//   3. when rsp can validate itself and fails, logs a warning through FromIncomingContext(ctx):
//      "handler: <req->Endpoint()> rsp validation err: <error>"; the call still succeeds;
//   4. returns no error.
server::HandlerWrapper NewServerHandlerWrapper(const std::vector<Option>& opts = {});

// Given next, returns a function of (ctx, msg) that, when msg->Body() can validate itself and
// SubscribeErrorFn is set, validates it and on failure returns SubscribeErrorFn(msg, error)
// without calling next; otherwise returns next's result.
server::SubscriberWrapper NewServerSubscriberWrapper(const std::vector<Option>& opts = {});

// The logger the context carries; otherwise the default logger's Fields with one value, the map
// {"x-request-id": id}, where id is the incoming request id (requestid::GetIncomingRequestId)
// or, when there is none, a fresh version-4 UUID (the all-zero UUID when generation fails).
std::shared_ptr<logger::Logger> FromIncomingContext(const orvex::Context& ctx);

}  // namespace orvex::validator
