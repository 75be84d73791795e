// The templates behind reflect.h: how a C++ type becomes its description. Include reflect.h.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <ratio>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/base/chan.h"
#include "framework/util/reflect/reflect.h"
#include "framework/util/time/time.h"

namespace orvex::reflect::detail {

// ---- Classification of C++ types ----

template <typename T>
struct SharedPtrOf : std::false_type {};
// Arrays are kept out, so std::shared_ptr<U[]> does not match here and KindOf sees it as an
// ordinary class.
template <typename U>
requires(!std::is_array_v<U>) struct SharedPtrOf<std::shared_ptr<U>> : std::true_type {
  using Elem = U;
};
template <typename T>
struct UniquePtrOf : std::false_type {};
// Only the default deleter matches, since std::unique_ptr<U> names just that one. A
// std::unique_ptr with a custom deleter fails the test and KindOf treats it as a struct.
template <typename U>
requires(!std::is_array_v<U>) struct UniquePtrOf<std::unique_ptr<U>> : std::true_type {
  using Elem = U;
};
template <typename T>
struct VectorOf : std::false_type {};
// The allocator is deduced and then dropped, so a vector with a custom allocator is still a slice.
// The map and unordered_map cases below do the same with comparators, hashers and allocators.
template <typename U, typename A>
struct VectorOf<std::vector<U, A>> : std::true_type {
  using Elem = U;
};
template <typename T>
struct ArrayOf : std::false_type {};
template <typename U, size_t N>
struct ArrayOf<std::array<U, N>> : std::true_type {
  using Elem = U;
  static constexpr size_t kLen = N;
};
// Built-in arrays share this trait with std::array, so int[3] and std::array<int, 3> both give
// Elem = int and kLen = 3. Operations that built-in arrays lack are left out later, in MakeOps.
template <typename U, size_t N>
struct ArrayOf<U[N]> : std::true_type {
  using Elem = U;
  static constexpr size_t kLen = N;
};
template <typename T>
struct MapOf : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct MapOf<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <typename K, typename V, typename H, typename E, typename A>
struct MapOf<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <typename T>
struct ChanOf : std::false_type {};
template <typename U>
struct ChanOf<Chan<U>> : std::true_type {
  using Elem = U;
};
template <typename T>
struct DurationOf : std::false_type {};
template <typename R, typename P>
struct DurationOf<std::chrono::duration<R, P>> : std::true_type {
  using Rep = R;
  using Period = P;
};
template <typename T>
struct ComplexOf : std::false_type {};
template <typename F>
struct ComplexOf<std::complex<F>> : std::true_type {};

// Function-like types: parameters (a member function's receiver first) and the return type.
template <typename F>
struct FnTraits {
  static constexpr bool kIsFunc = false;
};
// Params keeps each parameter as declared, references and const included, because Binder decides
// from them whether to alias the argument or copy it. Sig is the plain signature without a
// receiver.
template <typename R, typename... A>
struct FnTraits<R(A...)> {
  static constexpr bool kIsFunc = true;
  static constexpr bool kMember = false;
  using Ret = R;
  using Params = std::tuple<A...>;
  using Sig = R(A...);
};
// noexcept is part of a function's type, so it needs its own match. It inherits everything, and
// calls and signatures do not depend on it.
template <typename R, typename... A>
struct FnTraits<R(A...) noexcept> : FnTraits<R(A...)> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> : FnTraits<R(A...)> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R(A...)> {};
// A std::function is described by its call signature, which makes it a kFunc rather than a class
// with fields.
template <typename R, typename... A>
struct FnTraits<std::function<R(A...)>> : FnTraits<R(A...)> {};

// Builds one specialization per qualifier set, because each set makes a distinct member pointer
// type. RECV becomes a pointer at the front of Params: int (C::*)(int) const gives Params =
// std::tuple<const C*, int> and Sig = int(int). Rebind names the same member pointer type for
// another class, which MakeMethod uses to view an inherited method as one of the derived type.
#define ORVEX_REFLECT_MEMBER_FN(QUALS, RECV)       \
  template <typename R, typename C, typename... A> \
  struct FnTraits<R (C::*)(A...) QUALS> {          \
    static constexpr bool kIsFunc = true;          \
    static constexpr bool kMember = true;          \
    using Class = C;                               \
    using Ret = R;                                 \
    using Params = std::tuple<RECV*, A...>;        \
    using Sig = R(A...);                           \
    template <typename X>                          \
    using Rebind = R (X::*)(A...) QUALS;           \
  };
// The first argument is empty on purpose: this is the member function without qualifiers.
ORVEX_REFLECT_MEMBER_FN(, C)
ORVEX_REFLECT_MEMBER_FN(const, const C)
ORVEX_REFLECT_MEMBER_FN(noexcept, C)
ORVEX_REFLECT_MEMBER_FN(const noexcept, const C)
ORVEX_REFLECT_MEMBER_FN(&, C)
ORVEX_REFLECT_MEMBER_FN(const&, const C)
ORVEX_REFLECT_MEMBER_FN(&noexcept, C)
ORVEX_REFLECT_MEMBER_FN(const& noexcept, const C)
#undef ORVEX_REFLECT_MEMBER_FN

// The results a return type stands for.
template <typename R>
struct ResultList {
  using Types = std::tuple<R>;
};
// A std::tuple cannot hold void, so a function returning nothing gets an empty result list.
template <>
struct ResultList<void> {
  using Types = std::tuple<>;
};
// Result<U> counts as two results, the value and then the error. StoreResults pushes values in
// this same order, so the two must change together.
template <typename U>
struct ResultList<Result<U>> {
  using Types = std::tuple<U, Error>;
};
// A returned tuple is spread into separate results: std::tuple<int, Error> is listed as int and
// Error, not as one struct.
template <typename... Ts>
struct ResultList<std::tuple<Ts...>> {
  using Types = std::tuple<Ts...>;
};

// Class defaults to T itself, so code can read the description from Class whether or not T is an
// interface handle.
template <typename T>
struct InterfaceHandleOf : std::false_type {
  using Class = T;
};
// Whether a std::shared_ptr is an interface or a plain pointer depends on its pointee alone. For
// an abstract I, Class is I, so name and methods come from Describe<I>; for a concrete S, the
// value is false and Class stays std::shared_ptr<S>.
template <typename U>
struct InterfaceHandleOf<std::shared_ptr<U>>
    : std::bool_constant<std::is_abstract_v<std::remove_cv_t<U>>> {
  using Class = std::conditional_t<std::is_abstract_v<std::remove_cv_t<U>>, std::remove_cv_t<U>,
                                   std::shared_ptr<U>>;
};
// std::shared_ptr<I> for an abstract class I: the value of an interface type.
template <typename T>
inline constexpr bool kInterfaceHandle = InterfaceHandleOf<T>::value;

template <typename U>
struct CanonicalOf {
  using type = U;
};
// No object can have an abstract class as its own type, so such a class is described through the
// handle that can hold one. TypeOf<I>() and TypeOf<std::shared_ptr<I>>() therefore return the same
// pointer.
template <typename U>
requires(std::is_class_v<U>&& std::is_abstract_v<U>) struct CanonicalOf<U> {
  using type = std::shared_ptr<U>;
};
// The C++ type whose values a description stands for.
template <typename T>
using Canonical = typename CanonicalOf<std::remove_cvref_t<T>>::type;

// Tested by shape, not by base class, so this header needs no protobuf include. The type has to
// offer a static default_instance() whose result has GetTypeName().
template <typename T>
concept ProtoMessage = requires {
  T::default_instance().GetTypeName();
};

// The three concepts below are checked separately, so a Describe specialization may give just a
// name, just methods or just fields. What is left out falls back to the C++ name or to an empty
// list.
template <typename T>
concept HasDescribedName = requires {
  std::string_view(Describe<T>::kName);
};
template <typename T>
concept HasDescribedMethods = requires {
  std::tuple_size<decltype(Describe<T>::kMethods)>::value;
};
template <typename T>
concept HasDescribedFields = requires {
  std::tuple_size<decltype(Describe<T>::kFields)>::value;
};

// ---- Helpers compiled once (reflect.cc) ----

void RegisterType(const Type* t);
std::string Demangle(const std::type_info& id);
// The name, scope and text of a named C++ type, from its C++ name; `described` replaces the
// name when not empty.
Names NamedType(const std::type_info& id, std::string_view described);
// From a protobuf message's full name ("greeter.HelloRequest").
Names ProtoType(const std::string& full_name);
std::string FuncText(std::span<const Type* const> ins, std::span<const Type* const> outs);
// Composite texts: "*E", "std::shared_ptr<E>", "[]E", "[N]E", "map[K]E", "chan E".
Names Composite(Kind kind, Ownership own, size_t len, const Type* elem, const Type* key);
Error ErrArgCount(const Type* fn, size_t have);
// The index counts from zero and includes a member function's receiver, as CallBound numbers its
// binders.
Error ErrArgType(const Type* fn, size_t index, const Arg& have, const Type* want);
Error ErrNilFunc(const Type* fn);
Error ErrNilReceiver(const Type* fn);
Error ErrNoNew(const Type* t);
void SortMethods(std::vector<Method>& all, std::vector<Method>* exported);

// ---- Private members, for the templates below ----

struct Access {
  // This is constexpr so that TypeHolder::kType can be a compile-time constant. The Type keeps the
  // pointer, so the Ops must have static storage.
  static constexpr Type MakeType(const Ops* ops) { return Type(ops); }
  static const Ops& OpsOf(const Type* t) { return *t->ops_; }
  // A null owner is passed for objects that something else keeps alive: RefOf does so for the
  // caller's object and MakeMethod for a static member pointer.
  static Value MakeValue(const Type* t, void* obj, std::shared_ptr<void> owner, bool readonly) {
    return Value(t, obj, std::move(owner), readonly);
  }
  static StructField MakeField(std::string_view name, const Type* (*type)(), StructTag tag,
                               size_t index, bool is_const, void* (*addr)(void*)) {
    return StructField(name, type, tag, index, is_const, addr);
  }
  static Method MakeMethod(std::string name, std::string pkg, const Type* (*type)(), Value fn) {
    return Method(std::move(name), std::move(pkg), type, std::move(fn));
  }
};

// ---- Binding an Arg to one parameter ----

template <typename T>
inline constexpr bool kNilable =
    std::is_pointer_v<T> || SharedPtrOf<T>::value || UniquePtrOf<T>::value ||
    FnTraits<T>::kIsFunc || std::is_same_v<T, std::any> || std::is_same_v<T, Error> ||
    std::is_same_v<T, Context> || kInterfaceHandle<T> || std::is_null_pointer_v<T>;

// Holds one argument between checking and calling. Bind looks for a match and records it in one of
// several slots, and Get hands it over in the form that P needs. Get may run only after Bind has
// returned true, as it dereferences the slot without looking. The binder must outlive the call,
// since references passed to the function can point into val_.
template <typename P>
class Binder {
  using D = std::remove_cvref_t<P>;
  static constexpr bool kMutRef =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  static constexpr bool kConstRef =
      std::is_lvalue_reference_v<P> && std::is_const_v<std::remove_reference_t<P>>;

