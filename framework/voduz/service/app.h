// A service's main in a few lines: the common flags every service takes, parsed by the
// framework (CLI11), its settings record filled from defaults, a file, the environment and the
// command line, and Serve.
//
//   int main(int argc, char** argv) {
//     Settings settings;                                  // described with reflect::Fields
//     orvex::voduz::App app("orders", argc, argv, settings, "ORDERS_");
//     if (app.Exit()) return *app.Exit();                 // --help, bad flags, bad config
//     return app.Serve(std::make_shared<Orders>(settings));
//   }
//
// The common flags (--help lists them with the record's):
//   --address HOST:PORT         where the gRPC server listens (default 127.0.0.1:50051; port 0
//                               picks a free one)
//   --log-level LEVEL           trace, debug, info (default), warn, error, fatal
//   --log-format FORMAT         text (default), json or stdlog
//   --metrics-address HOST:PORT the metrics endpoint (GET /metrics); off by default
//   --config FILE               a YAML or JSON file for the settings record
//   --tls-cert FILE --tls-key FILE  TLS (the files are re-read when renewed)
//   --tls-client-ca FILE        mutual TLS: client certificates signed by this CA required
//   --tokens FILE               bearer tokens required (one per line; needs TLS)
//   --registry etcd://HOST:PORT[,HOST:PORT...]  register there (and find others there: the
//                               registry router becomes the default router); the node id is
//                               logged as "registry etcd: node NAME-ID". REGISTRY and
//                               REGISTRY_ADDRS do the same from the environment
//   --advertise HOST:PORT       the address registered instead of the bound one
//   --register-ttl MS --register-interval MS   the registration's lease and refresh
// and one flag per top-level field of the settings record that holds a value, a list or a map:
// the field's `flag` tag, else its name in lower kebab case (MaxConns: --max-conns), its text
// read as a tag default is ("a,b;c" for a list).
//
// The settings record is filled once, in the constructor, in this order of precedence (each
// fills what the ones before it left empty; configfile.h): the command line, the environment
// (the prefix + the field's `env` tag or UPPER_SNAKE name), the --config file, the tag
// defaults. A failure leaves Exit() set and one line on standard error naming the file, line
// and field.
//
// The logger of --log-level and --log-format becomes the default logger in the constructor, so
// what the program builds after the App logs through it. Nothing needs to come before the App
// or Serve: see the order in serve.h. The App is used on
// one thread; Serve blocks until a signal or Options().Context ends the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/config/config.h"
#include "framework/voduz/service/serve.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvex::voduz {

// The common flags' values after parsing.
struct CommonFlags {
  std::string Address = "127.0.0.1:50051";
  std::string LogLevel = "info";
  std::string LogFormat = "text";
  std::string MetricsAddress;
  std::string ConfigFile;
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSClientCA;
  std::string Tokens;
  std::string Registry;
  std::string Advertise;
  int64_t RegisterTTLMs = 0;       // 0: the presets' 30 s
  int64_t RegisterIntervalMs = 0;  // 0: the presets' 2 s
};

class App {
 public:
  // Parses argv and fills `settings` (which must outlive the App). `env_prefix` empty: the
  // environment is not read. `configure` may add flags of the program's own to the parser
  // before it runs (CLI11: app.add_option("--name", value, "help")).
  template <typename T>
  App(std::string name, int argc, char** argv, T& settings, std::string env_prefix = "",
      std::function<void(CLI::App&)> configure = {})
      : App(std::move(name), argc, argv, config::Target(settings), std::move(env_prefix),
            std::move(configure)) {}
  // The common flags only.
  App(std::string name, int argc, char** argv, std::function<void(CLI::App&)> configure = {});
  App(std::string name, int argc, char** argv, config::Target settings, std::string env_prefix,
      std::function<void(CLI::App&)> configure);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set when main should return now: 0 after --help, 2 after bad flags, 1 when the settings
  // could not be loaded or the flags' files read (the reason is on standard error).
  std::optional<int> Exit() const { return exit_; }
  const CommonFlags& Flags() const { return flags_; }
  // What Serve serves with: Config (name, address), MetricsAddress, the logger of --log-level
  // and --log-format, the TLS and bearer-token server options. Add to it before Serve.
  ServeOptions& Options() { return opts_; }

  // Serve(Options(), served...), or Exit() when it is set.
  template <typename... T>
  int Serve(std::shared_ptr<T>... served) {
    if (exit_) return *exit_;
    return voduz::Serve(opts_, std::move(served)...);
  }

 private:
  std::optional<int> exit_;
  CommonFlags flags_;
  ServeOptions opts_;
};

// "MaxConns" -> "max-conns": the flag a settings field gets without a `flag` tag.
std::string KebabName(std::string_view field);

}  // namespace orvex::voduz
