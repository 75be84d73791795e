/*
 * Turns a command line into either filled ServeOptions or an exit code. The constructor works in
 * stages that build on each other: it declares the flags, parses them, checks them against each
 * other, fills the settings record, installs the logger, and then collects the registry, TLS and
 * token options. The first stage to fail sets exit_ and returns, which leaves opts_ incomplete, so
 * Serve looks at exit_ before it uses opts_. Code 2 stands for bad flag input, 1 for settings, a
 * node id or a token file that could not be obtained.
 */
#include "framework/voduz/service/app.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "framework/auth/tokens.h"
#include "framework/config/fill.h"
#include "framework/logger/logger.h"
#include "framework/register/register.h"
#include "framework/server/server.h"
#include "framework/util/id/id.h"
#include "framework/voduz/service/registry.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/wrapper/bearer/bearer.h"
#include "modules/configfile/configfile.h"
#include "modules/spdlog/spdlogger.h"

namespace orvex::voduz {
namespace {

// Writes straight to standard error, because most failures are reported before the requested
// logger exists.
void Complain(const std::string& name, const std::string& what) {
  std::fputs(fmt::format("{}: {}\n", name, what).c_str(), stderr);
}

// Why the TLS flags do not go together (a token over plain text could be read off the wire);
// empty when they do.
std::string CheckTLS(const CommonFlags& f) {
  // The two differ in emptiness only when exactly one is given. The checks below can therefore
  // test TLSCert alone and know that the key is there too.
  if (f.TLSCert.empty() != f.TLSKey.empty()) return "--tls-cert and --tls-key go together";
  if (!f.TLSClientCA.empty() && f.TLSCert.empty()) return "--tls-client-ca needs --tls-cert and --tls-key";
  if (!f.Tokens.empty() && f.TLSCert.empty()) return "--tokens needs --tls-cert and --tls-key";
  return {};
}

// Settings fields that a flag can carry: values, lists and maps (not records or pointers).
bool Flaggable(reflect::Kind k) {
  // A list of exclusions: a kind not named here gets a flag, so a new kind that cannot be read
  // from text has to be added.
  return k != reflect::Kind::kStruct && k != reflect::Kind::kPointer && k != reflect::Kind::kFunc &&
         k != reflect::Kind::kInterface && k != reflect::Kind::kChan && k != reflect::Kind::kInvalid;
}

}  // namespace

// Goes through snake case: "MaxConns" becomes "max_conns", then "max-conns".
std::string KebabName(std::string_view field) {
  std::string out = configfile::LowerSnake(field);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// The empty Target leaves `record` invalid in the main constructor, which skips both the per-field
// flags and the settings load.
App::App(std::string name, int argc, char** argv, std::function<void(CLI::App&)> configure)
    : App(std::move(name), argc, argv, config::Target(), std::string(), std::move(configure)) {}

App::~App() = default;

App::App(std::string name, int argc, char** argv, config::Target settings, std::string env_prefix,
         std::function<void(CLI::App&)> configure) {
  // Usage names the program as it was started; `name` is the service's.
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : name;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "/usr/bin/orders" becomes "orders".
  program = program.substr(program.rfind('/') + 1);
  CLI::App cli(fmt::format("{}: the gRPC service {}", program, name), program);
  // Has to come before the options are added, since CLI11 copies these defaults into each option
  // as it is created; --help then shows the initial values of flags_.
  cli.option_defaults()->always_capture_default();
  cli.add_option("--address", flags_.Address, "Where the gRPC server listens (port 0 picks a free one)");
  cli.add_option("--log-level", flags_.LogLevel, "trace, debug, info, warn, error or fatal");
  cli.add_option("--log-format", flags_.LogFormat, "text, json or stdlog");
  cli.add_option("--metrics-address", flags_.MetricsAddress, "HOST:PORT of the metrics endpoint (GET /metrics); off when empty");
  cli.add_option("--config", flags_.ConfigFile, "A YAML or JSON file of settings")->check(CLI::ExistingFile);
  cli.add_option("--tls-cert", flags_.TLSCert, "The server's certificate (PEM); with --tls-key: TLS");
  cli.add_option("--tls-key", flags_.TLSKey, "The server's private key (PEM)");
  cli.add_option("--tls-client-ca", flags_.TLSClientCA, "Mutual TLS: client certificates signed by this CA required");
  cli.add_option("--tokens", flags_.Tokens, "Bearer tokens required: a file of tokens, one per line (needs TLS)");
  cli.add_option("--registry", flags_.Registry, "etcd://HOST:PORT[,HOST:PORT...]: register there and find services there");
  cli.add_option("--advertise", flags_.Advertise, "HOST:PORT registered instead of the bound address");
  cli.add_option("--register-ttl", flags_.RegisterTTLMs, "The registration's lease (ms; default 30000)")
      ->check(CLI::Range(int64_t{1}, int64_t{86'400'000}));
  cli.add_option("--register-interval", flags_.RegisterIntervalMs, "How often the registration is refreshed (ms; default 2000)")
      ->check(CLI::Range(int64_t{1}, int64_t{86'400'000}));

  // One flag per settings field; the given ones are the command line's layer.
  const reflect::Value record = settings ? settings.Value() : reflect::Value();
  // Both maps are keyed by field index: `given` holds the raw text of flags that were on the
  // command line, `flag_of` the flag's name for error messages.
  std::map<size_t, std::string> given;
  std::map<size_t, std::string> flag_of;
  if (record.IsValid()) {
    // The target may describe the record itself or a pointer to it; the fields are read from the
    // record in both cases.
    const reflect::Value rec = record.Kind() == reflect::Kind::kPointer ? record.Elem() : record;
    for (const reflect::StructField& f : rec.Type()->Fields()) {
      if (!f.IsExported() || f.IsConst() || !Flaggable(f.Type()->Kind())) continue;
      const std::string flag = "--" + f.Tag().Lookup("flag").value_or(KebabName(f.Name()));
      std::string help = fmt::format("Settings: {} ({})", f.Name(), f.Type()->String());
      if (auto d = f.Tag().Lookup("default")) help += fmt::format(", default {}", *d);
      if (!env_prefix.empty()) {
        // With the prefix "ORDERS_" and no `env` tag, MaxConns is shown as "env ORDERS_MAX_CONNS".
        help += fmt::format("; env {}{}", env_prefix, f.Tag().Lookup("env").value_or(configfile::UpperSnake(f.Name())));
      }
      flag_of[f.Index()] = flag;
      // The callback runs later, inside cli.parse: `given` is captured by reference and outlives
      // the parse, while the index is copied because `f` ends with its iteration. Only the text is
      // stored here; it is converted after the other flags have been checked.
      cli.add_option_function<std::string>(
          flag, [&given, i = f.Index()](const std::string& v) { given[i] = v; }, help);
    }
  }
  // Runs before the parse, so the program's own flags are recognised and listed by --help.
  if (configure) configure(cli);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as a ParseError as well, with exit code 0. Its various nonzero codes
    // are folded into 2.
    const int rc = cli.exit(e);  // help on stdout, errors on stderr
    exit_ = rc == 0 ? 0 : 2;
    return;
  }
  // The default is not empty, so this catches an explicit empty value.
  if (flags_.Address.empty()) {
    Complain(name, "--address must not be empty");
    exit_ = 2;
    return;
  }
  if (const std::string fault = CheckTLS(flags_); !fault.empty()) {
    Complain(name, fault);
    exit_ = 2;
    return;
  }
  auto level = logger::ParseLevel(flags_.LogLevel);
  auto format = spdlogger::ParseFormat(flags_.LogFormat);
  // When both are wrong, only the level is reported.
  if (!level.ok() || !format.ok()) {
    Complain(name, !level.ok() ? fmt::format("--log-level: {}", level.error())
                               : fmt::format("--log-format: {}", format.error()));
    exit_ = 2;
    return;
  }

  if (record.IsValid()) {
    const reflect::Value rec = record.Kind() == reflect::Kind::kPointer ? record.Elem() : record;
    // Flags are stored before Load runs, because Load fills what is still empty; this order is
    // what puts the command line above the environment, the file and the tag defaults.
    for (const auto& [index, text] : given) {
      // A flag replaces what the record held; FillValue fills only empty fields.
      reflect::Value field = rec.Field(index);
      Error err = field.Set(reflect::New(field.Type()));
      if (!err) err = config::internal::FillValue(field, text);
      if (err) {
        Complain(name, fmt::format("{}: {}", flag_of[index], err));
        exit_ = 2;
        return;
      }
    }
    auto cfg = configfile::NewConfig({.File = flags_.ConfigFile, .EnvPrefix = env_prefix},
                                     {config::Struct(settings)});
    if (Error err = cfg->Load(Background())) {
      Complain(name, fmt::format("settings: {}", err));
      exit_ = 1;
      return;
    }
  }

  // The default at once: components built after the App (a broker, a client) copy the default
  // logger when they are made, so they log through this one. Serve gives it the context
  // attributes once the presets registered them.
  opts_.Logger = spdlogger::NewLogger({logger::WithLevel(*level), spdlogger::WithFormat(*format)});
  // Must precede the registry steps below, whose "registry ..." line goes through the default
  // logger and should follow --log-level and --log-format.
  logger::SetDefaultLogger(opts_.Logger);
  opts_.Config = {.Name = name, .Addr = flags_.Address};
  if (!flags_.Registry.empty()) {
    auto reg = RegistryFromURL(flags_.Registry);
    if (!reg.ok()) {
      Complain(name, fmt::format("--registry: {}", reg.error()));
      exit_ = 2;
      return;
    }
    // A successful result can still hold a null registry; the default register then stays as it
    // was.
    if (*reg) UseRegistry(*reg);
  }
  // Asks the default register rather than the --registry flag, so a registry installed in another
  // way also gets a node id. With "noop" Config.ID is left untouched.
  if (registry::DefaultRegister()->String() != "noop") {
    // The id known here, so that the log names the node before it registers.
    auto node_id = id::NewUUID();
    if (!node_id.ok()) {
      Complain(name, fmt::format("node id: {}", node_id.error()));
      exit_ = 1;
      return;
    }
    opts_.Config.ID = *node_id;
    logger::DefaultLogger()->Infof(Background(), "registry {}: node {}-{}", registry::DefaultRegister()->String(),
                                   name, *node_id);
  }
  if (!flags_.Advertise.empty()) opts_.ServerOptions.push_back(server::Advertise(flags_.Advertise));
  // Zero means the flag was not given, since its range check starts at 1; no option is added and
  // the preset lease stays in force. The refresh interval below works the same way.
  if (flags_.RegisterTTLMs > 0) {
    opts_.ServerOptions.push_back(server::RegisterTTL(std::chrono::milliseconds(flags_.RegisterTTLMs)));
  }
  if (flags_.RegisterIntervalMs > 0) {
    opts_.ServerOptions.push_back(server::RegisterInterval(std::chrono::milliseconds(flags_.RegisterIntervalMs)));
  }
  opts_.MetricsAddress = flags_.MetricsAddress;
  // CheckTLS has already made sure that the key accompanies the certificate, and that a client CA
  // or a token file comes only with both.
  if (!flags_.TLSCert.empty()) opts_.ServerOptions.push_back(server::TLS(flags_.TLSCert, flags_.TLSKey));
  if (!flags_.TLSClientCA.empty()) {
    opts_.ServerOptions.push_back(server::ClientCA(flags_.TLSClientCA, server::ClientAuth::kRequired));
  }
  if (!flags_.Tokens.empty()) {
    // The token file is opened here, not during the parse, so an unreadable one ends with code 1
    // instead of 2.
    auto verifier = auth::NewTokenFileAuth(flags_.Tokens);
    if (!verifier.ok()) {
      Complain(name, fmt::format("--tokens: {}", verifier.error()));
      exit_ = 1;
      return;
    }
    // The verifier is moved into the hook, which from here on is its only user in this
    // constructor.
    opts_.ServerOptions.push_back(server::Hooks({bearer::NewServerHandler(std::move(verifier).value())}));
  }
}

}  // namespace orvex::voduz