 public:
  bool Bind(const Arg& a) {
    if constexpr (std::is_pointer_v<D> && !FnTraits<D>::kIsFunc) {
      return BindPointer(a);
    } else {
      // An absent argument becomes the empty value of a type that has one, such as a null
      // std::shared_ptr or an empty std::function. For an int or a std::string it is refused. A
      // mutable reference refuses it too, because there is no caller's object to refer to.
      if (a.IsAbsent()) {
        if constexpr (kNilable<D> && !kMutRef) {
          val_.emplace();
          return true;
        }
        return false;
      }
      if constexpr (kMutRef) {
        // A mutable reference has to reach the caller's own object so that writes show there. No
        // copy is made and no conversion is tried.
        ptr_ = a.Find<D>();
        return ptr_ != nullptr;
      } else {
        cptr_ = a.FindConst<D>();
        // Adds the usual C++ conversion from std::shared_ptr<E> to std::shared_ptr<const E>, which
        // an exact type lookup would miss. The converted pointer is a new object, so it goes into
        // val_ even when P is a const reference; Get then sees a null cptr_ and uses val_.
        if constexpr (SharedPtrOf<D>::value) {
          using E = typename SharedPtrOf<D>::Elem;
          if constexpr (std::is_const_v<E>) {
            if (cptr_ == nullptr) {
              if (auto* m = a.FindConst<std::shared_ptr<std::remove_const_t<E>>>()) {
                val_.emplace(*m);
                return true;
              }
            }
          }
        }
        if (cptr_ == nullptr) return false;
        // A const reference can alias the argument through cptr_. A by-value or rvalue parameter
        // gets a copy instead, so a function that moves from it leaves the argument as it was.
        if constexpr (!kConstRef) {
          if constexpr (std::is_copy_constructible_v<D>) {
            val_.emplace(*cptr_);
          } else {
            // A move-only type cannot be copied out of a const argument. Refusing here turns that
            // into an ErrArgType at run time, so that functions with such parameters still compile
            // and can be described.
            return false;
          }
        }
        return true;
      }
    }
  }

