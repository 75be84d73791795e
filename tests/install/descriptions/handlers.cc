// One handler per case (CASE_<name>), described by a generated description. Only the case
// "accepted" compiles; check.sh expects each other one to fail with its one message.
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "descriptions.orvex.h"
#include "nopackage.orvex.h"

namespace check = descgen::check;
using orvex::Context;
using orvex::Error;
using Stream = std::shared_ptr<orvex::server::Stream>;

#if defined(CASE_accepted)
// Every accepted form: a const method, a noexcept one, an overload of another shape beside the
// right one, a method inherited from a public base, a nested message type.
struct Base {
  Error Listen(const Context&, Stream) const;
};
class Handler : public Base {
 public:
  Error SayHello(const Context&, const check::Request&, check::Reply*) const noexcept;
  Error SayHello(const check::Request&);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

using D = orvex::reflect::Describe<Handler>;
static_assert(D::kName == "Greeter");
static_assert(std::tuple_size_v<std::remove_const_t<decltype(D::kMethods)>> == 4);
static_assert(std::get<0>(D::kMethods).name == "SayHello");
// The const overload of the rpc's shape, not the other one.
static_assert(std::is_same_v<decltype(std::get<0>(D::kMethods).ptr),
                             Error (Handler::*)(const Context&, const check::Request&,
                                                check::Reply*) const>);
static_assert(std::get<1>(D::kMethods).name == "Count");
static_assert(std::get<2>(D::kMethods).name == "Chat");
static_assert(std::get<3>(D::kMethods).name == "Listen");
// The base's method, called on the handler.
static_assert(std::is_same_v<decltype(std::get<3>(D::kMethods).ptr),
                             Error (Handler::*)(const Context&, Stream) const>);
static_assert(orvex::reflect::IsHandler<Handler>());

// A service of no package, in the global namespace, taking a well-known type.
class PlainHandler {
 public:
  Error Ping(const Context&, const google::protobuf::Empty&, PingReply*);
};
template <>
struct orvex::reflect::Describe<PlainHandler> : ::PlainDescription<PlainHandler> {};
static_assert(orvex::reflect::Describe<PlainHandler>::kName == "Plain");
static_assert(orvex::reflect::IsHandler<PlainHandler>());

#elif defined(CASE_incomplete)
// Described before it is defined.
class Handler;
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};
class Handler {};

#elif defined(CASE_missing_unary)
class Handler {
 public:
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_private_unary)
class Handler {
 public:
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);

 private:
  Error SayHello(const Context&, const check::Request&, check::Reply*);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_overloads_unary)
// Overloads, none of them of the rpc's shape.
class Handler {
 public:
  Error SayHello(const check::Request&);
  Error SayHello(const Context&, const check::Request&, check::Reply&);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_wrong_reply)
class Handler {
 public:
  Error SayHello(const Context&, const check::Request&, check::Reply&);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_wrong_result)
class Handler {
 public:
  void SayHello(const Context&, const check::Request&, check::Reply*);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_wrong_nested)
// The outer message instead of the nested one the rpc takes.
class Handler {
 public:
  Error SayHello(const Context&, const check::Request&, check::Reply*);
  Error Count(const Context&, const check::Request&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_missing_stream)
class Handler {
 public:
  Error SayHello(const Context&, const check::Request&, check::Reply*);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Listen(const Context&, Stream);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_wrong_stream)
// A unary shape for a server-streaming rpc.
class Handler {
 public:
  Error SayHello(const Context&, const check::Request&, check::Reply*);
  Error Count(const Context&, const check::Request_Inner&, check::Reply*);
  Error Chat(const Context&, Stream);
  Error Listen(const Context&, const check::Request&, check::Reply*);
};
template <>
struct orvex::reflect::Describe<Handler> : check::GreeterDescription<Handler> {};

#elif defined(CASE_lower_rpc)
class Handler {
 public:
  Error shout(const Context&, const check::Request&, check::Reply*);
};
template <>
struct orvex::reflect::Describe<Handler> : check::LowerDescription<Handler> {};

#elif defined(CASE_lower_service)
class Handler {
 public:
  Error Ping(const Context&, const google::protobuf::Empty&, PingReply*);
};
template <>
struct orvex::reflect::Describe<Handler> : ::lowercaseDescription<Handler> {};

#elif defined(CASE_empty_service)
class Handler {};
template <>
struct orvex::reflect::Describe<Handler> : check::EmptyDescription<Handler> {};

#else
#error "no case defined"
#endif

// What registering the handler looks at.
void Register() { orvex::reflect::CheckHandler<Handler>(); }
