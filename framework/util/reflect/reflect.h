// Run-time reflection: type descriptions built by templates from C++ types, values that refer to
// or own objects of described types, type-erased calls of functions and methods, and the record
// helpers IsEmpty, Zero and StructFieldByTag.
//
// A type describes itself once, by specialising reflect::Describe (or with a nested type named
// Reflection holding the same members). All members are optional:
//
//   class Greeter {
//    public:
//     orvex::Error Hello(const orvex::Context& ctx, const HelloRequest& req, HelloReply* rsp);
//     orvex::Error Watch(const orvex::Context& ctx, std::shared_ptr<server::Stream> stream);
//   };
//   template <>
//   struct orvex::reflect::Describe<Greeter> {
//     static constexpr std::string_view kName = "Greeter";  // default: see TypeName
//     static constexpr auto kMethods = reflect::Methods(   // listed in any order
//         reflect::Entry("Hello", &Greeter::Hello),
//         reflect::Entry("Watch", &Greeter::Watch));
//   };
//   struct ServerConfig {
//     std::string Address;
//     int Port = 0;
//   };
//   template <>
//   struct orvex::reflect::Describe<ServerConfig> {
//     static constexpr auto kFields = reflect::Fields(     // in declaration order
//         reflect::Entry("Address", &ServerConfig::Address, R"(default:":0")"),
//         reflect::Entry("Port", &ServerConfig::Port, R"(default:"8080" json:"port")"));
//   };
//
//   // An application hands a handler object over as a Value (or registers its type first, so
//   // that FromAny recognises a plain std::any holding std::shared_ptr<Greeter>):
//   srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<Greeter>())));
//
// and a consumer that knows nothing of Greeter statically examines and calls it:
//
//   reflect::Value rcvr = reflect::FromAny(handler_object);      // std::shared_ptr<Greeter>
//   for (const reflect::Method& m : rcvr.Type()->Methods()) {    // ascending names
//     const reflect::Type* ft = m.Type();  // for Hello: func(*Greeter, orvex::Context,
//     ...                                  //   greeter.HelloRequest, *greeter.HelloReply) error
//   }
//   const reflect::Method* hello = rcvr.Type()->MethodByName("Hello");
//   reflect::Value req = reflect::New(hello->Type()->In(2));          // owned zero request
//   reflect::Value rsp = reflect::New(hello->Type()->In(3)->Elem());  // owned zero reply
//   codec->Unmarshal(bytes, req.Ref());                // a codec::AnyRef to the request
//   Error err = hello->Invoke({rcvr, ctx, req, rsp});  // the method's error, or a misfit
//
// How C++ types are described (Kind and text form, which is used in messages):
//   bool; signed and unsigned integers and enums by size (kInt8..kUint64, "int32", ...; an enum
//   is named after itself); float ("float32"), double and long double ("float64");
//   std::complex; std::string ("string"); std::chrono durations and timeutil::Duration (kInt64,
//   or kFloat64 for a floating count, named "nanoseconds", "Duration", ...);
//   T* ("*T"), std::shared_ptr<T> ("std::shared_ptr<T>"), std::unique_ptr<T>: kPointer with
//   Elem T and Ownership kRaw, kShared, kUnique; void* and nullptr_t: kUnsafePointer;
//   std::vector ("[]T"), std::array and T[N] ("[N]T"), std::map and std::unordered_map
//   ("map[K]V"), orvex::Chan<T> ("chan T");
//   kFunc: function pointers, std::function, plain function types and member function pointers
//   ("func(A, B) error", "func(A) (int64, error)"); a member function's type has the receiver
//   T* as its first parameter. Results: void is none, std::tuple<A, B> is (A, B),
//   Result<T> is (T, error), any other type is itself;
//   kInterface: an abstract class I, whose values are std::shared_ptr<I> (TypeOf<I>() and
//   TypeOf<std::shared_ptr<I>>() are the same description, named after I); orvex::Error
//   ("error", predeclared); orvex::Context (named "Context"); std::any (unnamed, "interface {}");
//   kStruct: every other class, named after itself, with the described fields and methods.
// Top-level const and references are dropped: a parameter `const HelloRequest&` is described as
// HelloRequest and `const HelloRequest*` as *HelloRequest (whose Elem values are read-only).
// Named types print as their C++ qualified name ("orvex::server::Stream") and protobuf messages
// as their full message name ("greeter.HelloRequest"); unnamed composites as shown above.
//
// Descriptions are process-wide constants: TypeOf<T>() is the same pointer for the same T on
// every call and thread, and two descriptions are the same type exactly when the pointers are
// equal. Everything here may be called from any thread; Values follow the thread-safety of the
// objects they refer to. Types must be complete wherever their description is instantiated.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/any_ref.h"