  decltype(auto) Get() {
    if constexpr (std::is_pointer_v<D> && !FnTraits<D>::kIsFunc) {
      // The pointer is returned by value, so CallBound can read the receiver once for its null
      // check and again for the call.
      return ptr_value_;
    } else if constexpr (kMutRef) {
      return static_cast<D&>(*ptr_);
    } else if constexpr (kConstRef && std::is_abstract_v<D>) {
      // val_ cannot hold an abstract class, so this branch must not name it and reads through
      // cptr_ alone.
      return static_cast<const D&>(*cptr_);
    } else if constexpr (kConstRef) {
      // cptr_ is set when the argument itself matched. Otherwise val_ holds the empty value or the
      // converted std::shared_ptr that Bind made.
      return static_cast<const D&>(cptr_ ? *cptr_ : *val_);
    } else {
      // Hands val_ over as an rvalue, so a by-value parameter is moved into and not copied a
      // second time. After the call val_ may be moved-from, so this form is read once.
      return static_cast<D&&>(*val_);
    }
  }

 private:
  // A pointer parameter accepts more than its exact type: an M object gives its address, and a raw
  // or smart pointer to M gives its target. Smart pointers only lend the address, so ownership
  // stays with the argument, which has to outlive the use of the pointer.
  bool BindPointer(const Arg& a) {
    using U = std::remove_pointer_t<D>;
    using M = std::remove_cv_t<U>;
    constexpr bool kConst = std::is_const_v<U>;
    if (a.IsAbsent()) {
      ptr_value_ = nullptr;
      return true;
    }
    if constexpr (!std::is_void_v<M> && !std::is_function_v<M>) {
      // Pointers to const may also come from const sources. In the other branch neither const M*
      // nor std::shared_ptr<const M> is tried, so const is not dropped on the way to a mutable
      // pointer.
      if constexpr (kConst) {
        if (auto* o = a.FindConst<M>()) return Set(o);
        if (auto* p = a.FindConst<const M*>()) return Set(*p);
        if (auto* s = a.FindConst<std::shared_ptr<const M>>()) return Set(s->get());
      } else {
        if (auto* o = a.Find<M>()) return Set(o);
      }
      if (auto* p = a.FindConst<M*>()) return Set(*p);
      if (auto* s = a.FindConst<std::shared_ptr<M>>()) return Set(s->get());
      if (auto* s = a.FindConst<std::unique_ptr<M>>()) return Set(s->get());
    } else {
      // void has no object type to look up, so the argument must match the pointer type D itself.
      if (auto* p = a.FindConst<D>()) return Set(*p);
    }
    return false;
  }
  // Returns true for a null p as well: a null pointer is a valid argument. A null receiver is
  // caught later, in CallBound.
  bool Set(D p) {
    ptr_value_ = p;
    return true;
  }

  // Which slot is used depends on P: ptr_value_ for object pointers, ptr_ for mutable references,
  // cptr_ for a matched argument that is only read, and val_ for a value the binder owns.
  D ptr_value_{};
  D* ptr_ = nullptr;
  const D* cptr_ = nullptr;
  std::optional<std::conditional_t<std::is_pointer_v<D> || std::is_abstract_v<D>, int, D>> val_;
};

template <typename R>
void StoreResults(R&& r, CallSink& sink);

// Calls `f` with `args` bound to the parameters P..., the first being a member function's
// receiver when `member`.
template <typename R, bool kMemberCall, typename F, typename... P, size_t... I>
Error CallBound(const F& f, std::span<const Arg> args, CallSink& sink, const Type* self,
                std::index_sequence<I...>) {
  // One binder per parameter, all alive until this function returns, so references taken from them
  // stay valid during the call.
  std::tuple<Binder<P>...> binders;
  (void)binders;
  // Starts one past the last index, meaning no failure. Binding runs left to right and stops at
  // the first mismatch: for (int, std::string, bool) with a bad second argument, index 0 binds,
  // index 1 sets failed = 1 and ok = false, and index 2 is not tried.
  size_t failed = sizeof...(P);
  bool ok = true;
  ((ok = ok && (std::get<I>(binders).Bind(args[I]) || ((failed = I), false))), ...);
  if (!ok) {
    using Params = std::tuple<P...>;
    const Type* want = nullptr;
    ((I == failed ? (want = TypeOf<std::tuple_element_t<I, Params>>(), 0) : 0), ...);
    return ErrArgType(self, failed, args[failed], want);
  }
  // Calling a member function through a null pointer is undefined behaviour, and Bind accepts
  // null, so the receiver is tested here before std::invoke.
  if constexpr (kMemberCall) {
    if (std::get<0>(binders).Get() == nullptr) return ErrNilReceiver(self);
  }
  // A void call yields no expression to pass on, so it needs its own branch and leaves the sink
  // untouched.
  if constexpr (std::is_void_v<R>) {
    std::invoke(f, std::get<I>(binders).Get()...);
  } else {
    StoreResults<R>(std::invoke(f, std::get<I>(binders).Get()...), sink);
  }
  return {};
}

template <typename R, bool kMemberCall, typename F, typename... P>
Error CallWith(const F& f, std::span<const Arg> args, CallSink& sink, const Type* self,
               std::tuple<P...>*) {
  // Must come before CallBound, which reads args[I] without a bounds check. A receiver counts as
  // an argument: int (C::*)(int, int) needs three, the object and two ints.
  if (args.size() != sizeof...(P)) return ErrArgCount(self, args.size());
  return CallBound<R, kMemberCall, F, P...>(f, args, sink, self, std::index_sequence_for<P...>{});
}

// ---- The description of one canonical C++ type ----

constexpr Kind IntKind(size_t size, bool is_signed) {
  // Width and sign choose the kind, not the C++ name, so distinct types of equal size share one.
  // An enum over uint8_t has size 1 and is unsigned, which gives kUint8. Sizes other than 1, 2 and
  // 4 are reported as 64-bit.
  switch (size) {
    case 1: return is_signed ? Kind::kInt8 : Kind::kUint8;
    case 2: return is_signed ? Kind::kInt16 : Kind::kUint16;
    case 4: return is_signed ? Kind::kInt32 : Kind::kUint32;
    default: return is_signed ? Kind::kInt64 : Kind::kUint64;
  }
}

// The order of the tests matters, since many types satisfy several. bool is also integral, and
// Error, Context, std::any, std::string, the smart pointers, containers and std::function would
// all pass the final class test. A new special case has to go above that test, and above any
// broader one that covers it.
template <typename T>
constexpr Kind KindOf() {
  constexpr bool kIsFuncType = FnTraits<T>::kIsFunc;
  constexpr bool kIsRawPointer = std::is_pointer_v<T> && !kIsFuncType;
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return IntKind(sizeof(U), std::is_signed_v<U>);
  } else if constexpr (std::is_integral_v<T>) {
    return IntKind(sizeof(T), std::is_signed_v<T>);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Anything wider than four bytes counts as kFloat64, long double included; its values then
    // pass through double in get_float and set_float.
    return sizeof(T) == 4 ? Kind::kFloat32 : Kind::kFloat64;
  } else if constexpr (ComplexOf<T>::value) {
    // The size covers both parts: std::complex<float> takes 8 bytes and is kComplex64.
    return sizeof(T) == 8 ? Kind::kComplex64 : Kind::kComplex128;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kString;
  } else if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, Context> ||
                       std::is_same_v<T, std::any> || kInterfaceHandle<T>) {
    return Kind::kInterface;
  } else if constexpr (kIsFuncType) {
    return Kind::kFunc;
  } else if constexpr (kIsRawPointer) {
    using U = std::remove_cv_t<std::remove_pointer_t<T>>;
    // Without a pointee type there is nothing to describe as an element, so pointers to void get
    // their own kind. ElemTag relies on this and reports no element for them.
    return std::is_void_v<U> ? Kind::kUnsafePointer : Kind::kPointer;
  } else if constexpr (SharedPtrOf<T>::value) {
    return std::is_void_v<std::remove_cv_t<typename SharedPtrOf<T>::Elem>> ? Kind::kUnsafePointer
                                                                           : Kind::kPointer;
  } else if constexpr (UniquePtrOf<T>::value) {
    return Kind::kPointer;
  } else if constexpr (std::is_null_pointer_v<T> || std::is_member_object_pointer_v<T>) {
    return Kind::kUnsafePointer;
  } else if constexpr (VectorOf<T>::value) {
    return Kind::kSlice;
  } else if constexpr (ArrayOf<T>::value) {
    return Kind::kArray;
  } else if constexpr (MapOf<T>::value) {
    return Kind::kMap;
  } else if constexpr (ChanOf<T>::value) {
    return Kind::kChan;
  } else if constexpr (DurationOf<T>::value) {
    using R = typename DurationOf<T>::Rep;
    // A duration takes the kind of its tick count. Its unit is kept apart, in period_num and
    // period_den.
    if constexpr (std::is_floating_point_v<R>) {
      return sizeof(R) == 4 ? Kind::kFloat32 : Kind::kFloat64;
    } else {
      return IntKind(sizeof(R), std::is_signed_v<R>);
    }
  } else if constexpr (std::is_same_v<T, timeutil::Duration>) {
    return Kind::kInt64;
  } else if constexpr (std::is_class_v<T> || std::is_union_v<T>) {
    return Kind::kStruct;
  } else {
    return Kind::kInvalid;
  }
}

