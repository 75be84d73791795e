/*
 * Checks a runtime reflection layer from a caller's side: type descriptions, struct tags, calls
 * with type-erased arguments, zero values, field setters and lookup by tag. Fixture types come
 * first, and Describe specialisations then attach tables of named fields and methods to them. The
 * tests go from TypeOf, ValueOf, RefOf or FromAny to a Type or Value, pick a member from those
 * tables, and compare what the reflected view says with the real object behind it. A table has to
 * be visible before the first use of its type's description, which is why the reflecttest
 * namespace is closed and reopened around the specialisations. Values that start from a std::any
 * or a codec reference also need the type's description to be known beforehand, hence the Register
 * calls.
 */
#include "framework/util/reflect/reflect.h"

#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace reflecttest {

using orvex::Context;
using orvex::Error;
using orvex::Result;
namespace reflect = orvex::reflect;
namespace codec = orvex::codec;
using reflect::Kind;

// ---- a handler object, its messages and a stream interface, as an application has them ----

struct HelloRequest {
  std::string Name;
};
struct HelloReply {
  std::string Message;
};
// The lower-case first letter makes this type unexported, so handlers that take it as request or
// reply are refused. It has no Describe specialisation; its name and scope are enough for that
// check.
struct privateRequest {
  int n = 0;
};

// An interface type for the reflection layer: TypeOf gives it Kind::kInterface, and
// std::shared_ptr<Stream> shares that same description. Its method table lets a class count as
// implementing it without deriving from it. Being polymorphic, it also lets Value::Elem find the
// concrete class behind a pointer.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Error Send(const HelloReply& msg) = 0;
  virtual Error Recv(HelloRequest* msg) = 0;
};

// Sends what it is given into a list; receives nothing.
class ListStream final : public Stream {
 public:
  Error Send(const HelloReply& msg) override {
    sent.push_back(msg.Message);
    return {};
  }
  Error Recv(HelloRequest*) override { return Error::New("EOF"); }
  std::vector<std::string> sent;
};

// Has Stream's methods without deriving from it.
class LookAlikeStream {
 public:
  Error Send(const HelloReply&) { return {}; }
  Error Recv(HelloRequest*) { return {}; }
};

// Has a Send of another signature.
class WrongStream {
 public:
  Error Send(const HelloRequest&) { return {}; }
  Error Recv(HelloRequest*) { return {}; }
};

// An interface without a Describe specialisation. With no method table to compare, a class can
// implement it by derivation alone, and nothing here derives from it.
class Other {
 public:
  virtual ~Other() = default;
  virtual void Poke() = 0;
};

// Holds the handler shapes the registry check tells apart: a request by reference, a request by
// pointer and a stream. Close has too few parameters and hidden has a lower-case name. Adding a
// public method to its table changes the name list and the count of five that the handler test
// expects.
class Greeter {
 public:
  Error Hello(const Context& ctx, const HelloRequest& req, HelloReply* rsp) {
    // The context is checked before the name, so a call that lacks both reports "no context"; a
    // test relies on this. An Error converts to true when it carries a failure, so the empty Error
    // returned at the end reads as false, meaning success.
    if (ctx.IsAbsent()) return Error::New("no context");
    if (req.Name.empty()) return Error::New("no name");
    rsp->Message = "Hello " + req.Name;
    ++calls;
    return {};
  }
  Error HelloPtr(const Context&, const HelloRequest* req, HelloReply* rsp) {
    // A null request is accepted, unlike in Hello, whose reference parameter cannot be null. rsp
    // is written without a check and must point at a reply. This method leaves calls alone.
    rsp->Message = req ? "Hi " + req->Name : "Hi nobody";
    return {};
  }
  Error Watch(const Context&, std::shared_ptr<Stream> stream) {
    for (int i = 1; i <= 3; ++i) {
      // The condition is true when Send failed, so the first failure ends the loop and is passed
      // on. With a list stream that accepts everything, i runs 1, 2, 3 and leaves "Hello 1",
      // "Hello 2", "Hello 3".
      if (Error e = stream->Send(HelloReply{"Hello " + std::to_string(i)})) return e;
    }
    return {};
  }
  Error Close() { return {}; }
  Error hidden(const Context&, const HelloRequest&, HelloReply*) { return {}; }
  int calls = 0;
};

struct Config {
  std::string Address;
  int Port = 0;
  int8_t Small = 0;
  uint16_t Count = 0;
  double Ratio = 0;
  float Ratio32 = 0;
  bool Debug = false;
  std::chrono::nanoseconds Timeout{0};
  orvex::timeutil::Duration Lease;
  std::vector<std::string> Peers;
  std::map<std::string, int> Weights;
  HelloRequest Nested;
  std::shared_ptr<HelloRequest> Shared;
  // A raw pointer owns nothing, and SetNew is expected to refuse it and leave it null, while the
  // same call on Shared creates a record.
  HelloRequest* Raw = nullptr;
  int hidden = 0;
  // A const member removes Config's copy assignment but not its default construction, so New and
  // Zero can still make one. Reflection can read this field but not set it.
  const int Fixed = 7;
};

// Refers to itself through both a raw and a shared pointer, so its description has to be able to
// lead back to itself. Child owns its target; Next does not.
struct Node {
  int Value = 0;
  Node* Next = nullptr;
  std::shared_ptr<Node> Child;
};

// The fixed underlying type gives the enum Kind::kUint8 while it keeps its own name and scope.
// kRed has the value 0, so IsEmpty counts it as empty.
enum class Color : uint8_t { kRed, kGreen };

template <typename T>
struct Box {
  T Item;
};

class Renamed {};

class Base {
 public:
  Error Ping() const { return Error::New("pong"); }
};
class Derived : public Base {
 public:
  // Result<int> is described as two results, int32 and error. A call with 2 and 3 therefore yields
  // a list of two values: 5 and an Error that is ok.
  Result<int> Count(int a, int b) { return a + b; }
  // The tuple is spread into three separate results. Since the last one is an Error, Invoke can
  // return it and drop the other two, while Call hands back all three.
  std::tuple<std::string, int64_t, Error> Triple() { return {"x", 2, Error::New("third")}; }
  // A non-const reference needs a writable argument: an int lvalue is changed in place, and a
  // const int is refused.
  void Touch(int& n) { ++n; }
};

// Complete as a C++ type, but it has no default constructor. That makes CanNew false, New return
// an invalid Value and Zero return ErrInvalidStruct.
class Incomplete {
 public:
  explicit Incomplete(int) {}
};

}  // namespace reflecttest

namespace rt = reflecttest;