namespace orvex::reflect {

class Arg;
class Method;
class StructField;
class Type;
class Value;

enum class Kind : uint8_t {
  kInvalid,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kArray,
  kChan,
  kFunc,
  kInterface,
  kMap,
  kPointer,
  kSlice,
  kString,
  kStruct,
  kUnsafePointer,
};

// "invalid", "bool", "int8", ..., "ptr", "slice", "string", "struct", "unsafe.Pointer".
std::string_view KindName(Kind k);

// How a kPointer or kInterface value holds its target.
enum class Ownership : uint8_t { kNone, kRaw, kShared, kUnique };

// True when the first character of `name`, decoded as UTF-8, is an upper-case letter in the
// Unicode sense: the rule that decides whether a type, method or field is exported.
bool IsExported(std::string_view name);

// The tag text of a field, in the conventional form `key:"value" key2:"value2"`.
class StructTag {
 public:
  constexpr StructTag() = default;
  constexpr explicit StructTag(std::string_view text) : text_(text) {}

  std::string_view Text() const { return text_; }
  // The unquoted value under `key`; nullopt when the key is absent or the tag is malformed
  // from that point on (the conventional parse: scanning stops at the first malformed pair).
  std::optional<std::string> Lookup(std::string_view key) const;
  // Lookup, or the empty text.
  std::string Get(std::string_view key) const;

 private:
  std::string_view text_;
};

// An argument of a type-erased call: a non-owning reference to the caller's object, or absent
// (nil). The referenced object must outlive the call. An Arg fits a parameter declared as
//   T, const T&, T&& (copied), T& (not from a read-only source): an object of type T;
//   T* / const T*: an object of type T (its address is passed), a T* object, a
//     std::shared_ptr<T> or std::unique_ptr<T> object (the pointer is passed), or absent
//     (nullptr);
//   std::shared_ptr<T>, std::function, function pointers, std::any, any pointer-like type:
//     an object of exactly that type, or absent (the empty value);
// where "an object of type T" means the exact C++ type (no derived-to-base conversion: a
// stream parameter std::shared_ptr<server::Stream> takes a std::shared_ptr<server::Stream>).
class Arg {
 public:
  // Absent.
  Arg() = default;
  Arg(std::nullptr_t) {}  // NOLINT: implicit by design
  // A read/write reference to `obj`; a const object gives a read-only reference. A pointer
  // refers to what it points at (nullptr: absent). Temporaries are fine for one full expression.
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Arg> &&
           !std::is_same_v<std::remove_cvref_t<T>, Value> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::any> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyConstRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
           !std::is_pointer_v<std::remove_cvref_t<T>> &&
           !std::is_function_v<std::remove_cvref_t<T>>) Arg(T& obj)  // NOLINT
      : src_(kObject),
        readonly_(std::is_const_v<std::remove_reference_t<T>>),
        obj_(&obj),
        type_(&typeid(std::remove_cvref_t<T>)) {}
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Arg> &&
           !std::is_same_v<std::remove_cvref_t<T>, Value> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::any> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, codec::AnyConstRef> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
           !std::is_pointer_v<std::remove_cvref_t<T>> && !std::is_function_v<T>)
      Arg(const T& obj)  // NOLINT
      : src_(kObject), readonly_(true), obj_(&obj), type_(&typeid(T)) {}
  template <typename T>
  requires(!std::is_function_v<T> && !std::is_void_v<T>) Arg(T* ptr)  // NOLINT
      : src_(ptr ? kObject : kNone),
        readonly_(std::is_const_v<T>),
        obj_(ptr),
        type_(ptr ? &typeid(T) : nullptr) {}
  // The object a codec reference refers to (absent when the reference is).
  Arg(codec::AnyRef ref)  // NOLINT
      : src_(ref ? kRef : kNone), readonly_(false), ref_(ref) {}
  Arg(codec::AnyConstRef ref)  // NOLINT
      : src_(ref ? kRef : kNone), readonly_(true), ref_(ref) {}
  // The object a Value refers to or owns (absent for an invalid Value). The Value must outlive
  // the call.
  Arg(const Value& v);  // NOLINT
  // The object held by `a` (absent when `a` is empty); a parameter of type std::any takes `a`
  // itself.
  static Arg Held(std::any& a);
  static Arg Held(const std::any& a);

  bool IsAbsent() const { return src_ == kNone; }
  bool IsReadOnly() const { return readonly_; }
  // The referenced object's C++ type; typeid(void) when absent.
  const std::type_info& TypeId() const;
  // Its text form for messages: the described type's text when its description is known (see
  // TypeById), else the C++ name; "nil" when absent.
  std::string TypeText() const;

  // The referenced object when its type is exactly U (nullptr otherwise, and for Find when the
  // reference is read-only).
  template <typename U>
  const U* FindConst() const {
    switch (src_) {
      case kObject: return *type_ == typeid(U) ? static_cast<const U*>(obj_) : nullptr;
      case kRef: return ref_.Get<U>();
      case kAny:
        if constexpr (std::is_same_v<U, std::any>) {
          return any_;
        } else {
          return std::any_cast<U>(any_);
        }
      case kNone: break;
    }
    return nullptr;
  }
  template <typename U>
  U* Find() const {
    return readonly_ ? nullptr : const_cast<U*>(FindConst<U>());
  }

 private:
  enum Source : uint8_t { kNone, kObject, kRef, kAny };
  Source src_ = kNone;
  bool readonly_ = false;
  const void* obj_ = nullptr;
  const std::type_info* type_ = nullptr;
  codec::AnyConstRef ref_;
  const std::any* any_ = nullptr;
};