// All that is known of one canonical type T, built at compile time as the constants kOps and
// kType. Names, fields, methods and parameter lists are reached through functions and computed on
// first use, which lets types refer to each other in cycles. T should come through Canonical;
// otherwise one type would get two descriptions.
template <typename T>
struct TypeHolder {
  static constexpr bool kIsFuncType = FnTraits<T>::kIsFunc;
  static constexpr bool kIsObject = std::is_object_v<T> && !std::is_function_v<T>;
  static constexpr bool kIsRawPointer = std::is_pointer_v<T> && !kIsFuncType;
  static constexpr Kind kKind = KindOf<T>();
  // Enums and durations have a number's kind but a name of their own, so ComputeNames must test
  // kNamed and DurationOf before it falls back to the name of the kind.
  static constexpr bool kNamed =
      (kKind == Kind::kStruct || std::is_enum_v<T> || std::is_same_v<T, Context> ||
       DurationOf<T>::value || std::is_same_v<T, timeutil::Duration> || kInterfaceHandle<T>);

  // The class whose description (name, methods) this type carries.
  using Described = typename InterfaceHandleOf<T>::Class;

  // ---- names ----
  static Names ComputeNames() {
    if constexpr (kKind == Kind::kInterface && std::is_same_v<T, Error>) {
      return {"error", "", "error"};
    } else if constexpr (std::is_same_v<T, std::any>) {
      return {"", "", "interface {}"};
    } else if constexpr (DurationOf<T>::value) {
      using P = typename DurationOf<T>::Period;
      constexpr bool kInt = std::is_integral_v<typename DurationOf<T>::Rep>;
      // Stays empty for units without a standard name and for non-integer counts; NamedType then
      // uses the C++ name. A 64-bit count with period std::milli becomes "milliseconds", while
      // std::chrono::duration<double> leaves n empty.
      std::string_view n;
      if constexpr (kInt && std::is_same_v<P, std::nano>) n = "nanoseconds";
      if constexpr (kInt && std::is_same_v<P, std::micro>) n = "microseconds";
      if constexpr (kInt && std::is_same_v<P, std::milli>) n = "milliseconds";
      if constexpr (kInt && std::is_same_v<P, std::ratio<1>>) n = "seconds";
      if constexpr (kInt && std::is_same_v<P, std::ratio<60>>) n = "minutes";
      if constexpr (kInt && std::is_same_v<P, std::ratio<3600>>) n = "hours";
      return NamedType(typeid(T), n);
    } else if constexpr (kNamed) {
      // A name given in Describe wins over the protobuf name, and the C++ type name is the last
      // resort.
      if constexpr (HasDescribedName<Described>) {
        return NamedType(typeid(Described), std::string_view(Describe<Described>::kName));
      } else if constexpr (ProtoMessage<Described>) {
        return ProtoType(std::string(Described::default_instance().GetTypeName()));
      } else {
        return NamedType(typeid(Described), {});
      }
    } else if constexpr (kKind == Kind::kFunc) {
      return {"", "", FuncText(Ins(), Outs())};
    } else if constexpr (kKind >= Kind::kBool && kKind <= Kind::kComplex128) {
      return {std::string(KindName(kKind)), "", std::string(KindName(kKind))};
    } else if constexpr (kKind == Kind::kString) {
      return {"string", "", "string"};
    } else if constexpr (kKind == Kind::kUnsafePointer) {
      return {"", "", "unsafe.Pointer"};
    } else if constexpr (kKind == Kind::kInvalid) {
      return {"", "", "invalid"};
    } else {
      return Composite(kKind, kOwnership, kLen, ElemType(), KeyType());
    }
  }
  static const Names& NamesOf() {
    // Computed on the first call and kept until the program ends, so references to it stay valid.
    // C++ guarantees that concurrent first calls build it once.
    static const Names names = ComputeNames();
    return names;
  }