template <>
struct orvex::reflect::Describe<rt::HelloRequest> {
  // The raw string literal lets the tag keep its inner quotes without escapes. The json value
  // holds two comma-separated pieces, "name" and "omitempty", and a lookup by tag can match
  // either.
  static constexpr auto kFields = reflect::Fields(
      reflect::Entry("Name", &rt::HelloRequest::Name, R"(default:"world" json:"name,omitempty")"));
};
template <>
struct orvex::reflect::Describe<rt::Stream> {
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Send", &rt::Stream::Send),
                                                    reflect::Entry("Recv", &rt::Stream::Recv));
};
template <>
struct orvex::reflect::Describe<rt::LookAlikeStream> {
  // Recv is listed ahead of Send, the reverse of Stream's table, so the expected match shows that
  // the order of entries does not decide whether an interface is implemented.
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Recv", &rt::LookAlikeStream::Recv),
                       reflect::Entry("Send", &rt::LookAlikeStream::Send));
};
template <>
struct orvex::reflect::Describe<rt::WrongStream> {
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Send", &rt::WrongStream::Send),
                                                    reflect::Entry("Recv", &rt::WrongStream::Recv));
};
template <>
struct orvex::reflect::Describe<rt::Greeter> {
  // The entries are not sorted here. The description gives them in ascending byte order, Close,
  // Hello, HelloPtr, Watch, then hidden, because upper-case letters come before lower-case ones.
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Watch", &rt::Greeter::Watch), reflect::Entry("Hello", &rt::Greeter::Hello),
      reflect::Entry("HelloPtr", &rt::Greeter::HelloPtr),
      reflect::Entry("Close", &rt::Greeter::Close), reflect::Entry("hidden", &rt::Greeter::hidden));
};
template <>
struct orvex::reflect::Describe<rt::Config> {
  // Table order fixes the field indexes: Address is Field(0) and Port is Field(1), and tests use
  // both. A new entry must also raise the expected count of 16. Default tags are plain text at
  // this level: a Config made by New has Port 0, not 8080.
  static constexpr auto kFields = reflect::Fields(
      reflect::Entry("Address", &rt::Config::Address, R"(default:":8080")"),
      reflect::Entry("Port", &rt::Config::Port, R"(default:"8080" flag:"port,p")"),
      reflect::Entry("Small", &rt::Config::Small), reflect::Entry("Count", &rt::Config::Count),
      reflect::Entry("Ratio", &rt::Config::Ratio), reflect::Entry("Ratio32", &rt::Config::Ratio32),
      reflect::Entry("Debug", &rt::Config::Debug), reflect::Entry("Timeout", &rt::Config::Timeout),
      reflect::Entry("Lease", &rt::Config::Lease),
      reflect::Entry("Peers", &rt::Config::Peers, R"(default:"a,b;c")"),
      reflect::Entry("Weights", &rt::Config::Weights),
      reflect::Entry("Nested", &rt::Config::Nested), reflect::Entry("Shared", &rt::Config::Shared),
      reflect::Entry("Raw", &rt::Config::Raw),
      reflect::Entry("hidden", &rt::Config::hidden, R"(flag:"hidden")"),
      reflect::Entry("Fixed", &rt::Config::Fixed));
};
template <>
struct orvex::reflect::Describe<rt::Node> {
  // Value stands before Child, so a depth-first search for tag:"value" meets the outer node's
  // field before the child's field with the same tag.
  static constexpr auto kFields = reflect::Fields(
      reflect::Entry("Value", &rt::Node::Value, R"(tag:"value")"),
      reflect::Entry("Next", &rt::Node::Next), reflect::Entry("Child", &rt::Node::Child));
};
template <typename T>
struct orvex::reflect::Describe<rt::Box<T>> {
  // A partial specialisation, so each Box<T> gets its own description with one field whose type
  // follows T.
  static constexpr auto kFields = reflect::Fields(reflect::Entry("Item", &rt::Box<T>::Item));
};
template <>
struct orvex::reflect::Describe<rt::Renamed> {
  // Replaces the name but not the scope: the type's full text becomes reflecttest::Alias.
  static constexpr std::string_view kName = "Alias";
};
template <>
struct orvex::reflect::Describe<rt::Derived> {
  // Ping is a member of Base listed in Derived's table. Its signature nevertheless shows
  // *reflecttest::Derived as the receiver, so callers pass the derived object without converting
  // it.
  static constexpr auto kMethods = reflect::Methods(
      reflect::Entry("Ping", &rt::Base::Ping), reflect::Entry("Count", &rt::Derived::Count),
      reflect::Entry("Triple", &rt::Derived::Triple), reflect::Entry("Touch", &rt::Derived::Touch));
};

// A type described through a nested Reflection type rather than a specialisation.
struct InClass {
  // InClass sits in the global namespace, which the description reports as the path "::" while its
  // text stays plain InClass.
  int Level = 0;
  orvex::Error Bump() {
    ++Level;
    return {};
  }
  // Declared here and defined after the class, so that the tables inside it take the addresses of
  // members of a finished InClass.
  struct Reflection;
};
struct InClass::Reflection {
  static constexpr auto kFields =
      orvex::reflect::Fields(orvex::reflect::Entry("Level", &InClass::Level, R"(default:"3")"));
  static constexpr auto kMethods =
      orvex::reflect::Methods(orvex::reflect::Entry("Bump", &InClass::Bump));
};

