// The protoc plugin's code generator: for each .proto it writes NAME.orvex.h next to NAME.pb.h,
// holding for every service `pkg.Svc` a class template pkg::SvcDescription<T>, the description
// (reflect::Describe members kName and kMethods) of a handler class T that serves that service.
// An application describes its handler with one line:
//
//   template <>
//   struct orvex::reflect::Describe<MyHandler> : pkg::SvcDescription<MyHandler> {};
//
// and a handler that lacks an rpc's method, or has it in another shape, fails to compile with
// one line naming the service, the method and the shape it must have.
//
// Beside it, NAME.orvex_client.h holds for every service the typed client pkg::SvcClient (see
// ClientHeaderName below).
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

namespace orvex::descgen {

// The suffix of a description's name: service Greeter gives GreeterDescription.
inline constexpr char kDescriptionSuffix[] = "Description";
// The suffix of a typed client's name: service Greeter gives GreeterClient.
inline constexpr char kClientSuffix[] = "Client";

// The generated header's name for a .proto file: "api/hello.proto" gives "api/hello.orvex.h".
std::string HeaderName(const std::string& proto_name);

// The header's text for `file`; false with *error set when a description's name is taken by
// something the file declares in the same scope.
bool GenerateHeader(const google::protobuf::FileDescriptor* file, std::string* out,
                    std::string* error);

// The typed clients' header for a .proto file: "api/hello.proto" gives
// "api/hello.orvex_client.h". For every service pkg.Svc it holds the class pkg::SvcClient, one
// member per rpc over any orvex::client::Client (framework/client/typed.h).
std::string ClientHeaderName(const std::string& proto_name);
bool GenerateClientHeader(const google::protobuf::FileDescriptor* file, std::string* out,
                          std::string* error);

// The generator protoc drives. Takes no parameter. Stateless: Generate may run concurrently.
class Generator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  static bool Write(google::protobuf::compiler::GeneratorContext* context, const std::string& name,
                    const std::string& text, std::string* error);
};

}  // namespace orvex::descgen
