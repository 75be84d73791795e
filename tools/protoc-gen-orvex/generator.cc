#include "tools/protoc-gen-orvex/generator.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace orvex::descgen {
namespace {

namespace pb = google::protobuf;

// The namespace the .pb.h declares the package's messages in: "a.b" gives "a::b" (the
// protobuf C++ generator renames no package component).
std::string Namespace(const std::string& package) {
  std::string ns;
  for (char c : package) {
    if (c == '.') {
      ns += "::";
    } else {
      ns += c;
    }
  }
  return ns;
}

// "::hello::HelloRequest" as written in code, and "hello::HelloRequest" as shown in messages.
std::string CppType(const pb::Descriptor* d) { return pb::compiler::cpp::QualifiedClassName(d); }
std::string ShownType(const pb::Descriptor* d) {
  std::string t = CppType(d);
  return t.rfind("::", 0) == 0 ? t.substr(2) : t;
}

// The framework serves only methods and services whose names begin with an upper-case letter.
bool Exported(const std::string& name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

bool Streaming(const pb::MethodDescriptor* m) {
  return m->client_streaming() || m->server_streaming();
}

// The one shape the method must have, as shown in messages.
std::string Shape(const pb::MethodDescriptor* m) {
  if (Streaming(m)) {
    return "orvex::Error " + m->name() +
           "(const orvex::Context&, std::shared_ptr<orvex::server::Stream>)";
  }
  return "orvex::Error " + m->name() + "(const orvex::Context&, const " +
         ShownType(m->input_type()) + "&, " + ShownType(m->output_type()) + "*)";
}

// The member function pointer types a method may have, plain and const-qualified.
std::pair<std::string, std::string> Pointers(const pb::MethodDescriptor* m) {
  if (Streaming(m)) return {"Streaming", "StreamingConst"};
  // Appended, not `"<" + std::string`: g++ 12 at -O3 warns falsely on that form (-Wrestrict).
  std::string args = "<";
  args.append(CppType(m->input_type())).append(", ").append(CppType(m->output_type())).append(">");
  return {std::string("Unary").append(args), std::string("UnaryConst").append(args)};
}

void WriteMethod(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m, std::string& o) {
  const std::string& n = m->name();
  const std::string where = s->full_name() + ": ";
  if (!Exported(n)) {
    o += "  static_assert(sizeof(T*) == 0, \"" + where + "rpc " + n +
         " cannot be served by a handler: the framework serves methods whose names begin with "
         "an upper-case letter\");\n";
    return;
  }
  const auto [plain, cnst] = Pointers(m);
  o += "  template <typename S>\n";
  o += "  static constexpr bool " + n + "_Fits = requires { static_cast<S>(&T::" + n + "); };\n";
  o += "  static constexpr bool " + n + "_Ok = " + n + "_Fits<" + plain + "> || " + n + "_Fits<" +
       cnst + ">;\n";
  o += "  static constexpr bool " + n + "_Named = requires { &T::" + n + "; };\n";
  o += "  static_assert(!Complete || " + n + "_Ok || " + n + "_Named, \"" + where +
       "the handler has no public method " + Shape(m) + "\");\n";
  o += "  static_assert(!Complete || " + n + "_Ok || !" + n + "_Named, \"" + where +
       "the handler's " + n + " has the wrong shape: it must be " + Shape(m) +
       " (const or not)\");\n";
  o += "  static constexpr auto " + n + "_Entry() {\n";
  o += "    if constexpr (" + n + "_Fits<" + plain + ">) {\n";
  o += "      return ::orvex::reflect::Entry(\"" + n + "\", static_cast<" + plain + ">(&T::" + n +
       "));\n";
  o += "    } else if constexpr (" + n + "_Fits<" + cnst + ">) {\n";
  o += "      return ::orvex::reflect::Entry(\"" + n + "\", static_cast<" + cnst + ">(&T::" + n +
       "));\n";
  o += "    } else {\n";
  o += "      return ::orvex::reflect::Entry(\"" + n + "\", " + plain + "{});  // refused above\n";
  o += "    }\n";
  o += "  }\n";
}

void WriteService(const pb::ServiceDescriptor* s, std::string& o) {
  const std::string where = s->full_name() + ": ";
  o += "// The description of a handler class T of the service " + s->full_name() + ":\n";
  for (int i = 0; i < s->method_count(); ++i) o += "//   " + Shape(s->method(i)) + "\n";
  o += "template <typename T>\n";
  o += "class " + s->name() + kDescriptionSuffix + " {\n";
  o += "  template <typename Req, typename Rep>\n";
  o += "  using Unary = ::orvex::Error (T::*)(const ::orvex::Context&, const Req&, Rep*);\n";
  o += "  template <typename Req, typename Rep>\n";
  o += "  using UnaryConst = ::orvex::Error (T::*)(const ::orvex::Context&, const Req&, Rep*) "
       "const;\n";
  o += "  using Streaming = ::orvex::Error (T::*)(const ::orvex::Context&, "
       "std::shared_ptr<::orvex::server::Stream>);\n";
  o += "  using StreamingConst = ::orvex::Error (T::*)(const ::orvex::Context&, "
       "std::shared_ptr<::orvex::server::Stream>) const;\n";
  // An incomplete class has no members to check: one message says so instead of one per rpc.
  o += "  static constexpr bool Complete = requires { sizeof(T); };\n";
  o += "  static_assert(Complete, \"" + where +
       "the handler class must be complete where it is described\");\n";
  if (!Exported(s->name())) {
    o += "  static_assert(sizeof(T*) == 0, \"" + where +
         "the service cannot be served by a handler: the framework serves services whose "
         "names begin with an upper-case letter\");\n";
  }
  if (s->method_count() == 0) {
    o += "  static_assert(sizeof(T*) == 0, \"" + where +
         "the service declares no rpc, so a handler of it has nothing to serve\");\n";
  }
  for (int i = 0; i < s->method_count(); ++i) WriteMethod(s, s->method(i), o);
  o += "\n public:\n";
  o += "  static constexpr std::string_view kName = \"" + s->name() + "\";\n";
  o += "  static constexpr auto kMethods = ::orvex::reflect::Methods(";
  bool first = true;
  for (int i = 0; i < s->method_count(); ++i) {
    const std::string& n = s->method(i)->name();
    if (!Exported(n)) continue;
    o += first ? "\n      " : ",\n      ";
    o += n + "_Entry()";
    first = false;
  }
  o += ");\n";
  o += "};\n";
}

// The names the file declares in its package's namespace that a description could clash with.
std::set<std::string> TakenNames(const pb::FileDescriptor* file) {
  std::set<std::string> taken;
  for (int i = 0; i < file->message_type_count(); ++i) taken.insert(file->message_type(i)->name());
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    taken.insert(e->name());
    for (int j = 0; j < e->value_count(); ++j) taken.insert(e->value(j)->name());
  }
  for (int i = 0; i < file->service_count(); ++i) taken.insert(file->service(i)->name());
  for (int i = 0; i < file->extension_count(); ++i) taken.insert(file->extension(i)->name());
  return taken;
}

// "api/hello.proto" gives "api/hello", the stem protoc's C++ generator names its files after.
std::string Stem(const std::string& proto_name) {
  constexpr std::string_view kExt = ".proto";
  if (proto_name.size() > kExt.size() &&
      std::string_view(proto_name).substr(proto_name.size() - kExt.size()) == kExt) {
    return proto_name.substr(0, proto_name.size() - kExt.size());
  }
  return proto_name;
}


// A C++ identifier may not be a keyword; the few an rpc name could plausibly be get a '_'.
std::string MemberName(const std::string& n) {
  static const std::set<std::string> kKeywords = {
      "and", "auto", "bool", "break", "case", "catch", "char", "class", "const", "continue",
      "default", "delete", "do", "double", "else", "enum", "explicit", "export", "extern",
      "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
      "namespace", "new", "not", "operator", "or", "private", "protected", "public", "register",
      "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
      "throw", "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual",
      "void", "volatile", "while"};
  return kKeywords.count(n) > 0 ? n + "_" : n;
}

void WriteClientMethod(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m,
                       std::string& o) {
  const std::string req = CppType(m->input_type());
  const std::string rep = CppType(m->output_type());
  const std::string path = "\"/" + s->full_name() + "/" + m->name() + "\"";
  const std::string name = MemberName(m->name());
  const std::string opts = "const std::vector<::orvex::client::CallOption>& opts = {}";
  if (!m->client_streaming() && !m->server_streaming()) {
    o += "  // rpc " + m->name() + "(" + m->input_type()->full_name() + ") returns (" +
         m->output_type()->full_name() + ")\n";
    o += "  ::orvex::Result<" + rep + "> " + name + "(const ::orvex::Context& ctx, const " + req +
         "& req,\n      " + opts + ") const {\n";
    o += "    return ::orvex::client::UnaryCall<" + rep + ">(*client_, service_, " + path +
         ", ctx, req, opts);\n  }\n";
  } else if (!m->client_streaming()) {
    o += "  // rpc " + m->name() + "(" + m->input_type()->full_name() + ") returns (stream " +
         m->output_type()->full_name() + "): the request is sent; Recv the replies.\n";
    o += "  ::orvex::Result<::orvex::client::ServerStream<" + rep + ">> " + name +
         "(const ::orvex::Context& ctx,\n      const " + req + "& req, " + opts + ") const {\n";
    o += "    return ::orvex::client::ServerStreamCall<" + rep + ">(*client_, service_, " + path +
         ", ctx, req, opts);\n  }\n";
  } else {
    const std::string kind = m->server_streaming() ? "BidiStream" : "ClientStream";
    const std::string type = "::orvex::client::" + kind + "<" + req + ", " + rep + ">";
    o += "  // rpc " + m->name() + "(stream " + m->input_type()->full_name() + ") returns (" +
         (m->server_streaming() ? "stream " : "") + m->output_type()->full_name() + ")" +
         (m->server_streaming() ? ": Send and Recv.\n" : ": Send, then CloseAndRecv.\n");
    o += "  ::orvex::Result<" + type + "> " + name + "(const ::orvex::Context& ctx,\n      " +
         opts + ") const {\n";
    o += "    return ::orvex::client::StreamCall<" + type + ", " + req + ">(*client_, service_, " +
         path + ", ctx, opts);\n  }\n";
  }
}

void WriteClient(const pb::ServiceDescriptor* s, std::string& o) {
  const std::string cls = s->name() + kClientSuffix;
  o += "// A typed client of " + s->full_name() + " over any orvex::client::Client (the gRPC one:\n";
  o += "// orvex::grpcclient::NewClient). `service` is the name the client's router finds the\n";
  o += "// service by, the Name it registers under; calls with WithAddress need no router.\n";
  o += "// Copyable and cheap; any thread may call it at once.\n";
  o += "class " + cls + " {\n public:\n";
  o += "  " + cls + "(std::shared_ptr<::orvex::client::Client> client, std::string service)\n";
  o += "      : client_(std::move(client)), service_(std::move(service)) {}\n\n";
  for (int i = 0; i < s->method_count(); ++i) WriteClientMethod(s, s->method(i), o);
  o += "\n  const std::shared_ptr<::orvex::client::Client>& Client() const { return client_; }\n";
  o += "  const std::string& Service() const { return service_; }\n";
  o += "\n private:\n";
  o += "  std::shared_ptr<::orvex::client::Client> client_;\n";
  o += "  std::string service_;\n";
  o += "};\n";
}

}  // namespace

