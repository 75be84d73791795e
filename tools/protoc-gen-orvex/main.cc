// protoc-gen-orvex: protoc's plugin for handler descriptions and typed clients (see
// generator.h). Used as
//   protoc --plugin=protoc-gen-orvex=PATH --orvex_out=OUT_DIR -I... api/hello.proto
// which writes OUT_DIR/api/hello.orvex.h and OUT_DIR/api/hello.orvex_client.h beside the
// api/hello.pb.h of --cpp_out=OUT_DIR.
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-orvex/generator.h"

int main(int argc, char* argv[]) {
  orvex::descgen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