namespace reflecttest {
namespace {

using Func = std::function<Error(const Context&, const HelloRequest*)>;
using FuncPtr = Error (*)(const Context&, const HelloRequest&);

Error Subscriber(const Context&, const HelloRequest& msg) {
  return msg.Name == "bad" ? Error::New("bad message") : Error();
}

// ---- descriptions ----

struct TypeCase {
  // The description under test, followed by what it should report. Composite types such as
  // pointers, slices, maps and functions have an empty name and path, so text is what tells them
  // apart.
  const reflect::Type* type;
  Kind kind;
  std::string name;
  std::string pkg;
  std::string text;
};

TEST(TypeOf, KindsNamesAndTexts) {
  // The table fixes the naming rules. Integers are named by width, so int is int32. A pointer's
  // text drops const from its target. A method's signature starts with its receiver, and
  // Result<int> becomes (int32, error). Protobuf messages use their dotted message name instead of
  // the C++ one.
  const TypeCase cases[] = {
      {reflect::TypeOf<bool>(), Kind::kBool, "bool", "", "bool"},
      {reflect::TypeOf<int8_t>(), Kind::kInt8, "int8", "", "int8"},
      {reflect::TypeOf<int>(), Kind::kInt32, "int32", "", "int32"},
      {reflect::TypeOf<int64_t>(), Kind::kInt64, "int64", "", "int64"},
      {reflect::TypeOf<uint8_t>(), Kind::kUint8, "uint8", "", "uint8"},
      {reflect::TypeOf<unsigned>(), Kind::kUint32, "uint32", "", "uint32"},
      {reflect::TypeOf<float>(), Kind::kFloat32, "float32", "", "float32"},
      {reflect::TypeOf<double>(), Kind::kFloat64, "float64", "", "float64"},
      {reflect::TypeOf<std::complex<double>>(), Kind::kComplex128, "complex128", "", "complex128"},
      {reflect::TypeOf<std::string>(), Kind::kString, "string", "", "string"},
      {reflect::TypeOf<Error>(), Kind::kInterface, "error", "", "error"},
      {reflect::TypeOf<Context>(), Kind::kInterface, "Context", "orvex", "orvex::Context"},
      {reflect::TypeOf<std::any>(), Kind::kInterface, "", "", "interface {}"},
      {reflect::TypeOf<Color>(), Kind::kUint8, "Color", "reflecttest", "reflecttest::Color"},
      {reflect::TypeOf<std::chrono::nanoseconds>(), Kind::kInt64, "nanoseconds", "std::chrono",
       "std::chrono::nanoseconds"},
      {reflect::TypeOf<orvex::timeutil::Duration>(), Kind::kInt64, "Duration", "orvex::timeutil",
       "orvex::timeutil::Duration"},
      {reflect::TypeOf<HelloRequest>(), Kind::kStruct, "HelloRequest", "reflecttest",
       "reflecttest::HelloRequest"},
      {reflect::TypeOf<HelloRequest*>(), Kind::kPointer, "", "", "*reflecttest::HelloRequest"},
      {reflect::TypeOf<const HelloRequest*>(), Kind::kPointer, "", "",
       "*reflecttest::HelloRequest"},
      {reflect::TypeOf<std::shared_ptr<HelloRequest>>(), Kind::kPointer, "", "",
       "std::shared_ptr<reflecttest::HelloRequest>"},
      {reflect::TypeOf<std::unique_ptr<int>>(), Kind::kPointer, "", "", "std::unique_ptr<int32>"},
      {reflect::TypeOf<std::vector<std::string>>(), Kind::kSlice, "", "", "[]string"},
      {reflect::TypeOf<std::array<int, 3>>(), Kind::kArray, "", "", "[3]int32"},
      {reflect::TypeOf<double[2]>(), Kind::kArray, "", "", "[2]float64"},
      {reflect::TypeOf<std::map<std::string, int>>(), Kind::kMap, "", "", "map[string]int32"},
      {reflect::TypeOf<orvex::Chan<int>>(), Kind::kChan, "", "", "chan int32"},
      {reflect::TypeOf<void*>(), Kind::kUnsafePointer, "", "", "unsafe.Pointer"},
      {reflect::TypeOf<Func>(), Kind::kFunc, "", "",
       "func(orvex::Context, *reflecttest::HelloRequest) error"},
      {reflect::TypeOf<FuncPtr>(), Kind::kFunc, "", "",
       "func(orvex::Context, reflecttest::HelloRequest) error"},
      {reflect::TypeOf<decltype(&Derived::Count)>(), Kind::kFunc, "", "",
       "func(*reflecttest::Derived, int32, int32) (int32, error)"},
      {reflect::TypeOf<void (*)()>(), Kind::kFunc, "", "", "func()"},
      {reflect::TypeOf<Stream>(), Kind::kInterface, "Stream", "reflecttest", "reflecttest::Stream"},
      {reflect::TypeOf<Box<int>>(), Kind::kStruct, "Box<int>", "reflecttest",
       "reflecttest::Box<int>"},
      {reflect::TypeOf<Renamed>(), Kind::kStruct, "Alias", "reflecttest", "reflecttest::Alias"},
      {reflect::TypeOf<InClass>(), Kind::kStruct, "InClass", "::", "InClass"},
      {reflect::TypeOf<google::protobuf::Duration>(), Kind::kStruct, "Duration", "google.protobuf",
       "google.protobuf.Duration"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A fatal check, because the lines below dereference the pointer; it ends the whole test, not
    // just this case.
    ASSERT_NE(c.type, nullptr);
    EXPECT_EQ(c.type->Kind(), c.kind);
    EXPECT_EQ(c.type->Name(), c.name);
    EXPECT_EQ(c.type->PkgPath(), c.pkg);
    EXPECT_EQ(c.type->String(), c.text);
  }
}

TEST(TypeOf, OneDescriptionPerType) {
  // Const and reference are stripped before a type is described, so both spellings give the same
  // pointer. This identity lets the rest of the code compare types with ==.
  EXPECT_EQ(reflect::TypeOf<const HelloRequest&>(), reflect::TypeOf<HelloRequest>());
  EXPECT_EQ(reflect::TypeOf<Stream>(), reflect::TypeOf<std::shared_ptr<Stream>>());
  // Const on a pointer's target does count: the two descriptions differ although both have the
  // text *reflecttest::HelloRequest. Comparing texts is therefore weaker than comparing pointers.
  EXPECT_NE(reflect::TypeOf<HelloRequest*>(), reflect::TypeOf<const HelloRequest*>());
  EXPECT_EQ(reflect::TypeOf<HelloRequest*>()->Elem(), reflect::TypeOf<HelloRequest>());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument list.
  EXPECT_EQ((reflect::TypeOf<std::map<std::string, int>>()->Key()), reflect::TypeOf<std::string>());
  EXPECT_EQ((reflect::TypeOf<std::array<int, 3>>()->Len()), 3u);
  EXPECT_EQ(reflect::TypeOf<std::shared_ptr<Node>>()->Ownership(), reflect::Ownership::kShared);
  EXPECT_EQ(reflect::TypeOf<Stream>()->Ownership(), reflect::Ownership::kShared);
  EXPECT_EQ(reflect::TypeName<HelloReply>(), "HelloReply");
  EXPECT_EQ(reflect::TypeName<google::protobuf::Duration>(), "Duration");
  EXPECT_EQ(reflect::ErrorType(), reflect::TypeOf<Error>());
}

TEST(TypeOf, SameFromManyThreads) {
  // First use of a description races on purpose: every thread sees the same finished one.
  std::vector<std::thread> threads;
  // The threads only count successes here, and the comparison with 8 is made after they are
  // joined. One thread that saw an unfinished description would leave the count below 8.
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // No other test here asks for this instantiation, so its first use falls inside the threads.
      // Using the same type elsewhere in the program could build the description earlier and take
      // the race away.
      const reflect::Type* t = reflect::TypeOf<Box<std::vector<Box<long>>>>();
      // The record's name keeps the C++ spelling of its template argument, allocator included,
      // while the field's type uses the bracket form. The lookup by typeid comes last and has no
      // Register call to lean on, so TypeOf itself must have made the type findable.
      if (t->String() ==
              "reflecttest::Box<std::vector<reflecttest::Box<long>, "
              "std::allocator<reflecttest::Box<long> > > >" &&
          t->Field(0).Type()->String() == "[]reflecttest::Box<long>" &&
          reflect::TypeById(typeid(Box<std::vector<Box<long>>>)) == t) {
        ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 8);
}

TEST(IsExported, FirstCharacterUpperCase) {
  // The first character is judged as a UTF-8 code point, not a byte, so the two-byte É counts as
  // upper case. An empty name, a digit, an underscore and the invalid byte \xff all count as
  // unexported.
  const std::pair<std::string_view, bool> cases[] = {
      {"Hello", true},  {"hello", false}, {"_Hello", false}, {"", false},
      {"1A", false},    {"Éclair", true}, {"éclair", false}, {"Δelta", true},
      {"δelta", false}, {"\xff", false},  {"Z", true},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(reflect::IsExported(name), want) << name;
  }
}

TEST(StructTag, Lookup) {
  struct Case {
    std::string_view tag, key;
    // Optional, because Lookup separates a missing key, nullopt, from a key present with an empty
    // value, as in default:"".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(default:"8080" json:"port")", "default", "8080"},
      {R"(default:"8080" json:"port")", "json", "port"},
      {R"(default:"8080" json:"port")", "yaml", std::nullopt},
      {R"(  codec:"flatten")", "codec", "flatten"},
      {R"(default:"")", "default", ""},
      {R"(default:"a\"b\\c\n")", "default", "a\"b\\c\n"},
      {R"(default:"\u00e9\x41\101")", "default",
       "\xc3\xa9"
       "AA"},
      {R"(default:8080 json:"port")", "json", std::nullopt},  // malformed pair ends the parse
      {R"(default:"unterminated)", "default", std::nullopt},
      {R"(default:"bad\q")", "default", std::nullopt},
      {"", "default", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(reflect::StructTag(c.tag).Lookup(c.key), c.want);
  }
  // Get returns an empty string for a missing key, so a caller who must tell missing from empty
  // needs Lookup.
  EXPECT_EQ(reflect::StructTag(R"(json:"x")").Get("default"), "");
}

// ---- the facts the handler registry and endpoint extraction need ----

bool ExportedOrBuiltin(const reflect::Type* t) {
  while (t->Kind() == Kind::kPointer) t = t->Elem();
  // Pointers are unwrapped first because a pointer type has an empty path of its own. Testing
  // *reflecttest::privateRequest directly would let it pass as a builtin. Types such as
  // std::string pass through the empty path.
  return t->IsExported() || t->PkgPath().empty();
}

// The handler registry's check of one method, computed from the descriptions alone.
Error PrepareEndpoint(const reflect::Method& m) {
  if (!m.IsExported()) return Error::New("Endpoint must be exported");
  const reflect::Type* ft = m.Type();
  const reflect::Type* arg = nullptr;
  const reflect::Type* reply = nullptr;
  // The count includes the receiver. Three inputs are receiver, context and stream; four are
  // receiver, context, request and reply. In both shapes index 2 is the argument to check, and
  // reply stays null for a stream method, which selects the branch below.
  if (ft->NumIn() == 3) {
    arg = ft->In(2);
  } else if (ft->NumIn() == 4) {
    arg = ft->In(2);
    reply = ft->In(3);
  } else {
    return orvex::Errorf("method {} of {} has wrong number of ins: {}", m.Name(), ft->String(),
                         ft->NumIn());
  }
  if (reply == nullptr) {
    // Streams are checked by what they implement, not by exact type, so a parameter of type
    // std::shared_ptr<ListStream> passes too.
    if (!arg->Implements(reflect::TypeOf<Stream>())) {
      return orvex::Errorf("{} argument does not implement Streamer interface: {}", m.Name(),
                           arg->String());
    }
  } else {
    if (!ExportedOrBuiltin(arg)) {
      return orvex::Errorf("{} argument type not exported: {}", m.Name(), arg->String());
    }
    // Tested before the export check, so a reply taken by value is reported as not being a pointer
    // whatever its name. For a HelloReply passed by value this is the text the registry gives.
    if (reply->Kind() != Kind::kPointer) {
      return orvex::Errorf("method {} reply type not a pointer: {}", m.Name(), reply->String());
    }
    if (!ExportedOrBuiltin(reply)) {
      return orvex::Errorf("method {} reply type not exported: {}", m.Name(), reply->String());
    }
  }
  if (ft->NumOut() != 1) {
    return orvex::Errorf("method {} has wrong number of outs: {}", m.Name(), ft->NumOut());
  }
  // Comparing pointers is enough because a type has a single description. The count was checked
  // just above, so Out(0) exists.
  if (ft->Out(0) != reflect::ErrorType()) {
    return orvex::Errorf("method {} returns {} not error", m.Name(), ft->Out(0)->String());
  }
  return {};
}

TEST(Handler, MethodsInAscendingOrderWithSignatures) {
  // The receiver is held through a shared_ptr, so its type is a pointer. Methods can be asked of
  // that pointer type directly, without going through Elem.
  const reflect::Value rcvr = reflect::ValueOf(std::make_shared<Greeter>());
  const reflect::Type* typ = rcvr.Type();
  ASSERT_EQ(typ->Kind(), Kind::kPointer);
  EXPECT_EQ(typ->Elem()->Name(), "Greeter");

  std::vector<std::string> names;
  for (const reflect::Method& m : typ->Methods()) names.emplace_back(m.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Close", "Hello", "HelloPtr", "Watch"}));
  // AllMethods includes the unexported method that Methods leaves out. The fatal check on the size
  // protects the index 4 used below.
  ASSERT_EQ(typ->AllMethods().size(), 5u);
  EXPECT_EQ(typ->AllMethods()[4].Name(), "hidden");
  EXPECT_FALSE(typ->AllMethods()[4].IsExported());
  EXPECT_EQ(typ->AllMethods()[4].PkgPath(), "reflecttest");

  const reflect::Method* hello = typ->MethodByName("Hello");
  ASSERT_NE(hello, nullptr);
  const reflect::Type* ft = hello->Type();
  EXPECT_EQ(ft->String(),
            "func(*reflecttest::Greeter, orvex::Context, reflecttest::HelloRequest, "
            "*reflecttest::HelloReply) error");
  ASSERT_EQ(ft->NumIn(), 4u);
  // The signature names a raw Greeter* as receiver even though the method was looked up through a
  // shared_ptr.
  EXPECT_EQ(ft->In(0), reflect::TypeOf<Greeter*>());
  EXPECT_EQ(ft->In(1), reflect::ContextType());
  EXPECT_EQ(ft->In(2)->Name(), "HelloRequest");
  EXPECT_EQ(ft->In(3)->Kind(), Kind::kPointer);
  EXPECT_EQ(ft->In(3)->Elem()->Name(), "HelloReply");
  ASSERT_EQ(ft->NumOut(), 1u);
  EXPECT_EQ(ft->Out(0), reflect::ErrorType());

  // A streaming method: (receiver, context, stream); the stream is an interface value, and
  // endpoint extraction names it after the interface and the request after the context type.
  const reflect::Type* watch = typ->MethodByName("Watch")->Type();
  ASSERT_EQ(watch->NumIn(), 3u);
  EXPECT_EQ(watch->In(1)->Name(), "Context");
  EXPECT_EQ(watch->In(2)->Kind(), Kind::kInterface);
  EXPECT_EQ(watch->In(2)->Name(), "Stream");
  EXPECT_TRUE(watch->In(2)->Implements(reflect::TypeOf<Stream>()));

  EXPECT_EQ(typ->MethodByName("Close")->Type()->NumIn(), 1u);
}

// Handlers whose one bad method makes them unregistrable, and the text that says why.
class ValueReply {
 public:
  // The reply is taken by value, so anything written to it would be lost with the copy.
  Error Hello(const Context&, const HelloRequest&, HelloReply) { return {}; }
};
class PrivateArg {
 public:
  Error Hello(const Context&, const privateRequest*, HelloReply*) { return {}; }
};
class PrivateReply {
 public:
  Error Hello(const Context&, const HelloRequest&, privateRequest*) { return {}; }
};
class NotAStream {
 public:
  Error Watch(const Context&, std::shared_ptr<Other>) { return {}; }
};
class DerivedStream {
 public:
  // Passes the registry's check, since ListStream implements Stream. A call would still need an
  // argument of exactly this pointer type, as arguments are not converted between base and derived
  // streams.
  Error Watch(const Context&, std::shared_ptr<ListStream>) { return {}; }
};
class TwoOuts {
 public:
  // Looks like one C++ return value but counts as two results, so it fails on the number of outs
  // and the comparison with the error type is never reached.
  Result<int> Hello(const Context&, const HelloRequest&, HelloReply*) { return 1; }
};
class IntOut {
 public:
  int Hello(const Context&, const HelloRequest&, HelloReply*) { return 1; }
};
class BuiltinArgs {
 public:
  // Both types have an empty path and pass as builtins, and int64_t* also meets the demand for a
  // pointer reply.
  Error Hello(const Context&, const std::string&, int64_t*) { return {}; }
};

}  // namespace
}  // namespace reflecttest

// Specialises Describe for one type with one method. #M turns the method's name into the entry's
// string, so name and member pointer always agree. It must be used outside reflecttest, where
// orvex::reflect::Describe can be specialised, and after the types are defined.
#define DESCRIBE_ONE(T, M)                                                            \
  template <>                                                                         \
  struct orvex::reflect::Describe<rt::T> {                                            \
    static constexpr auto kMethods = reflect::Methods(reflect::Entry(#M, &rt::T::M)); \
  };
DESCRIBE_ONE(ValueReply, Hello)
DESCRIBE_ONE(PrivateArg, Hello)
DESCRIBE_ONE(PrivateReply, Hello)
DESCRIBE_ONE(NotAStream, Watch)
DESCRIBE_ONE(DerivedStream, Watch)
DESCRIBE_ONE(TwoOuts, Hello)
DESCRIBE_ONE(IntOut, Hello)
DESCRIBE_ONE(BuiltinArgs, Hello)
#undef DESCRIBE_ONE

namespace reflecttest {
namespace {

// The first failing method's text, as the registry would refuse the object.
std::string RegisterText(const reflect::Type* typ) {
  // Methods come in ascending name order, so the reported failure is the first by name, not by
  // declaration. For Greeter that is Close, although Watch leads its table.
  for (const reflect::Method& m : typ->Methods()) {
    if (Error e = PrepareEndpoint(m)) return e.Text();
  }
  return "ok";
}

TEST(Handler, RegistryChecksComputedAtRunTime) {
  // Each text comes from a different exit of PrepareEndpoint or is "ok". The export exit for the
  // method itself cannot show up here, because Methods already leaves unexported ones out.
  const std::pair<const reflect::Type*, std::string> cases[] = {
      {reflect::TypeOf<std::shared_ptr<Greeter>>(),
       "method Close of func(*reflecttest::Greeter) error has wrong number of ins: 1"},
      {reflect::TypeOf<ValueReply*>(),
       "method Hello reply type not a pointer: reflecttest::HelloReply"},
      {reflect::TypeOf<PrivateArg*>(),
       "Hello argument type not exported: *reflecttest::privateRequest"},
      {reflect::TypeOf<PrivateReply*>(),
       "method Hello reply type not exported: *reflecttest::privateRequest"},
      {reflect::TypeOf<NotAStream*>(),
       "Watch argument does not implement Streamer interface: reflecttest::Other"},
      {reflect::TypeOf<DerivedStream*>(), "ok"},
      {reflect::TypeOf<TwoOuts*>(), "method Hello has wrong number of outs: 2"},
      {reflect::TypeOf<IntOut*>(), "method Hello returns int32 not error"},
      {reflect::TypeOf<BuiltinArgs*>(), "ok"},
  };
  for (const auto& [typ, want] : cases) {
    EXPECT_EQ(RegisterText(typ), want) << typ->String();
  }
  // Without the extra method the handler is fine.
  for (const reflect::Method& m : reflect::TypeOf<Greeter>()->Methods()) {
    if (m.Name() != "Close") {
      EXPECT_FALSE(PrepareEndpoint(m)) << m.Name();
    }
  }
  // A record that is not an exported, named type is told apart by name and scope.
  EXPECT_FALSE(ExportedOrBuiltin(reflect::TypeOf<privateRequest>()));
  EXPECT_TRUE(ExportedOrBuiltin(reflect::TypeOf<const HelloRequest*>()));
  EXPECT_TRUE(ExportedOrBuiltin(reflect::TypeOf<std::string>()));
  EXPECT_EQ(reflect::TypeOf<std::vector<int>>()->Name(), "");
}

TEST(Implements, DerivationOrDescribedMethods) {
  const reflect::Type* stream = reflect::TypeOf<Stream>();
  // The left side is looked through when it is a pointer, raw or shared, so a class and pointers
  // to it give the same answer.
  const std::pair<const reflect::Type*, bool> cases[] = {
      {reflect::TypeOf<std::shared_ptr<Stream>>(), true},
      {reflect::TypeOf<ListStream>(), true},  // derives; not described itself
      {reflect::TypeOf<std::shared_ptr<ListStream>>(), true},
      {reflect::TypeOf<LookAlikeStream*>(), true},  // same methods, no derivation
      {reflect::TypeOf<WrongStream>(), false},      // Send takes another type
      {reflect::TypeOf<Greeter>(), false},
      {reflect::TypeOf<Other>(), false},
      {reflect::TypeOf<int>(), false},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(t->Implements(stream), want) << t->String();
  }
  // std::any stands for the interface without methods, which even an int satisfies.
  EXPECT_TRUE(reflect::TypeOf<int>()->Implements(reflect::TypeOf<std::any>()));
  EXPECT_FALSE(reflect::TypeOf<Greeter>()->Implements(reflect::TypeOf<Greeter>()));  // a struct
  // A null interface answers false instead of being dereferenced.
  EXPECT_FALSE(reflect::TypeOf<ListStream>()->Implements(nullptr));
  // An interface without described methods: derivation only.
  EXPECT_FALSE(reflect::TypeOf<LookAlikeStream>()->Implements(reflect::TypeOf<Other>()));
  // Interface methods carry no receiver and cannot be called.
  const reflect::Method* send = stream->MethodByName("Send");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->Type()->String(), "func(reflecttest::HelloReply) error");
  EXPECT_FALSE(send->Func().IsValid());
}

// ---- calls ----

TEST(Call, UnaryHandlerThroughAny) {
  // A std::any reveals just the typeid of what it holds, so the description must be known before
  // FromAny is called. Registering Greeter has to cover std::shared_ptr<Greeter> as well, since
  // that is what the any holds.
  reflect::Register<Greeter>();
  auto greeter = std::make_shared<Greeter>();
  const std::any object = greeter;  // what a server holds
  const reflect::Value rcvr = reflect::FromAny(object);
  ASSERT_TRUE(rcvr.IsValid());
  EXPECT_EQ(rcvr.Type(), reflect::TypeOf<std::shared_ptr<Greeter>>());

  const Context ctx = Context::Background();
  for (const char* name : {"Hello", "HelloPtr"}) {
    SCOPED_TRACE(name);
    const reflect::Method* m = rcvr.Type()->MethodByName(name);
    const reflect::Type* arg = m->Type()->In(2);
    // A request declared by value is made as a value, one declared by pointer as its target.
    reflect::Value req = reflect::New(arg->Kind() == Kind::kPointer ? arg->Elem() : arg);
    // The reply parameter is a pointer, so its target type is what gets created; Invoke then
    // passes the address of that new record.
    reflect::Value rsp = reflect::New(m->Type()->In(3)->Elem());
    ASSERT_TRUE(req.IsValid());
    ASSERT_TRUE(rsp.IsValid());
    // The reference points at the storage owned by req. A name written through it is therefore
    // what the handler reads, with no step to copy it back.
    codec::AnyRef target = req.Ref();  // what a codec decodes into
    ASSERT_NE(target.Get<HelloRequest>(), nullptr);
    target.Get<HelloRequest>()->Name = "bob";
    // False means the returned Error is empty, so the call succeeded. The same req serves both
    // methods: Invoke binds it to a const reference for Hello and to a pointer for HelloPtr.
    EXPECT_FALSE(m->Invoke({rcvr, ctx, req, rsp}));
    EXPECT_NE(rsp.GetConst<HelloReply>()->Message.find("bob"), std::string::npos);
  }
  // Two calls were made, but only Hello raises the counter.
  EXPECT_EQ(greeter->calls, 1);

  // The method's error comes back as the result.
  const reflect::Method* hello = rcvr.Type()->MethodByName("Hello");
  HelloRequest empty;
  HelloReply out;
  EXPECT_EQ(hello->Invoke({rcvr, ctx, empty, &out}).Text(), "no name");
  EXPECT_EQ(hello->Invoke({rcvr, Context(), empty, &out}).Text(), "no context");

  // Codec references are arguments too.
  HelloRequest named{"ann"};
  EXPECT_FALSE(hello->Invoke({rcvr, ctx, codec::AnyConstRef(named), codec::AnyRef(out)}));
  EXPECT_EQ(out.Message, "Hello ann");

  // Call gives all results.
  auto results = hello->Call({rcvr, ctx, empty, &out});
  // Failures sit at two levels. The outer result tells whether the arguments fitted and the call
  // took place; the method's own error is an element of the list. Here the call is ok although the
  // handler answered "no name".
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].Type(), reflect::ErrorType());
  EXPECT_EQ((*results)[0].GetConst<Error>()->Text(), "no name");
}

TEST(Call, StreamHandler) {
  Greeter greeter;
  auto list = std::make_shared<ListStream>();
  // Stored as std::shared_ptr<Stream> on purpose: Watch declares that type, and a pointer to
  // ListStream would be refused as another type.
  const std::any stream = std::shared_ptr<Stream>(list);  // how a server passes its stream
  const reflect::Method* watch = reflect::TypeOf<Greeter>()->MethodByName("Watch");
  // Arg::Held passes what the any contains as the argument, not the any itself. The greeter is
  // given as a plain lvalue, which serves as a writable receiver.
  EXPECT_FALSE(watch->Invoke({greeter, Context::Background(), reflect::Arg::Held(stream)}));
  EXPECT_EQ(list->sent, (std::vector<std::string>{"Hello 1", "Hello 2", "Hello 3"}));
}

TEST(Call, ArgumentsThatDoNotFit) {
  // Argument texts name described types once their descriptions are known.
  reflect::Register<int>();
  reflect::Register<HelloReply>();
  Greeter greeter;
  // Refers to the same object, but through const. What counts is how the argument is given, so
  // Hello, a non-const method, must refuse it as receiver.
  const Greeter& const_greeter = greeter;
  const reflect::Type* typ = reflect::TypeOf<Greeter>();
  const reflect::Method* hello = typ->MethodByName("Hello");
  const reflect::Method* watch = typ->MethodByName("Watch");
  const Context ctx = Context::Background();
  HelloRequest req{"x"};
  HelloReply rsp;
  const HelloReply const_rsp;
  const auto list = std::make_shared<ListStream>();
  const std::string sig =
      "func(*reflecttest::Greeter, orvex::Context, reflecttest::HelloRequest, "
      "*reflecttest::HelloReply) error";
  struct Case {
    Error got;
    std::string want;
  };
  // The calls run while this table is built, before the loop. Argument numbers in the texts start
  // at 1 and include the receiver, so the request is argument 3. The literal 5 is reported as a
  // read-only int32. An empty std::function yields an error text and does not throw.
  const Case cases[] = {
      {hello->Invoke({&greeter, ctx, req}),
       "reflect: call of " + sig + " with 3 arguments, want 4"},
      {hello->Invoke({&greeter, ctx, rsp, &rsp}),
       "reflect: " + sig +
           " argument 3 is reflecttest::HelloReply, want reflecttest::HelloRequest"},
      {hello->Invoke({&greeter, ctx, req, const_rsp}),
       "reflect: " + sig +
           " argument 4 is reflecttest::HelloReply (read-only), want *reflecttest::HelloReply"},
      {hello->Invoke({nullptr, ctx, req, &rsp}),
       "reflect: call of " + sig + " with a nil receiver"},
      {hello->Invoke({const_greeter, ctx, req, &rsp}),
       "reflect: " + sig +
           " argument 1 is reflecttest::Greeter (read-only), want "
           "*reflecttest::Greeter"},
      {hello->Invoke({&greeter, 5, req, &rsp}),
       "reflect: " + sig + " argument 2 is int32 (read-only), want orvex::Context"},
      // Exact types only: a derived stream is not converted to the declared interface.
      {watch->Invoke({&greeter, ctx, list}),
       "reflect: func(*reflecttest::Greeter, orvex::Context, reflecttest::Stream) error "
       "argument 3 is std::shared_ptr<reflecttest::ListStream> (read-only), want "
       "reflecttest::Stream"},
      {reflect::Value().Invoke({}), "reflect: call of an invalid value"},
      {reflect::ValueOf(Func()).Invoke({ctx, &req}),
       "reflect: call of nil function func(orvex::Context, *reflecttest::HelloRequest) error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Text(), c.want);
  }
  // Together with the counter below, this shows that no refused call reached the method's body.
  EXPECT_EQ(rsp.Message, "");
  EXPECT_EQ(greeter.calls, 0);
}

TEST(Call, SubscriberFunctions) {
  reflect::Register<Func>();
  reflect::Register<FuncPtr>();
  std::vector<std::string> seen;
  // Wrapping the lambda in Func makes the any hold a registered type; a bare lambda would have a
  // closure type of its own. It captures seen by reference, so seen must outlive the calls.
  const std::any fn = Func([&](const Context&, const HelloRequest* msg) {
    seen.push_back(msg ? msg->Name : "nil");
    return Error();
  });
  const std::any ptr = FuncPtr(&Subscriber);
  const Context ctx = Context::Background();

  const reflect::Value f = reflect::FromAny(fn);
  ASSERT_EQ(f.Kind(), Kind::kFunc);
  // A plain function has no receiver, so the context is In(0) and the message In(1), one place
  // earlier than in a method.
  ASSERT_EQ(f.Type()->NumIn(), 2u);
  reflect::Value msg = reflect::New(f.Type()->In(1)->Elem());
  msg.Get<HelloRequest>()->Name = "m1";
  EXPECT_FALSE(f.Invoke({ctx, msg}));
  // nullptr fits a pointer parameter and reaches the function as null. That differs from a null
  // receiver, which is refused before the call.
  EXPECT_FALSE(f.Invoke({ctx, nullptr}));
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "nil"}));