std::string HeaderName(const std::string& proto_name) { return Stem(proto_name) + ".orvex.h"; }

bool GenerateHeader(const pb::FileDescriptor* file, std::string* out, std::string* error) {
  const std::set<std::string> taken = TakenNames(file);
  bool streaming = false;
  for (int i = 0; i < file->service_count(); ++i) {
    const pb::ServiceDescriptor* s = file->service(i);
    const std::string name = s->name() + kDescriptionSuffix;
    if (taken.count(name) > 0) {
      *error = file->name() + ": the description of service " + s->full_name() + ", " + name +
               ", would clash with a name the file declares; rename one of them";
      return false;
    }
    for (int j = 0; j < s->method_count(); ++j) streaming = streaming || Streaming(s->method(j));
  }

  std::string& o = *out;
  o.clear();
  o += "// Handler descriptions for the services of " + file->name() + ",\n";
  o += "// written by protoc-gen-orvex: do not edit.\n";
  if (file->service_count() == 0) {
    o += "// The file declares no service.\n";
    o += "#pragma once\n\n";
    o += "#include \"" + Stem(file->name()) + ".pb.h\"\n";
    return true;
  }
  o += "//\n";
  o += "// Each service Svc has a class template SvcDescription<T> with the members of\n";
  o += "// orvex::reflect::Describe (kName, kMethods) for a handler class T that serves it:\n";
  o += "//   template <>\n";
  o += "//   struct orvex::reflect::Describe<MyHandler> : pkg::SvcDescription<MyHandler> {};\n";
  o += "// Every rpc is a public member function of T (or of a public base), const or not;\n";
  o += "// overloads may stand beside it. A unary rpc M(Req) returns (Rep) is\n";
  o += "//   orvex::Error M(const orvex::Context&, const Req&, Rep*)\n";
  o += "// and a streaming one, of any direction,\n";
  o += "//   orvex::Error M(const orvex::Context&, std::shared_ptr<orvex::server::Stream>).\n";
  o += "// A method that is missing or of another shape fails to compile with one line that\n";
  o += "// names the service, the method and its shape.\n";
  o += "#pragma once\n\n";
  o += "#include <memory>\n";
  o += "#include <string_view>\n\n";
  o += "#include \"" + Stem(file->name()) + ".pb.h\"\n";
  o += "#include \"framework/base/context.h\"\n";
  o += "#include \"framework/base/error.h\"\n";
  if (streaming) o += "#include \"framework/server/server.h\"\n";
  o += "#include \"framework/util/reflect/reflect.h\"\n";

  const std::string ns_name = Namespace(file->package());
  o += "\n";
  if (!ns_name.empty()) o += "namespace " + ns_name + " {\n\n";
  for (int i = 0; i < file->service_count(); ++i) {
    if (i > 0) o += "\n";
    WriteService(file->service(i), o);
  }
  if (!ns_name.empty()) o += "\n}  // namespace " + ns_name + "\n";
  return true;
}