namespace detail {

struct Names {
  std::string name;
  std::string pkg;
  std::string text;
};

// Where a call puts its results: all of them (when `values` is set) and the error result.
struct CallSink {
  std::vector<Value>* values = nullptr;
  Error err;
};

struct MethodSet;

// What one C++ type is and can do; one constant table per type (see TypeOf).
struct Ops {
  Kind kind = Kind::kInvalid;
  const std::type_info* id = nullptr;
  size_t size = 0;
  Ownership ownership = Ownership::kNone;
  bool elem_const = false;  // pointers to const
  bool abstract = false;    // interfaces that are abstract classes
  size_t len = 0;           // arrays
  intmax_t period_num = 0;  // std::chrono::duration: its tick in seconds, num/den; else 0
  intmax_t period_den = 0;
  const Names& (*names)() = nullptr;
  const Type* (*elem)() = nullptr;
  const Type* (*key)() = nullptr;
  std::span<const Type* const> (*ins)() = nullptr;
  std::span<const Type* const> (*outs)() = nullptr;
  std::span<const StructField> (*fields)() = nullptr;
  const MethodSet& (*methods)() = nullptr;

  std::shared_ptr<void> (*make)() = nullptr;  // a new value-initialised object
  bool (*assign)(void* dst, const void* src) = nullptr;
  bool (*is_nil)(const void* obj) = nullptr;
  void* (*elem_addr)(const void* obj) = nullptr;  // pointers: the pointee, nullptr when nil
  std::shared_ptr<void> (*elem_owner)(const void* obj) = nullptr;  // shared pointers
  Error (*set_new)(void* obj) = nullptr;                           // owning pointers
  const std::type_info* (*dyn_type)(const void* obj) = nullptr;    // interfaces
  void* (*dyn_addr)(const void* obj, const Type* dyn) = nullptr;

  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  const std::string* (*get_string)(const void*) = nullptr;
  void (*set_string)(void*, std::string_view) = nullptr;

  size_t (*len_of)(const void*) = nullptr;
  void* (*index)(const void*, size_t) = nullptr;       // element address; nullptr: not addressable
  Value (*index_copy)(const void*, size_t) = nullptr;  // elements that have no address
  void (*resize)(void*, size_t) = nullptr;
  bool (*map_set)(void* m, const void* k, const void* v) = nullptr;
  void (*map_keys)(const void* m, std::vector<Value>* keys) = nullptr;
  void* (*map_find)(const void* m, const void* k) = nullptr;

  Error (*call)(const void* fn, std::span<const Arg> args, CallSink& sink) = nullptr;