  // ---- element, key ----
  // The element type of pointers, slices, arrays, maps and channels; void for others.
  static constexpr auto ElemTag() {
    if constexpr (kIsRawPointer && kKind == Kind::kPointer) {
      return std::type_identity<std::remove_pointer_t<T>>{};
    } else if constexpr (SharedPtrOf<T>::value && kKind == Kind::kPointer) {
      return std::type_identity<typename SharedPtrOf<T>::Elem>{};
    } else if constexpr (UniquePtrOf<T>::value) {
      return std::type_identity<typename UniquePtrOf<T>::Elem>{};
    } else if constexpr (VectorOf<T>::value) {
      return std::type_identity<typename VectorOf<T>::Elem>{};
    } else if constexpr (ArrayOf<T>::value) {
      return std::type_identity<typename ArrayOf<T>::Elem>{};
    } else if constexpr (MapOf<T>::value) {
      return std::type_identity<typename MapOf<T>::Elem>{};
    } else if constexpr (ChanOf<T>::value) {
      return std::type_identity<typename ChanOf<T>::Elem>{};
    } else {
      return std::type_identity<void>{};
    }
  }
  using ElemT = typename decltype(ElemTag())::type;
  // Gives the address of TypeOf without calling it. A struct with a field that points to its own
  // type can thus be described, as the cycle is followed only when someone asks for the element.
  static constexpr const Type* (*ElemFn())() {
    if constexpr (std::is_void_v<ElemT>) {
      return nullptr;
    } else {
      return &TypeOf<ElemT>;
    }
  }
  static const Type* ElemType() {
    if constexpr (std::is_void_v<ElemT>) {
      return nullptr;
    } else {
      return TypeOf<ElemT>();
    }
  }
  static const Type* KeyType() {
    if constexpr (MapOf<T>::value) {
      return TypeOf<typename MapOf<T>::Key>();
    } else {
      return nullptr;
    }
  }

  static constexpr Ownership OwnershipOf() {
    if constexpr (kIsRawPointer) {
      return Ownership::kRaw;
    } else if constexpr (SharedPtrOf<T>::value) {
      return Ownership::kShared;
    } else if constexpr (UniquePtrOf<T>::value) {
      return Ownership::kUnique;
    } else {
      return Ownership::kNone;
    }
  }
  static constexpr Ownership kOwnership = OwnershipOf();
  static constexpr size_t LenOf() {
    if constexpr (ArrayOf<T>::value) {
      return ArrayOf<T>::kLen;
    } else {
      return 0;
    }
  }
  static constexpr size_t kLen = LenOf();

  // The pointee type of pointers (raw, shared, unique); void for others.
  static constexpr auto PointeeTag() {
    // Unlike ElemTag, this looks at T alone and not at its kind, so MakeOps gets the abstract
    // class behind an interface handle too.
    if constexpr (kIsRawPointer) {
      return std::type_identity<std::remove_pointer_t<T>>{};
    } else if constexpr (SharedPtrOf<T>::value) {
      return std::type_identity<typename SharedPtrOf<T>::Elem>{};
    } else if constexpr (UniquePtrOf<T>::value) {
      return std::type_identity<typename UniquePtrOf<T>::Elem>{};
    } else {
      return std::type_identity<void>{};
    }
  }
  using Pointee = typename decltype(PointeeTag())::type;

  // ---- functions ----
  template <typename... P>
  static std::span<const Type* const> TypeList(std::tuple<P...>*) {
    // The array is static because the returned span only points into it. An empty parameter list
    // gives an array of length zero and so an empty span.
    static const std::array<const Type*, sizeof...(P)> types = {TypeOf<P>()...};
    return types;
  }
  static std::span<const Type* const> Ins() {
    if constexpr (kIsFuncType) {
      return TypeList(static_cast<typename FnTraits<T>::Params*>(nullptr));
    } else {
      return {};
    }
  }
  static std::span<const Type* const> Outs() {
    if constexpr (kIsFuncType) {
      return TypeList(static_cast<typename ResultList<typename FnTraits<T>::Ret>::Types*>(nullptr));
    } else {
      return {};
    }
  }
  // The entry behind Ops::call: fn points to the stored function object, not to code. T's own
  // signature then selects the binders in CallWith.
  static Error Call(const void* fn, std::span<const Arg> args, CallSink& sink) {
    if constexpr (kIsFuncType && kIsObject) {
      const T& f = *static_cast<const T*>(fn);
      // An empty std::function would throw when called and a null function pointer is undefined
      // behaviour, so both are reported as an error first.
      if (!f) return ErrNilFunc(TypeOf<T>());
      using Tr = FnTraits<T>;
      return CallWith<typename Tr::Ret, Tr::kMember>(f, args, sink, TypeOf<T>(),
                                                     static_cast<typename Tr::Params*>(nullptr));
    } else {
      // A bare function type such as int(int) describes a signature but has no objects, so there
      // is nothing to call.
      return ErrNilFunc(TypeOf<T>());
    }
  }

  // ---- fields and methods ----
  template <size_t I>
  static StructField MakeField() {
    constexpr auto& entry = std::get<I>(Describe<T>::kFields);
    using MP = decltype(entry.ptr);
    using F = std::remove_reference_t<decltype(std::declval<T&>().*entry.ptr)>;
    static_assert(std::is_member_object_pointer_v<MP>);
    // The lambda captures nothing, so it converts to the plain function pointer that StructField
    // takes. It finds the member again from I, which is a template argument.
    return Access::MakeField(
        entry.name, &TypeOf<F>, StructTag(entry.tag), I, std::is_const_v<F>, [](void* o) -> void* {
          auto& field = static_cast<T*>(o)->*(std::get<I>(Describe<T>::kFields).ptr);
          // Const is stripped so that all fields share one accessor type; the is_const flag passed
          // above records it instead. std::addressof still works if the field's type overloads
          // operator&.
          return const_cast<void*>(static_cast<const void*>(std::addressof(field)));
        });
  }
  template <size_t... I>
  static std::vector<StructField> MakeFields(std::index_sequence<I...>) {
    return {MakeField<I>()...};
  }
  static std::span<const StructField> Fields() {
    if constexpr (kKind == Kind::kStruct && HasDescribedFields<T>) {
      // The vector is static because the caller receives a span into it.
      static const std::vector<StructField> fields =
          MakeFields(std::make_index_sequence<std::tuple_size_v<decltype(Describe<T>::kFields)>>{});
      return fields;
    } else {
      return {};
    }
  }

