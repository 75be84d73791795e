// Compile-time shape checks for handler objects: the classes whose described methods a server
// serves as RPCs. Include reflect.h.
//
//   template <>
//   struct orvex::reflect::Describe<Greeter> {
//     static constexpr auto kMethods = reflect::HandlerMethods(     // checked here
//         reflect::Entry("Hello", &Greeter::Hello),
//         reflect::Entry("Watch", &Greeter::Watch));
//   };
//   reflect::CheckHandler<Greeter>();   // checks a description made with plain Methods too
//
// A handler method has one of two shapes (const-qualified member functions are fine):
//   unary:     orvex::Error M(const orvex::Context&, const Request&, Reply*)
//   streaming: orvex::Error M(const orvex::Context&, std::shared_ptr<orvex::server::Stream>)
// The context may also be taken by value, the request by value or pointer, the stream by const
// reference. Anything else fails to compile with a message that names the wrong parameter and
// what it must be. The server's own run-time checks (names exported, one registration per name)
// still apply when the object is registered.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::server {
// The stream a streaming handler is given; declared by the server package.
class Stream;
}  // namespace orvex::server

namespace orvex::reflect {
namespace detail {

template <typename P>
inline constexpr bool kContextParam =
    std::is_same_v<std::remove_cvref_t<P>, Context> &&
    !(std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>);

template <typename P>
inline constexpr bool kStreamParam =
    std::is_same_v<std::remove_cvref_t<P>, std::shared_ptr<server::Stream>> &&
    !(std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>);

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename U>
struct IsSmartPointer<std::shared_ptr<U>> : std::true_type {};
template <typename U, typename D>
struct IsSmartPointer<std::unique_ptr<U, D>> : std::true_type {};

// A request is an object taken by value, reference or plain pointer: what the call decodes into.
template <typename P>
consteval bool RequestParam() {
  using D = std::remove_cvref_t<P>;
  using E = std::remove_cv_t<std::remove_pointer_t<D>>;
  return std::is_object_v<E> && !std::is_pointer_v<E> && !IsSmartPointer<E>::value &&
         !std::is_same_v<E, Context> && !std::is_same_v<E, Error>;
}

// A reply is a plain pointer to a non-const object, which the method fills.
template <typename P>
consteval bool ReplyParam() {
  using D = std::remove_cv_t<P>;
  if constexpr (!std::is_pointer_v<D>) {
    return false;
  } else {
    using E = std::remove_pointer_t<D>;
    return std::is_object_v<E> && !std::is_const_v<E> && !std::is_pointer_v<E>;
  }
}

template <typename P, typename Params, size_t N = std::tuple_size_v<Params>>
constexpr void CheckHandlerParams() {
  // Params lists the receiver first.
  static_assert(N == 3 || N == 4,
                "handler method: wrong number of parameters; a unary RPC method is "
                "orvex::Error M(const orvex::Context&, const Request&, Reply*) and a streaming "
                "one orvex::Error M(const orvex::Context&, std::shared_ptr<orvex::server::Stream>)");
  if constexpr (N == 3 || N == 4) {
    using Ctx = std::tuple_element_t<1, Params>;
    static_assert(kContextParam<Ctx>,
                  "handler method: parameter 1 must be the call's context, const orvex::Context& "
                  "(or orvex::Context); library types such as grpc::ServerContext* are not "
                  "passed to framework handlers");
    if constexpr (N == 3) {
      static_assert(kStreamParam<std::tuple_element_t<2, Params>>,
                    "handler method: parameter 2 of a streaming method must be the stream, "
                    "std::shared_ptr<orvex::server::Stream> (by value or const reference); a "
                    "unary method takes (const orvex::Context&, const Request&, Reply*)");
    } else {
      static_assert(RequestParam<std::tuple_element_t<2, Params>>(),
                    "handler method: parameter 2 must be the request, a message taken as "
                    "const Request& (or by value, or as const Request*)");
      static_assert(ReplyParam<std::tuple_element_t<3, Params>>(),
                    "handler method: parameter 3 must be the reply, a pointer to a non-const "
                    "message that the method fills (Reply*)");
    }
  }
}

// The checks for one described method, a member function pointer.
template <typename MP>
constexpr void CheckHandlerMethod() {
  using Tr = FnTraits<MP>;
  static_assert(Tr::kIsFunc && Tr::kMember,
                "handler method: a described entry must be a member function "
                "(&&-qualified and C variadic ones cannot serve RPCs)");
  if constexpr (Tr::kIsFunc && Tr::kMember) {
    CheckHandlerParams<MP, typename Tr::Params>();
    static_assert(std::is_same_v<typename Tr::Ret, Error>,
                  "handler method: the result must be orvex::Error (empty for success); the "
                  "reply is written through the last parameter");
  }
}

template <typename T, size_t... I>
constexpr void CheckDescribedHandler(std::index_sequence<I...>) {
  (CheckHandlerMethod<decltype(std::get<I>(Describe<T>::kMethods).ptr)>(), ...);
}

// The same rules as a value, without diagnostics.
template <typename MP>
consteval bool HandlerMethodOk() {
  using Tr = FnTraits<MP>;
  if constexpr (!Tr::kIsFunc || !Tr::kMember) {
    return false;
  } else {
    using Params = typename Tr::Params;
    constexpr size_t n = std::tuple_size_v<Params>;
    if constexpr (!std::is_same_v<typename Tr::Ret, Error> || (n != 3 && n != 4)) {
      return false;
    } else if constexpr (!kContextParam<std::tuple_element_t<1, Params>>) {
      return false;
    } else if constexpr (n == 3) {
      return kStreamParam<std::tuple_element_t<2, Params>>;
    } else {
      return RequestParam<std::tuple_element_t<2, Params>>() &&
             ReplyParam<std::tuple_element_t<3, Params>>();
    }
  }
}

template <typename T, size_t... I>
consteval bool DescribedHandlerOk(std::index_sequence<I...>) {
  return sizeof...(I) > 0 &&
         (HandlerMethodOk<decltype(std::get<I>(Describe<T>::kMethods).ptr)>() && ...);
}

}  // namespace detail

// reflect::Methods for a handler object: the same description, each entry's shape checked.
template <typename... P>
constexpr std::tuple<DescribeEntry<P>...> HandlerMethods(DescribeEntry<P>... entries) {
  (detail::CheckHandlerMethod<P>(), ...);
  return Methods(entries...);
}

// Checks at compile time that T describes its methods and that each has a handler shape.
template <typename T>
constexpr void CheckHandler() {
  static_assert(detail::HasDescribedMethods<T>,
                "handler object: its class must describe its RPC methods, with a specialisation "
                "of orvex::reflect::Describe<T> (or a nested Reflection) holding kMethods");
  if constexpr (detail::HasDescribedMethods<T>) {
    constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::kMethods)>>;
    static_assert(n > 0, "handler object: it describes no methods");
    detail::CheckDescribedHandler<T>(std::make_index_sequence<n>{});
  }
}

// Whether CheckHandler<T>() compiles: T describes at least one method, each of a handler shape.
template <typename T>
consteval bool IsHandler() {
  if constexpr (!detail::HasDescribedMethods<T>) {
    return false;
  } else {
    constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::kMethods)>>;
    return detail::DescribedHandlerOk<T>(std::make_index_sequence<n>{});
  }
}

}  // namespace orvex::reflect