  void (*throw_ptr)() = nullptr;                 // class types: throws a null T*
  bool (*catches)(void (*thrower)()) = nullptr;  // interfaces: catches it as I*
  const void* (*from_any)(const std::any* a) = nullptr;
  const void* (*from_ref)(const codec::AnyConstRef& r) = nullptr;
  codec::AnyRef (*to_ref)(void* obj) = nullptr;
  codec::AnyConstRef (*to_cref)(const void* obj) = nullptr;
};

// The machinery of type_of.h reaches private members through this.
struct Access;

}  // namespace detail

// The description of one C++ type. Obtained from TypeOf, never built by callers.
class Type {
 public:
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  reflect::Kind Kind() const { return ops_->kind; }
  // The type's own name without qualification ("HelloRequest", "int32", "string", "error");
  // empty for unnamed composites (pointers, slices, maps, functions, std::any).
  std::string_view Name() const;
  // The C++ scope of a named class or enum: its namespaces and enclosing classes joined by "::"
  // ("orvex::server"; "::" for the global namespace); for protobuf messages their package
  // ("greeter"). Empty for predeclared types (bool, numbers, string, error) and unnamed ones.
  std::string_view PkgPath() const;
  // The text form (see the top of this header).
  std::string_view String() const;
  // Name() is exported (IsExported).
  bool IsExported() const;
  // sizeof of the values' C++ type.
  size_t Size() const { return ops_->size; }
  // The values' C++ type (std::shared_ptr<I> for an interface I).
  const std::type_info& Id() const { return *ops_->id; }

  // kPointer: the pointee; kSlice, kArray, kChan: the element; kMap: the mapped type; else null.
  const Type* Elem() const { return ops_->elem ? ops_->elem() : nullptr; }
  // kMap: the key type; else null.
  const Type* Key() const { return ops_->key ? ops_->key() : nullptr; }
  // kArray: the length; else 0.
  size_t Len() const { return ops_->len; }
  // A std::chrono::duration (of any count type and period): its tick in seconds as the fraction
  // {num, den}; {0, 0} for any other type.
  std::pair<intmax_t, intmax_t> Period() const { return {ops_->period_num, ops_->period_den}; }
  // kPointer and kInterface: how the value holds its target.
  reflect::Ownership Ownership() const { return ops_->ownership; }

  // kFunc: parameters (a method's receiver first) and results; empty for other kinds.
  size_t NumIn() const { return Ins().size(); }
  const Type* In(size_t i) const { return Ins()[i]; }
  std::span<const Type* const> Ins() const;
  size_t NumOut() const { return Outs().size(); }
  const Type* Out(size_t i) const { return Outs()[i]; }
  std::span<const Type* const> Outs() const;

  // kStruct: the described fields in declaration order; empty otherwise.
  std::span<const StructField> Fields() const;
  size_t NumField() const;
  const StructField& Field(size_t i) const;
  const StructField* FieldByName(std::string_view name) const;

  // The exported described methods in ascending order of name. A pointer type has the methods
  // of the class it points at (their receiver is that class's T*). An interface's methods have
  // no receiver parameter and cannot be called.
  std::span<const reflect::Method> Methods() const;
  size_t NumMethod() const;
  const reflect::Method& Method(size_t i) const;
  // Exported or not, ascending by name.
  std::span<const reflect::Method> AllMethods() const;
  const reflect::Method* MethodByName(std::string_view name) const;

  // True when `iface` is a kInterface type and this type (or, for a pointer, the type it points
  // at) derives from iface's class, or offers every method described for iface under the same
  // name with the same parameter and result types (receiver aside). An interface without
  // described methods is implemented only by derivation, except std::any ("interface {}"),
  // which every type implements.
  bool Implements(const Type* iface) const;

  // New can make values of this type (it is default-constructible).
  bool CanNew() const { return ops_->make != nullptr; }

 private:
  friend struct detail::Access;
  friend class Value;
  friend class Arg;
  friend Value FromAny(const std::any& a);
  friend Value FromAny(std::any& a);
  friend Value FromAnyRef(codec::AnyConstRef r);
  friend Value FromAnyRef(codec::AnyRef r);
  friend Value New(const Type* t);
  constexpr explicit Type(const detail::Ops* ops) : ops_(ops) {}
  const detail::Ops* ops_;
};

// The description of T (see the top of this header). Registers T for TypeById.
template <typename T>
const Type* TypeOf();