  template <size_t I>
  static Method MakeMethod() {
    constexpr auto& entry = std::get<I>(Describe<Described>::kMethods);
    using MP = decltype(entry.ptr);
    std::string pkg;
    // Exported methods keep an empty pkg. The others get their type's package path, or "::" when
    // that is empty, so an unexported method can be told from an exported one by pkg alone.
    if (!IsExported(entry.name)) {
      pkg = std::string(TypeOf<T>()->PkgPath());
      if (pkg.empty()) pkg = "::";
    }
    // An interface method has a signature without receiver and an empty Value, as there is no
    // single function to call. For int (I::*)(int) const the method's type is int(int).
    if constexpr (kInterfaceHandle<T>) {
      return Access::MakeMethod(std::string(entry.name), std::move(pkg),
                                &TypeOf<typename FnTraits<MP>::Sig>, Value());
    } else {
      using Tr = FnTraits<MP>;
      static_assert(Tr::kIsFunc, "&&-qualified and C variadic member functions are not described");
      static_assert(std::is_base_of_v<typename Tr::Class, Described>,
                    "a described method belongs to the type or to a base of it");
      // As a member of the described type, so that the receiver is that type.
      using Converted = typename Tr::template Rebind<Described>;
      // The Value made below stores the address of ptr and has no owner, so ptr must be static. A
      // pointer to a base's member converts implicitly to one of Described, which makes the
      // receiver in Params the described type itself.
      static const Converted ptr = entry.ptr;
      return Access::MakeMethod(
          std::string(entry.name), std::move(pkg), &TypeOf<Converted>,
          Access::MakeValue(TypeOf<Converted>(), const_cast<Converted*>(&ptr), nullptr, true));
    }
  }
  template <size_t... I>
  static std::vector<Method> MakeMethods(std::index_sequence<I...>) {
    std::vector<Method> methods;
    methods.reserve(sizeof...(I));
    (methods.push_back(MakeMethod<I>()), ...);
    return methods;
  }
  static MethodSet ComputeMethods() {
    MethodSet set;
    // Methods are read from Described, so an interface handle lists those of its abstract class
    // and not those of std::shared_ptr.
    if constexpr ((kKind == Kind::kStruct || kInterfaceHandle<T>)&&HasDescribedMethods<Described>) {
      set.all = MakeMethods(
          std::make_index_sequence<std::tuple_size_v<decltype(Describe<Described>::kMethods)>>{});
      SortMethods(set.all, &set.exported);
    }
    return set;
  }
  static const MethodSet& Methods() {
    static const MethodSet set = ComputeMethods();
    return set;
  }