  const reflect::Value p = reflect::FromAny(ptr);
  ASSERT_EQ(p.Kind(), Kind::kFunc);
  HelloRequest bad{"bad"};
  EXPECT_EQ(p.Invoke({ctx, bad}).Text(), "bad message");
  // The temporary lives until the end of the full expression, which covers the call.
  EXPECT_FALSE(p.Invoke({ctx, HelloRequest{"good"}}));
}

TEST(Call, ResultsAndBaseMethods) {
  Derived d;
  const reflect::Type* t = reflect::TypeOf<Derived>();
  std::vector<std::string> names;
  for (const reflect::Method& m : t->Methods()) names.emplace_back(m.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Count", "Ping", "Touch", "Triple"}));

  // A const method of the base class, called on the derived object.
  EXPECT_EQ(t->MethodByName("Ping")->Type()->String(), "func(*reflecttest::Derived) error");
  EXPECT_EQ(t->MethodByName("Ping")->Invoke({d}).Text(), "pong");
  const Derived& cd = d;
  EXPECT_EQ(t->MethodByName("Ping")->Invoke({cd}).Text(), "pong");

  auto count = t->MethodByName("Count")->Call({d, 2, 3});
  ASSERT_TRUE(count.ok());
  ASSERT_EQ(count->size(), 2u);
  EXPECT_EQ((*count)[0].Int(), 5);
  EXPECT_TRUE((*count)[1].GetConst<Error>()->ok());

  auto triple = t->MethodByName("Triple")->Call({&d});
  ASSERT_TRUE(triple.ok());
  ASSERT_EQ(triple->size(), 3u);
  EXPECT_EQ((*triple)[0].String(), "x");
  EXPECT_EQ((*triple)[1].Int(), 2);
  // Invoke returns the trailing Error alone, so the text is "third" and the string and number
  // before it are dropped.
  EXPECT_EQ(t->MethodByName("Triple")->Invoke({&d}).Text(), "third");

  int n = 1;
  // The argument refers to the caller's own n and does not copy it, so the increment is visible
  // afterwards and n goes from 1 to 2.
  EXPECT_FALSE(t->MethodByName("Touch")->Invoke({d, n}));
  EXPECT_EQ(n, 2);
  const int cn = 1;
  EXPECT_TRUE(t->MethodByName("Touch")->Invoke({d, cn}));  // a read-only int for an int&

  // In-class description.
  InClass in;
  EXPECT_FALSE(reflect::TypeOf<InClass>()->MethodByName("Bump")->Invoke({in}));
  EXPECT_EQ(in.Level, 1);
}

// ---- zero values ----

TEST(New, OwnedZeroValues) {
  reflect::Value v = reflect::New(reflect::TypeOf<Config>());
  ASSERT_TRUE(v.IsValid());
  EXPECT_TRUE(v.CanSet());
  EXPECT_EQ(v.GetConst<Config>()->Port, 0);
  EXPECT_TRUE(reflect::IsEmpty(v.Field(0)));

  const reflect::Value iface = reflect::New(reflect::TypeOf<Stream>());
  ASSERT_TRUE(iface.IsValid());
  // An abstract class cannot be constructed, so the zero value of an interface type is a valid
  // Value that holds a null pointer.
  EXPECT_TRUE(iface.IsNil());

  EXPECT_FALSE(reflect::TypeOf<Incomplete>()->CanNew());
  EXPECT_FALSE(reflect::New(reflect::TypeOf<Incomplete>()).IsValid());
  EXPECT_FALSE(reflect::New(nullptr).IsValid());
  EXPECT_FALSE(reflect::TypeOf<Func::result_type(const Context&)>()->CanNew());  // a signature

  // The owner outlives the Value it came from.
  reflect::Value keep;
  {
    reflect::Value tmp = reflect::New(reflect::TypeOf<HelloRequest>());
    keep = tmp.Field(0);
  }
  ASSERT_TRUE(keep.SetString("still here").ok());
  EXPECT_EQ(keep.String(), "still here");
}

TEST(Zero, NewRecordOfTheReferredType) {
  Config c;
  // A value other than zero, so that a copy of c could not be mistaken for a fresh record.
  c.Port = 9;
  Result<reflect::Value> z = reflect::Zero(reflect::RefOf(c));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->Type(), reflect::TypeOf<Config>());
  EXPECT_NE(z->GetConst<Config>(), &c);
  EXPECT_EQ(z->GetConst<Config>()->Port, 0);

  // A pointer is looked through: the result is a new Config, not a new pointer, just as for the
  // direct reference above.
  Result<reflect::Value> zp = reflect::Zero(reflect::ValueOf(&c));
  ASSERT_TRUE(zp.ok());
  EXPECT_EQ(zp->Type(), reflect::TypeOf<Config>());
  EXPECT_NE(zp->GetConst<Config>(), &c);

  const Error* want = &reflect::ErrInvalidStruct();
  // An invalid Value, a null pointer and a type without default construction all end in the same
  // sentinel error, which callers recognise with Is instead of by text.
  EXPECT_TRUE(reflect::Zero(reflect::Value()).error().Is(*want));
  EXPECT_TRUE(reflect::Zero(reflect::ValueOf(static_cast<Config*>(nullptr))).error().Is(*want));
  EXPECT_TRUE(reflect::Zero(reflect::ValueOf(Incomplete(1))).error().Is(*want));
  EXPECT_EQ(reflect::ErrInvalidStruct().Text(), "invalid struct specified");
  EXPECT_EQ(reflect::ErrNotFound().Text(), "struct field not found");
}

// ---- records ----

TEST(Fields, IterationWithTagsAndSetters) {
  Config c;
  const reflect::Value v = reflect::RefOf(c);
  const reflect::Type* t = v.Type();
  ASSERT_EQ(t->NumField(), 16u);
  EXPECT_EQ(t->Field(1).Name(), "Port");
  EXPECT_EQ(t->Field(1).Index(), 1u);
  EXPECT_EQ(t->Field(1).Tag().Get("default"), "8080");
  EXPECT_EQ(t->FieldByName("Peers")->Type()->String(), "[]string");
  EXPECT_FALSE(t->FieldByName("hidden")->IsExported());

  // v is a const Value, yet writing works: const on the handle does not make the record it refers
  // to read-only. Whether a field can be set depends on how the record was given and on the field
  // itself.
  EXPECT_TRUE(v.FieldByName("Address").SetString(":9090").ok());
  EXPECT_TRUE(v.FieldByName("Port").SetInt(8080).ok());
  EXPECT_TRUE(v.FieldByName("Small").SetInt(12).ok());
  // The setter takes a wide integer and checks the field's range. int8 ends at 127, so 300 is an
  // error and the 12 set before stays, as checked below.
  EXPECT_EQ(v.FieldByName("Small").SetInt(300).Text(), "reflect: value 300 overflows int8");
  EXPECT_TRUE(v.FieldByName("Count").SetUint(65535).ok());
  EXPECT_FALSE(v.FieldByName("Count").SetUint(65536).ok());
  EXPECT_FALSE(v.FieldByName("Count").SetInt(1).ok());  // kind does not fit
  EXPECT_TRUE(v.FieldByName("Ratio").SetFloat(0.5).ok());
  // 1e300 is far beyond the largest float, about 3.4e38, and is refused instead of being stored as
  // infinity.
  EXPECT_FALSE(v.FieldByName("Ratio32").SetFloat(1e300).ok());
  EXPECT_TRUE(v.FieldByName("Debug").SetBool(true).ok());
  // A duration is set through its integer count, so 1500 here means 1500 nanoseconds.
  EXPECT_TRUE(v.FieldByName("Timeout").SetInt(1500).ok());
  EXPECT_TRUE(v.FieldByName("Lease").SetInt(2000).ok());
  EXPECT_EQ(c.Address, ":9090");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.Small, 12);
  EXPECT_EQ(c.Count, 65535);
  EXPECT_EQ(c.Ratio, 0.5);
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.Timeout, std::chrono::nanoseconds(1500));
  EXPECT_EQ(c.Lease.count(), 2000);
  EXPECT_EQ(v.FieldByName("Timeout").Int(), 1500);

  // Lists and maps, as the configuration loader fills them.
  reflect::Value peers = v.FieldByName("Peers");
  // SetLen must come before Index: it makes three empty strings, and Index gives references to
  // them. An index at or past the length yields an invalid Value.
  ASSERT_TRUE(peers.SetLen(3).ok());
  const char* pieces[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(peers.Index(i).SetString(pieces[i]).ok());
  EXPECT_EQ(c.Peers, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(peers.Index(3).IsValid());

  reflect::Value weights = v.FieldByName("Weights");
  const reflect::Type* wt = weights.Type();
  for (const auto& [k, n] : {std::pair{"x", 1}, std::pair{"y", 2}}) {
    // Key and value are made from the map's own types, so this loop names neither std::string nor
    // int. That is what lets a loader fill maps it was not written for.
    reflect::Value key = reflect::New(wt->Key());
    reflect::Value val = reflect::New(wt->Elem());
    ASSERT_TRUE(key.SetString(k).ok());
    ASSERT_TRUE(val.SetInt(n).ok());
    ASSERT_TRUE(weights.SetMapIndex(key, val).ok());
  }
  EXPECT_EQ(c.Weights, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  ASSERT_EQ(weights.MapKeys().size(), 2u);
  // std::map iterates in key order, so the second key is "y" and its value 2.
  EXPECT_EQ(weights.MapIndex(weights.MapKeys()[1]).Int(), 2);
  EXPECT_FALSE(weights.SetMapIndex(reflect::ValueOf(1), reflect::ValueOf(1)).ok());

  // Records, owning and raw pointers.
  EXPECT_TRUE(v.FieldByName("Nested").Field(0).SetString("n").ok());
  EXPECT_EQ(c.Nested.Name, "n");
  reflect::Value shared = v.FieldByName("Shared");
  EXPECT_TRUE(shared.IsNil());
  // SetNew creates the record the pointer will own. Before it the pointer is null, so there is no
  // target for Elem to give fields of.
  ASSERT_TRUE(shared.SetNew().ok());
  ASSERT_TRUE(shared.Elem().Field(0).SetString("s").ok());
  ASSERT_NE(c.Shared, nullptr);
  EXPECT_EQ(c.Shared->Name, "s");
  EXPECT_FALSE(v.FieldByName("Raw").SetNew().ok());
  EXPECT_EQ(c.Raw, nullptr);

  // Unexported and const fields are read but never set.
  EXPECT_FALSE(v.FieldByName("hidden").CanSet());
  EXPECT_FALSE(v.FieldByName("hidden").SetInt(1).ok());
  EXPECT_EQ(v.FieldByName("Fixed").Int(), 7);
  EXPECT_FALSE(v.FieldByName("Fixed").SetInt(1).ok());
  EXPECT_EQ(c.hidden, 0);

  // A read-only record gives read-only fields; Set copies whole values.
  const Config& cc = c;
  EXPECT_FALSE(reflect::RefOf(cc).FieldByName("Port").SetInt(1).ok());
  EXPECT_TRUE(v.FieldByName("Port").Set(reflect::ValueOf(42)).ok());
  EXPECT_EQ(c.Port, 42);
  // Set demands the exact type: an int64_t of 42 is refused for an int field although the number
  // fits. SetInt is the call that takes a wide number and checks its range.
  EXPECT_FALSE(v.FieldByName("Port").Set(reflect::ValueOf(int64_t{42})).ok());
}

TEST(Fields, TheirRecordsKnownThroughCodecReferences) {
  Config c;
  // An AnyRef has no static type to start from, so Config must be registered before FromAnyRef can
  // recognise it. The unregistered local type below gives an invalid Value.
  reflect::Register<Config>();
  const reflect::Value v = reflect::FromAnyRef(codec::AnyRef(c));
  ASSERT_TRUE(v.IsValid());
  ASSERT_TRUE(v.FieldByName("Port").SetInt(1).ok());
  EXPECT_EQ(c.Port, 1);
  EXPECT_FALSE(reflect::FromAnyRef(codec::AnyConstRef(c)).CanSet());
  struct Unknown {};
  Unknown u;
  EXPECT_FALSE(reflect::FromAnyRef(codec::AnyRef(u)).IsValid());
}

TEST(IsEmpty, ByKind) {
  // Needed for the std::any cases: without int's description, a held 0 could not be inspected and
  // would count as unknown content, which is not empty.
  reflect::Register<int>();
  struct Unregistered {};
  Box<HelloRequest> zero;
  Box<HelloRequest> nested_set;
  nested_set.Item.Name = "x";
  int zero_int = 0;
  int one = 1;
  orvex::Chan<int> chan;
  Node cyclic_free;
  cyclic_free.Child = std::make_shared<Node>();
  // Containers are judged by length, so a vector holding one 0 and an array of size 1 are not
  // empty. Pointers and std::any are judged by what they lead to: null or a zero target is empty.
  // Records are empty when their fields are. A complex number and a channel count as not empty
  // even in their default state.
  const std::pair<reflect::Value, bool> cases[] = {
      {reflect::Value(), true},
      {reflect::ValueOf(false), true},
      {reflect::ValueOf(true), false},
      {reflect::ValueOf(int8_t{0}), true},
      {reflect::ValueOf(uint64_t{3}), false},
      {reflect::ValueOf(0.0), true},
      {reflect::ValueOf(std::string()), true},
      {reflect::ValueOf(std::string("a")), false},
      {reflect::ValueOf(std::vector<int>{}), true},
      {reflect::ValueOf(std::vector<int>{0}), false},
      {reflect::ValueOf(std::map<int, int>{}), true},
      {reflect::ValueOf(std::array<int, 0>{}), true},
      {reflect::ValueOf(std::array<int, 1>{}), false},
      {reflect::ValueOf(static_cast<int*>(nullptr)), true},
      {reflect::ValueOf(&zero_int), true},
      {reflect::ValueOf(&one), false},
      {reflect::ValueOf(std::shared_ptr<int>()), true},
      {reflect::ValueOf(std::any()), true},
      {reflect::ValueOf(std::any(0)), true},
      {reflect::ValueOf(std::any(1)), false},
      {reflect::ValueOf(std::any(Unregistered{})), false},  // held type unknown
      {reflect::ValueOf(Error()), true},
      {reflect::ValueOf(Error::New("e")), false},
      {reflect::ValueOf(Context()), true},
      {reflect::ValueOf(Context::Background()), false},
      {reflect::ValueOf(Func()), true},
      {reflect::ValueOf(Func([](const Context&, const HelloRequest*) { return Error(); })), false},
      {reflect::ValueOf(std::complex<double>()), false},
      {reflect::RefOf(chan), false},
      {reflect::RefOf(zero), true},
      {reflect::RefOf(nested_set), false},
      {reflect::ValueOf(Node()), true},
      {reflect::ValueOf(cyclic_free), true},  // its child record is all zero
      {reflect::ValueOf(Color::kRed), true},
      {reflect::ValueOf(std::chrono::seconds(1)), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [v, want] = cases[i];
    // The first case is an invalid Value, so the failure message asks IsValid before using the
    // type.
    EXPECT_EQ(reflect::IsEmpty(v), want)
        << "case " << i << ": " << (v.IsValid() ? v.Type()->String() : "invalid");
  }
}

TEST(StructFieldByTag, DepthFirstInDeclarationOrder) {
  Config c;
  c.Port = 8080;
  c.Nested.Name = "inner";
  c.hidden = 5;
  const reflect::Value v = reflect::RefOf(c);

  // The tag value is split at commas, so flag:"port,p" is found under "p" as well as under "port".
  Result<reflect::Value> port = reflect::StructFieldByTag(v, "flag", "p");
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->Int(), 8080);
  ASSERT_TRUE(port->SetInt(1).ok());  // it refers into the record
  EXPECT_EQ(c.Port, 1);
  EXPECT_TRUE(reflect::StructFieldByTag(v, "flag", "port").ok());

  // Found in a nested record (its tag is json:"name,omitempty").
  Result<reflect::Value> name = reflect::StructFieldByTag(v, "json", "name");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->String(), "inner");
  EXPECT_EQ(reflect::StructFieldByTag(v, "json", "omitempty")->String(), "inner");

  // Through a pointer to the record, and into a present pointer to a record.
  Node n;
  n.Child = std::make_shared<Node>();
  // The child's Value carries the same tag as the outer one. Different numbers, 4 inside and 3
  // outside, show which field the search returned.
  n.Child->Value = 4;
  n.Value = 3;
  Result<reflect::Value> first = reflect::StructFieldByTag(reflect::ValueOf(&n), "tag", "value");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Int(), 3);  // the outer field wins
  Box<std::shared_ptr<HelloRequest>> box;
  Box<std::shared_ptr<HelloRequest>>* raw = &box;
  // The search goes through raw into box and finds Item null. That is reported as no match, not as
  // an invalid struct, because the outer record exists.
  EXPECT_TRUE(reflect::StructFieldByTag(reflect::RefOf(raw), "json", "name")
                  .error()
                  .Is(reflect::ErrNotFound()));  // a nil pointer is not searched
  box.Item = std::make_shared<HelloRequest>(HelloRequest{"deep"});
  Result<reflect::Value> fv = reflect::StructFieldByTag(reflect::RefOf(raw), "json", "name");
  ASSERT_TRUE(fv.ok());
  EXPECT_EQ(fv->String(), "deep");

  // Unexported fields are skipped; no match and no record are errors.
  EXPECT_TRUE(reflect::StructFieldByTag(v, "flag", "hidden").error().Is(reflect::ErrNotFound()));
  // A piece must match in full: "nam" is a prefix of "name" and is not accepted.
  EXPECT_TRUE(reflect::StructFieldByTag(v, "json", "nam").error().Is(reflect::ErrNotFound()));
  EXPECT_TRUE(reflect::StructFieldByTag(reflect::ValueOf(1), "flag", "p")
                  .error()
                  .Is(reflect::ErrInvalidStruct()));
  // A null pointer at the top gives no record to search, hence ErrInvalidStruct, unlike a null
  // pointer met inside a record.
  EXPECT_TRUE(reflect::StructFieldByTag(reflect::ValueOf(static_cast<Config*>(nullptr)), "f", "p")
                  .error()
                  .Is(reflect::ErrInvalidStruct()));
}