// The described name of T (Type::Name): Describe<T>::kName when given; for protobuf messages
// their descriptor name; else the unqualified C++ name.
template <typename T>
std::string_view TypeName() {
  return TypeOf<T>()->Name();
}

// The description whose values have the C++ type `id`, when TypeOf or Register has been called
// for that type in this process; else nullptr. Describing a type registers the types it
// mentions once they are looked at (a method's parameter types when its signature is read, a
// field's type when the field is); a type reached only through a std::any or a codec reference
// must be registered first (Register, or any TypeOf call).
const Type* TypeById(const std::type_info& id);

// Makes T, T* and (for class types) std::shared_ptr<T> known to TypeById; returns TypeOf<T>().
template <typename T>
const Type* Register();

const Type* ErrorType();    // orvex::Error
const Type* ContextType();  // orvex::Context

// A typed object: a reference to the caller's object or an owned one (New, ValueOf, results).
// Copies share the object. A Value is invalid when default-constructed or when an operation
// has nothing to give. Setters fail, changing nothing, when the Value cannot be set (invalid,
// read-only or reached through an unexported field) or the kind does not fit.
class Value {
 public:
  Value() = default;

  bool IsValid() const { return type_ != nullptr; }
  // Null for an invalid Value.
  const reflect::Type* Type() const { return type_; }
  reflect::Kind Kind() const { return type_ ? type_->Kind() : reflect::Kind::kInvalid; }
  bool CanSet() const { return type_ != nullptr && !readonly_ && !unexported_; }
  // kPointer, kInterface, kFunc, kUnsafePointer: holds nothing. False for other kinds.
  bool IsNil() const;

  // The object when its C++ type is exactly T (std::shared_ptr<I> for an interface I);
  // nullptr otherwise, and for Get when the Value is read-only.
  template <typename T>
  const T* GetConst() const {
    return type_ && *type_->ops_->id == typeid(T) ? static_cast<const T*>(obj_) : nullptr;
  }
  template <typename T>
  T* Get() const {
    return readonly_ ? nullptr : const_cast<T*>(GetConst<T>());
  }
  // A codec reference to the object (absent when invalid, or read-only for Ref).
  codec::AnyRef Ref() const;
  codec::AnyConstRef ConstRef() const;

  // Scalars by kind; 0, false or empty for other kinds.
  bool Bool() const;
  int64_t Int() const;    // kInt8..kInt64
  uint64_t Uint() const;  // kUint8..kUint64
  double Float() const;   // kFloat32, kFloat64
  // kString: the text; else "<TYPE Value>".
  std::string String() const;
  Error SetBool(bool b);
  Error SetInt(int64_t v);  // fails when v does not fit the width
  Error SetUint(uint64_t v);
  Error SetFloat(double v);  // kFloat32 fails beyond its range
  Error SetString(std::string_view s);
  // Copies `v`, which must be of the same type, into this object.
  Error Set(const Value& v);
  // Whether v does not fit this integer or float kind's width.
  bool OverflowInt(int64_t v) const;
  bool OverflowUint(uint64_t v) const;
  bool OverflowFloat(double v) const;

  // kString, kSlice, kArray, kMap: the number of elements; 0 otherwise.
  size_t Len() const;
  // kSlice, kArray: the element (settable when this Value is); invalid when out of range.
  // Elements of std::vector<bool> are read-only copies.
  Value Index(size_t i) const;
  // kSlice: resizes to n elements, new ones value-initialised.
  Error SetLen(size_t n);
  // kMap: stores (key, elem), replacing an entry under the same key; both of the map's types.
  Error SetMapIndex(const Value& key, const Value& elem);
  // kMap: the keys (owned copies), in the map's order; the element under `key` (invalid when
  // absent).
  std::vector<Value> MapKeys() const;
  Value MapIndex(const Value& key) const;

  // kStruct: the described fields (settable when this Value is and the field is exported and
  // not const).
  size_t NumField() const;
  Value Field(size_t i) const;
  Value FieldByName(std::string_view name) const;

  // kPointer: the pointee (settable unless it is const; for a std::shared_ptr the Value shares
  // ownership); kInterface: the held value when its dynamic type is known to TypeById. Invalid
  // when nil or unknown.
  Value Elem() const;
  // kPointer with shared or unique ownership: points it at a new value-initialised object.
  Error SetNew();