  // ---- the table ----
  static constexpr Ops MakeOps() {
    // An operation is filled in only where T supports it, under if constexpr, since the body of an
    // unsupported one would not compile. Code that uses the table has to test such entries first,
    // as dyn_addr does with from_any. The lambdas capture nothing, so the whole table can be a
    // constant.
    Ops o;
    o.kind = kKind;
    o.id = &typeid(T);
    // sizeof is not allowed on a function type, so size is set for object types alone.
    if constexpr (kIsObject) o.size = sizeof(T);
    o.ownership = kOwnership;
    o.len = kLen;
    if constexpr (DurationOf<T>::value) {
      o.period_num = DurationOf<T>::Period::num;
      o.period_den = DurationOf<T>::Period::den;
    }
    o.names = &NamesOf;
    o.elem = ElemFn();
    if constexpr (MapOf<T>::value) o.key = &TypeOf<typename MapOf<T>::Key>;
    o.ins = &Ins;
    o.outs = &Outs;
    o.fields = &Fields;
    o.methods = &Methods;

    if constexpr (kIsObject && std::is_default_constructible_v<T>) {
      o.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
    }
    if constexpr (kIsObject && std::is_copy_assignable_v<T> && !std::is_array_v<T>) {
      o.assign = [](void* d, const void* s) {
        *static_cast<T*>(d) = *static_cast<const T*>(s);
        return true;
      };
    }
    if constexpr (kIsObject && std::is_copy_constructible_v<T> && !std::is_array_v<T>) {
      // std::any_cast on a pointer returns null instead of throwing when the std::any holds
      // another type.
      o.from_any = [](const std::any* a) -> const void* { return std::any_cast<T>(a); };
    }
    if constexpr (kIsObject) {
      o.from_ref = [](const codec::AnyConstRef& r) -> const void* { return r.Get<T>(); };
    }
    if constexpr (kIsObject && codec::detail::Referable<T> && !std::is_array_v<T>) {
      o.to_ref = [](void* p) { return codec::AnyRef(*static_cast<T*>(p)); };
      o.to_cref = [](const void* p) { return codec::AnyConstRef(*static_cast<const T*>(p)); };
    }
    if constexpr (std::is_class_v<Described> && !std::is_same_v<Described, std::any>) {
      // One half of a run-time test for "implements this interface" between two types known only
      // by their descriptions. The thrown pointer is null and is not dereferenced; only its static
      // type matters. The other half is catches below.
      o.throw_ptr = [] { throw static_cast<Described*>(nullptr); };
    }
    if constexpr (kKind == Kind::kInterface && std::is_class_v<Described>) {
      // Runs another type's throw_ptr and lets C++ handler matching answer. If S derives publicly
      // and unambiguously from I, a thrown S* is caught as const I* and the result is true. An
      // unrelated type lands in catch (...), which gives false and keeps the exception from
      // leaving.
      o.catches = [](void (*thrower)()) {
        try {
          thrower();
        } catch (const Described*) {
          return true;
        } catch (...) {
        }
        return false;
      };
    }

    // nil-ness
    if constexpr (kIsRawPointer || SharedPtrOf<T>::value || UniquePtrOf<T>::value ||
                  (kIsFuncType && kIsObject) || std::is_same_v<T, std::any> ||
                  std::is_same_v<T, Error> || std::is_null_pointer_v<T>) {
      o.is_nil = [](const void* p) -> bool {
        const T& v = *static_cast<const T*>(p);
        if constexpr (std::is_same_v<T, std::any>) {
          return !v.has_value();
        } else if constexpr (std::is_null_pointer_v<T>) {
          return true;
        } else {
          return !v;
        }
      };
    } else if constexpr (std::is_same_v<T, Context>) {
      // Context is asked through IsAbsent() and not through a conversion to bool like the types
      // above.
      o.is_nil = [](const void* p) { return static_cast<const Context*>(p)->IsAbsent(); };
    } else if constexpr (std::is_member_object_pointer_v<T>) {
      o.is_nil = [](const void* p) { return *static_cast<const T*>(p) == nullptr; };
    }

    // pointers and interfaces
    if constexpr (kKind == Kind::kPointer || kInterfaceHandle<T>) {
      using E = Pointee;
      // elem_addr returns a plain void*, so this flag is what remains of a const pointee.
      o.elem_const = std::is_const_v<E>;
      // With an abstract pointee the object must be of some derived class, so its type and address
      // are looked up at run time. Otherwise the pointee's static type is used.
      constexpr bool kDynamic = std::is_abstract_v<std::remove_cv_t<E>>;
      if constexpr (!kDynamic) {
        o.elem_addr = [](const void* p) -> void* {
          const T& v = *static_cast<const T*>(p);
          if constexpr (kIsRawPointer) {
            return const_cast<void*>(static_cast<const void*>(v));
          } else {
            return const_cast<void*>(static_cast<const void*>(v.get()));
          }
        };
      } else {
        o.dyn_type = [](const void* p) -> const std::type_info* {
          const T& v = *static_cast<const T*>(p);
          // typeid on a dereferenced polymorphic pointer gives the object's real class, and would
          // throw std::bad_typeid for null; hence the test first.
          return v ? &typeid(*v) : nullptr;
        };
        o.dyn_addr = [](const void* p, const Type*) -> void* {
          const T& v = *static_cast<const T*>(p);
          return const_cast<void*>(dynamic_cast<const void*>(&*v));
        };
      }
      if constexpr (SharedPtrOf<T>::value) {
        o.elem_owner = [](const void* p) -> std::shared_ptr<void> {
          // The result shares ownership with the stored pointer, so it keeps the object alive even
          // if that pointer is later reset.
          return std::const_pointer_cast<std::remove_const_t<E>>(*static_cast<const T*>(p));
        };
      }
      if constexpr ((SharedPtrOf<T>::value || UniquePtrOf<T>::value) && !kDynamic) {
        // Replaces the pointer with a new default-built object and so releases the old one.
        // Abstract pointees do not get this operation, and a type without a default constructor
        // reports ErrNoNew.
        o.set_new = [](void* p) -> Error {
          if constexpr (std::is_default_constructible_v<E>) {
            T& v = *static_cast<T*>(p);
            if constexpr (SharedPtrOf<T>::value) {
              v = std::make_shared<std::remove_const_t<E>>();
            } else {
              v = std::make_unique<std::remove_const_t<E>>();
            }
            return {};
          } else {
            return ErrNoNew(TypeOf<E>());
          }
        };
      }
    } else if constexpr (std::is_same_v<T, std::any>) {
      o.dyn_type = [](const void* p) -> const std::type_info* {
        const auto& a = *static_cast<const std::any*>(p);
        return a.has_value() ? &a.type() : nullptr;
      };
      o.dyn_addr = [](const void* p, const Type* dyn) -> void* {
        // The contained type is known only at run time, while std::any_cast needs it at compile
        // time. So the cast is borrowed from the contained type's own table: dyn has to describe
        // what dyn_type reported, or the result is null.
        auto from_any = Access::OpsOf(dyn).from_any;
        return from_any ? const_cast<void*>(from_any(static_cast<const std::any*>(p))) : nullptr;
      };
    }

    // scalars
    if constexpr (std::is_same_v<T, bool>) {
      o.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
      o.set_bool = [](void* p, bool b) { *static_cast<bool*>(p) = b; };
    } else if constexpr ((std::is_integral_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, bool>) {
      using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                            std::type_identity<T>>::type;
      if constexpr (std::is_signed_v<U>) {
        o.get_int = [](const void* p) {
          return static_cast<int64_t>(static_cast<U>(*static_cast<const T*>(p)));
        };
        // The value is narrowed without a range check: 300 stored into an int8_t becomes 44 (300 -
        // 256). A caller that cares about overflow has to compare with the type's size first.
        o.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
      } else {
        o.get_uint = [](const void* p) {
          return static_cast<uint64_t>(static_cast<U>(*static_cast<const T*>(p)));
        };
        o.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      o.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
      o.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else if constexpr (DurationOf<T>::value) {
      using R = typename DurationOf<T>::Rep;
      if constexpr (std::is_floating_point_v<R>) {
        o.get_float = [](const void* p) {
          return static_cast<double>(static_cast<const T*>(p)->count());
        };
        // v is a raw tick count, not a time in a fixed unit. The integer setters below work the
        // same way: 5 stored into a milliseconds type means 5 ms, and into a seconds type 5 s.
        o.set_float = [](void* p, double v) { *static_cast<T*>(p) = T(static_cast<R>(v)); };
      } else if constexpr (std::is_signed_v<R>) {
        o.get_int = [](const void* p) {
          return static_cast<int64_t>(static_cast<const T*>(p)->count());
        };
        o.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = T(static_cast<R>(v)); };
      } else {
        o.get_uint = [](const void* p) {
          return static_cast<uint64_t>(static_cast<const T*>(p)->count());
        };
        o.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = T(static_cast<R>(v)); };
      }
    } else if constexpr (std::is_same_v<T, timeutil::Duration>) {
      o.get_int = [](const void* p) { return static_cast<const T*>(p)->count(); };
      // The number is taken as nanoseconds, unlike the std::chrono durations above, where the unit
      // depends on the type.
      o.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = T(std::chrono::nanoseconds(v)); };
    } else if constexpr (std::is_same_v<T, std::string>) {
      o.get_string = [](const void* p) { return static_cast<const std::string*>(p); };
      o.set_string = [](void* p, std::string_view s) { static_cast<std::string*>(p)->assign(s); };
      o.len_of = [](const void* p) { return static_cast<const std::string*>(p)->size(); };
    }

    // containers
    if constexpr (VectorOf<T>::value) {
      using E = typename VectorOf<T>::Elem;
      o.len_of = [](const void* p) { return static_cast<const T*>(p)->size(); };
      // std::vector<bool> packs its bits, so an element has no address to return. The caller gets
      // a Value with its own bool, and changing that does not change the vector.
      if constexpr (std::is_same_v<E, bool>) {
        o.index_copy = [](const void* p, size_t i) {
          return ValueOf(static_cast<bool>((*static_cast<const T*>(p))[i]));
        };
      } else {
        o.index = [](const void* p, size_t i) -> void* {
          // The index is not checked, so it must be below len_of. The address points into the
          // vector's storage and lasts until the vector reallocates.
          return const_cast<E*>(&(*static_cast<const T*>(p))[i]);
        };
      }
      if constexpr (std::is_default_constructible_v<E>) {
        // Growing adds value-initialized elements, such as 0 for int, and may move the storage,
        // which ends the validity of addresses taken through index.
        o.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
      }
    } else if constexpr (ArrayOf<T>::value) {
      using E = typename ArrayOf<T>::Elem;
      // The length is part of the type, so the object is not looked at. Arrays have no resize
      // operation for the same reason.
      o.len_of = [](const void*) { return ArrayOf<T>::kLen; };
      o.index = [](const void* p, size_t i) -> void* {
        return const_cast<E*>(&(*static_cast<const T*>(p))[i]);
      };
    } else if constexpr (MapOf<T>::value) {
      using K = typename MapOf<T>::Key;
      using V = typename MapOf<T>::Elem;
      o.len_of = [](const void* p) { return static_cast<const T*>(p)->size(); };
      if constexpr (std::is_copy_constructible_v<K> && std::is_copy_assignable_v<V> &&
                    std::is_copy_constructible_v<V>) {
        o.map_set = [](void* m, const void* k, const void* v) {
          // An existing key keeps its place and gets the new value; a missing one is added. Key
          // and value are copied, so the caller's objects remain untouched.
          static_cast<T*>(m)->insert_or_assign(*static_cast<const K*>(k),
                                               *static_cast<const V*>(v));
          return true;
        };
      }
      if constexpr (std::is_copy_constructible_v<K>) {
        o.map_keys = [](const void* m, std::vector<Value>* keys) {
          // Keys are const inside a map, so each is copied into a Value of its own that does not
          // depend on the map. They are appended in iteration order: sorted for std::map,
          // unspecified for std::unordered_map.
          for (const auto& kv : *static_cast<const T*>(m)) keys->push_back(ValueOf(K(kv.first)));
        };
      }
      o.map_find = [](const void* m, const void* k) -> void* {
        const T& map = *static_cast<const T*>(m);
        // Uses find and not operator[], which would insert a missing key. The address returned is
        // that of the stored value, so writing through it changes the map.
        auto it = map.find(*static_cast<const K*>(k));
        return it == map.end() ? nullptr : const_cast<V*>(&it->second);
      };
    }

    if constexpr (kIsFuncType) o.call = &Call;
    return o;
  }