TEST(Value, PointersAndInterfacesElem) {
  // Elem on an interface looks for the object's dynamic type, so ListStream must have been
  // described before the call below.
  reflect::Register<ListStream>();
  const std::shared_ptr<Stream> s = std::make_shared<ListStream>();
  const reflect::Value iface = reflect::ValueOf(s);
  EXPECT_EQ(iface.Kind(), Kind::kInterface);
  const reflect::Value held = iface.Elem();
  ASSERT_TRUE(held.IsValid());
  EXPECT_EQ(held.Type(), reflect::TypeOf<ListStream>());
  // The held value refers to the same object as s; nothing is copied.
  EXPECT_EQ(held.GetConst<ListStream>(), static_cast<ListStream*>(s.get()));

  const HelloRequest req{"r"};
  const reflect::Value cp = reflect::ValueOf(&req);
  EXPECT_FALSE(cp.Elem().CanSet());  // points at const
  EXPECT_EQ(cp.Elem().Field(0).String(), "r");

  // A Value held in a std::any is found as it is.
  const std::any wrapped = reflect::ValueOf(std::make_shared<Greeter>());
  // FromAny returns the wrapped Value itself, so the type is that of the greeter pointer and not
  // of reflect::Value.
  EXPECT_EQ(reflect::FromAny(wrapped).Type(), reflect::TypeOf<std::shared_ptr<Greeter>>());
  struct NeverDescribed {};
  EXPECT_FALSE(reflect::FromAny(std::any(NeverDescribed{})).IsValid());
  // FromAny just failed on this type, and the failed lookup has not added a description for it.
  EXPECT_EQ(reflect::TypeById(typeid(NeverDescribed)), nullptr);
}

}  // namespace
}  // namespace reflecttest