  // kFunc: calls the function with `args`, a method's receiver first. Returns all results in
  // order (an error result as a Value of ErrorType()). Fails, calling nothing, when the value
  // is nil or the arguments do not fit (count or types); these texts begin "reflect: ".
  // Exceptions thrown by the function reach the caller. Allocates nothing for the arguments.
  Result<std::vector<Value>> Call(std::span<const Arg> args) const;
  Result<std::vector<Value>> Call(std::initializer_list<Arg> args) const;
  // The same for the shapes whose last result is the error type (handlers, subscribers):
  // returns that error, or the failure to call; other results are dropped.
  Error Invoke(std::span<const Arg> args) const;
  Error Invoke(std::initializer_list<Arg> args) const;

 private:
  friend class Arg;
  friend class Method;
  template <typename T>
  friend Value ValueOf(T v);
  template <typename T>
  friend Value RefOf(T& obj);
  friend Value FromAny(const std::any& a);
  friend Value FromAny(std::any& a);
  friend Value FromAnyRef(codec::AnyConstRef r);
  friend Value FromAnyRef(codec::AnyRef r);
  friend Value New(const reflect::Type* t);
  friend struct detail::Access;

  Value(const reflect::Type* t, void* obj, std::shared_ptr<void> owner, bool readonly)
      : type_(t), obj_(obj), owner_(std::move(owner)), readonly_(readonly) {}
  const detail::Ops& ops() const { return *type_->ops_; }
  Value Child(const reflect::Type* t, void* obj, bool readonly, bool unexported) const;
  Error CheckSet(reflect::Kind want1, reflect::Kind want2, const char* op) const;

  const reflect::Type* type_ = nullptr;
  void* obj_ = nullptr;
  std::shared_ptr<void> owner_;  // keeps obj_ alive when owned
  bool readonly_ = false;
  bool unexported_ = false;
};

// One described field of a record.
class StructField {
 public:
  std::string_view Name() const { return name_; }
  const reflect::Type* Type() const { return type_(); }
  StructTag Tag() const { return tag_; }
  // Position in declaration order.
  size_t Index() const { return index_; }
  bool IsExported() const { return exported_; }
  // Declared const: never settable.
  bool IsConst() const { return const_; }

 private:
  friend struct detail::Access;
  friend class Value;
  StructField(std::string_view name, const reflect::Type* (*type)(), StructTag tag, size_t index,
              bool is_const, void* (*addr)(void*))
      : name_(name),
        type_(type),
        tag_(tag),
        index_(index),
        exported_(reflect::IsExported(name)),
        const_(is_const),
        addr_(addr) {}
  std::string_view name_;
  // Resolved on use: a record may hold a pointer to its own type.
  const reflect::Type* (*type_)();
  StructTag tag_;
  size_t index_;
  bool exported_;
  bool const_;
  void* (*addr_)(void*);
};

// One described method.
class Method {
 public:
  std::string_view Name() const { return name_; }
  // Empty when exported; else the scope of the type that declares it.
  std::string_view PkgPath() const { return pkg_; }
  bool IsExported() const { return pkg_.empty(); }
  // The function type: receiver first, except for interface methods.
  const reflect::Type* Type() const { return type_(); }
  // The callable (kFunc; a member function pointer); invalid for interface methods.
  const Value& Func() const { return func_; }
  // Func().Call / Func().Invoke: args[0] is the receiver (the object, a pointer to it, or a
  // std::shared_ptr to it; a nil receiver fails).
  Result<std::vector<Value>> Call(std::span<const Arg> args) const { return func_.Call(args); }
  Result<std::vector<Value>> Call(std::initializer_list<Arg> args) const {
    return func_.Call(args);
  }
  Error Invoke(std::span<const Arg> args) const { return func_.Invoke(args); }
  Error Invoke(std::initializer_list<Arg> args) const { return func_.Invoke(args); }

 private:
  friend struct detail::Access;
  Method(std::string name, std::string pkg, const reflect::Type* (*type)(), Value func)
      : name_(std::move(name)), pkg_(std::move(pkg)), type_(type), func_(std::move(func)) {}
  std::string name_;
  std::string pkg_;
  const reflect::Type* (*type_)();
  Value func_;
};

namespace detail {
struct MethodSet {
  std::vector<Method> all;       // ascending by name
  std::vector<Method> exported;  // the exported subset, ascending by name
};
}  // namespace detail

