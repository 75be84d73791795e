// Service presets: plain server settings in, the framework's usual server option list out.
//
// ServerOptions may be called from any thread; it writes only the id back into the given
// record. Startup() runs the presets' start-up once, after orvex::Startup(), before threads of
// the program's own exist.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/server/server.h"

namespace orvex::voduz {

// A span of time in nanoseconds.
struct Duration {
  std::chrono::nanoseconds Duration{0};
};

struct ServerConfig {
  std::string Name;
  std::string ID;  // generated (a version-4 UUID) when empty
  std::string Version;
  std::string Addr;
  voduz::Duration MaxWait;  // 10 s when not positive
};

// Registration settings every preset server gets.
inline constexpr std::chrono::seconds defaultRegisterTTL{30};
inline constexpr std::chrono::seconds defaultRegisterInterval{2};

// The server options for `config`, in a fixed order. Fails only when no id could be
// generated; the record's ID then stays empty.
Result<std::vector<server::Option>> ServerOptions(ServerConfig* config);

// orvex::Startup(), then the presets' process-wide defaults. Safe to call more than once.
void Startup();

}  // namespace orvex::voduz
