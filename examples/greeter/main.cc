// greeter_server: serves greeter.Greeter through the framework's dispatch of handler objects.
//
//   greeter_server [--address HOST:PORT]     (default 127.0.0.1:50051; port 0 picks a free one)
//
// Once it serves it prints "listening on HOST:PORT" with the bound address on standard output.
// SIGINT or SIGTERM stop it gracefully; it then exits 0. Bad arguments exit 2, a failure to
// start exits 1.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "examples/greeter/greeter.h"
#include "framework/voduz/service/serve.h"

namespace {

struct Flags {
  std::string address = "127.0.0.1:50051";
};

// The flags, each "--NAME VALUE" or "--NAME=VALUE"; none may be empty.
constexpr struct {
  std::string_view name;
  std::string Flags::*value;
} kFlags[] = {
    {"--address", &Flags::address},
};

// nullopt for arguments it does not understand.
std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool known = false;
    for (const auto& f : kFlags) {
      if (arg == f.name && i + 1 < argc) {
        flags.*f.value = argv[++i];
      } else if (arg.starts_with(f.name) && arg.substr(f.name.size()).starts_with('=')) {
        flags.*f.value = arg.substr(f.name.size() + 1);
      } else {
        continue;
      }
      if ((flags.*f.value).empty()) return std::nullopt;
      known = true;
      break;
    }
    if (!known) return std::nullopt;
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Flags> flags = ParseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "usage: greeter_server [--address HOST:PORT]\n");
    return 2;
  }
  orvex::voduz::ServerConfig config{.Name = "greeter", .Addr = flags->address};
  return orvex::voduz::Serve(config, std::make_shared<greeter::Greeter>());
}