std::string ClientHeaderName(const std::string& proto_name) {
  return Stem(proto_name) + ".orvex_client.h";
}

bool GenerateClientHeader(const pb::FileDescriptor* file, std::string* out, std::string* error) {
  const std::set<std::string> taken = TakenNames(file);
  for (int i = 0; i < file->service_count(); ++i) {
    const pb::ServiceDescriptor* s = file->service(i);
    const std::string name = s->name() + kClientSuffix;
    if (taken.count(name) > 0) {
      *error = file->name() + ": the client of service " + s->full_name() + ", " + name +
               ", would clash with a name the file declares; rename one of them";
      return false;
    }
  }
  std::string& o = *out;
  o.clear();
  o += "// Typed clients for the services of " + file->name() + ",\n";
  o += "// written by protoc-gen-orvex: do not edit.\n";
  o += "#pragma once\n\n";
  if (file->service_count() == 0) {
    o += "// The file declares no service.\n";
    o += "#include \"" + Stem(file->name()) + ".pb.h\"\n";
    return true;
  }
  o += "//\n";
  o += "// Each service Svc has a class SvcClient with one member per rpc: a unary one returns\n";
  o += "// orvex::Result<Reply> (a failure is a framework error record), a streaming one the\n";
  o += "// stream object of its kind (framework/client/typed.h). The context's deadline,\n";
  o += "// metadata, request id and trace pass on as the client passes them.\n";
  o += "#include <memory>\n#include <string>\n#include <utility>\n#include <vector>\n\n";
  o += "#include \"" + Stem(file->name()) + ".pb.h\"\n";
  o += "#include \"framework/client/typed.h\"\n";
  const std::string ns_name = Namespace(file->package());
  o += "\n";
  if (!ns_name.empty()) o += "namespace " + ns_name + " {\n\n";
  for (int i = 0; i < file->service_count(); ++i) {
    if (i > 0) o += "\n";
    WriteClient(file->service(i), o);
  }
  if (!ns_name.empty()) o += "\n}  // namespace " + ns_name + "\n";
  return true;
}

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "protoc-gen-orvex takes no parameter, got \"" + parameter + "\"";
    return false;
  }
  std::string text;
  if (!GenerateHeader(file, &text, error)) return false;
  if (!Write(context, HeaderName(file->name()), text, error)) return false;
  if (!GenerateClientHeader(file, &text, error)) return false;
  return Write(context, ClientHeaderName(file->name()), text, error);
}

bool Generator::Write(pb::compiler::GeneratorContext* context, const std::string& name,
                      const std::string& text, std::string* error) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
  void* buf = nullptr;
  int size = 0;
  size_t done = 0;
  while (done < text.size()) {
    if (!out->Next(&buf, &size)) {
      *error = "protoc-gen-orvex: cannot write " + name;
      return false;
    }
    const size_t n = std::min(static_cast<size_t>(size), text.size() - done);
    std::memcpy(buf, text.data() + done, n);
    done += n;
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
  return true;
}

}  // namespace orvex::descgen