// An owned copy of `v` (moved in). Pass handler objects as std::shared_ptr<T> (or T*): copying
// the pointer keeps the object the same.
template <typename T>
Value ValueOf(T v);
// A non-owning reference to `obj` (read-only when it is const); `obj` must outlive the Value.
template <typename T>
Value RefOf(T& obj);
// The object held by `a`: a Value held in `a` is returned as it is; otherwise a reference into
// `a` (which must outlive the result; read-only for a const `a`), when the held type is known
// to TypeById; else invalid.
Value FromAny(const std::any& a);
Value FromAny(std::any& a);
// The object a codec reference refers to, when its type is known to TypeById; else invalid.
Value FromAnyRef(codec::AnyConstRef r);
Value FromAnyRef(codec::AnyRef r);
// A new owned, value-initialised object of type `t` (for an interface: an empty handle);
// invalid when `t` is null or cannot be made (Type::CanNew).
Value New(const Type* t);

// "invalid struct specified" and "struct field not found".
const Error& ErrInvalidStruct();
const Error& ErrNotFound();

// A new zero value of v's type, or of the type it points at when v is a pointer: an owned,
// settable Value. ErrInvalidStruct when v is invalid, a nil pointer, or of a type that cannot be
// made.
Result<Value> Zero(const Value& v);

// Whether v counts as empty: invalid values always; bool false; numbers zero; strings, slices,
// arrays and maps of length zero; pointers and interfaces nil or referring to an empty value
// (an interface whose held type is unknown is not empty); functions nil; records when every
// described field is; channels, complex numbers and unsafe pointers never.
bool IsEmpty(const Value& v);

// The first field, depth first in declaration order, whose tag under `key` lists `wanted` among
// its comma-separated pieces, as a Value referring into v's record. v may be a pointer to the
// record. Unexported fields are skipped; record fields and non-nil pointers to records are
// searched too. ErrInvalidStruct when v is not a record (or a pointer to one), ErrNotFound when
// nothing matches.
Result<Value> StructFieldByTag(const Value& v, std::string_view key, std::string_view wanted);

// Describe<T> is specialised by the type (see the top of this header). Members, all optional:
//   kName:    std::string_view, the described name (overrides TypeName's default);
//   kMethods: reflect::Methods(reflect::Entry("Name", &T::Name), ...), member functions of T or
//             of a base of T (not &&-qualified, not C variadic); overloads need a static_cast to
//             pick one; each name once; listed in any order;
//             for a handler object, reflect::HandlerMethods(...) also checks each method's
//             shape at compile time (handler_shape.h);
//   kFields:  reflect::Fields(reflect::Entry("Name", &T::field, R"(key:"text")"), ...), data
//             members of T or of a base, in declaration order.
// Instead of a specialisation, T may declare a nested `struct Reflection;` and define it with the
// same members after T's definition (member pointers need the complete T).
// Declare the description beside the type, in its header: every translation unit that uses the
// type must see the same description (a differing one is an ODR violation).
namespace detail {
template <typename T>
struct NestedReflection {};
template <typename T>
requires requires { typename T::Reflection; }
struct NestedReflection<T> : T::Reflection {};
}  // namespace detail

template <typename T>
struct Describe : detail::NestedReflection<T> {};

template <typename P>
struct DescribeEntry {
  std::string_view name;
  P ptr;
  std::string_view tag;
};

template <typename P>
constexpr DescribeEntry<P> Entry(std::string_view name, P ptr, std::string_view tag = {}) {
  static_assert(std::is_member_pointer_v<P>, "reflect::Entry takes a member pointer");
  return {name, ptr, tag};
}

template <typename... P>
constexpr std::tuple<DescribeEntry<P>...> Methods(DescribeEntry<P>... entries) {
  static_assert((std::is_member_function_pointer_v<P> && ...),
                "reflect::Methods takes entries of member functions");
  return {entries...};
}

template <typename... P>
constexpr std::tuple<DescribeEntry<P>...> Fields(DescribeEntry<P>... entries) {
  static_assert((std::is_member_object_pointer_v<P> && ...),
                "reflect::Fields takes entries of data members");
  return {entries...};
}

}  // namespace orvex::reflect

#include "framework/util/reflect/type_of.h"  // IWYU pragma: export
#include "framework/util/reflect/handler_shape.h"  // IWYU pragma: export