  // Both constants are initialized at compile time, so a description can be used from other static
  // initializers, whatever their order. kType points at kOps, and its own address serves as the
  // identity of the type.
  static constexpr Ops kOps = MakeOps();
  static constexpr Type kType = Access::MakeType(&kOps);
};

template <typename T>
struct ResultOf : std::false_type {};
template <typename U>
struct ResultOf<Result<U>> : std::true_type {
  using Value = U;
};
template <typename T>
struct TupleOf : std::false_type {};
template <typename... Ts>
struct TupleOf<std::tuple<Ts...>> : std::true_type {};

// Turns a C++ return value into the sink's two outputs: the list of values, skipped when
// sink.values is null, and the error, which is stored whether or not a list is wanted.
template <typename R>
void StoreResults(R&& r, CallSink& sink) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<V, Error>) {
    // The copy for the list must be made before the next line, which may move from r.
    if (sink.values) sink.values->push_back(ValueOf<Error>(r));
    sink.err = std::forward<R>(r);
  } else if constexpr (ResultOf<V>::value) {
    using U = typename ResultOf<V>::Value;
    if (sink.values) {
      // A failed Result still has to fill its value slot, so that the list matches ResultList. A
      // failed Result<int> gives 0 and the error; if U has no default constructor, an empty Value
      // takes the slot.
      if (r.ok()) {
        sink.values->push_back(ValueOf<U>(std::move(r).value()));
      } else if constexpr (std::is_default_constructible_v<U>) {
        sink.values->push_back(ValueOf<U>(U{}));
      } else {
        sink.values->push_back(Value());
      }
      sink.values->push_back(ValueOf<Error>(r.error()));
    }
    sink.err = r.error();
  } else if constexpr (TupleOf<V>::value) {
    constexpr size_t n = std::tuple_size_v<V>;
    if constexpr (n > 0) {
      // Only an Error in the last position counts as the call's error. It is copied here, before
      // the elements are moved into the list below; a tuple with another last type leaves sink.err
      // as it was.
      if constexpr (std::is_same_v<std::tuple_element_t<n - 1, V>, Error>) {
        sink.err = std::get<n - 1>(r);
      }
    }
    if (sink.values) {
      std::apply(
          [&](auto&... e) {
            (sink.values->push_back(ValueOf<std::remove_cvref_t<decltype(e)>>(std::move(e))), ...);
          },
          r);
    }
  } else {
    // V has no reference, so a function that returns one gives the sink a copy and not an alias.
    if (sink.values) sink.values->push_back(ValueOf<V>(std::forward<R>(r)));
  }
}

}  // namespace orvex::reflect::detail

namespace orvex::reflect {

// const, references and abstract classes are folded by Canonical first, so TypeOf<const int&>()
// and TypeOf<int>() return the same pointer, and descriptions can be compared by address.
template <typename T>
const Type* TypeOf() {
  using C = detail::Canonical<T>;
  static_assert(!std::is_void_v<C>, "void has no description");
  const Type* t = &detail::TypeHolder<C>::kType;
  // The static runs RegisterType once per instantiation of this function. TypeOf<int> and
  // TypeOf<const int&> are two instantiations, so the same description can be passed to it more
  // than once.
  static const bool registered = (detail::RegisterType(t), true);
  (void)registered;
  return t;
}

// Makes a type known together with the pointer types to it. A concrete class S adds S* and
// std::shared_ptr<S>, int adds int*, and a pointer type adds nothing further. Each TypeOf call is
// made for its effect of registering.
template <typename T>
const Type* Register() {
  using C = detail::Canonical<T>;
  if constexpr (std::is_class_v<C> && !detail::kInterfaceHandle<C>) {
    TypeOf<C*>();
    TypeOf<std::shared_ptr<C>>();
  } else if constexpr (!std::is_pointer_v<C>) {
    TypeOf<C*>();
  }
  return TypeOf<C>();
}

template <typename T>
Value ValueOf(T v) {
  using C = detail::Canonical<T>;
  // Fails when Canonical changes the type, as with an explicit ValueOf<I&> for an abstract I,
  // where no copy of the object could be made.
  static_assert(std::is_same_v<C, std::remove_cvref_t<T>>, "ValueOf takes a value");
  auto owner = std::make_shared<C>(std::move(v));
  // Read before owner is moved in the next statement. Function arguments have no fixed order of
  // evaluation, so calling owner.get() there could find an empty pointer.
  void* obj = owner.get();
  return Value(TypeOf<C>(), obj, std::move(owner), false);
}

template <typename T>
Value RefOf(T& obj) {
  using C = std::remove_cv_t<T>;
  // For an abstract class TypeOf would describe std::shared_ptr<I>, while the address would be
  // that of an I, so type and object would not match.
  static_assert(!std::is_abstract_v<C>,
                "RefOf needs the object's own type; pass its std::shared_ptr to ValueOf");
  // Nothing owns the object here, so it has to outlive the Value. Const is removed to store the
  // address, and the readonly flag takes its place: for a const int, T is deduced as const int and
  // the flag is true.
  return Value(TypeOf<C>(), const_cast<C*>(std::addressof(obj)), nullptr, std::is_const_v<T>);
}

}  // namespace orvex::reflect
