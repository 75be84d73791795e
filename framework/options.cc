/*
 * Assembles the component lists of the top-level options and checks them for null entries.
 * NewOptions starts with one process-wide default per list and lets the given options change them;
 * CheckComponents later reports the first null it finds.
 */
#include "framework/options.h"

#include <string_view>

namespace orvex {
namespace {

// The error for the first null element of `list`, "nil KIND in LIST"; no error otherwise.
template <typename T>
Error CheckList(const std::vector<std::shared_ptr<T>>& list, std::string_view kind,
                std::string_view name) {
  for (const auto& c : list) {
    if (!c) return Errorf("nil {} in {}", kind, name);
  }
  return {};
}

}  // namespace

// Lists are checked in a fixed order, so nulls in both Auths and Routers give "nil auth in Auths".
// An empty list passes.
Error CheckComponents(const Options& o) {
  if (Error err = CheckList(o.Auths, "auth", "Auths")) return err;
  if (Error err = CheckList(o.Brokers, "broker", "Brokers")) return err;
  if (Error err = CheckList(o.Loggers, "logger", "Loggers")) return err;
  if (Error err = CheckList(o.Meters, "meter", "Meters")) return err;
  if (Error err = CheckList(o.Configs, "config", "Configs")) return err;
  if (Error err = CheckList(o.Clients, "client", "Clients")) return err;
  if (Error err = CheckList(o.Servers, "server", "Servers")) return err;
  if (Error err = CheckList(o.Stores, "store", "Stores")) return err;
  if (Error err = CheckList(o.Registers, "register", "Registers")) return err;
  if (Error err = CheckList(o.Tracers, "tracer", "Tracers")) return err;
  return CheckList(o.Routers, "router", "Routers");
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  // Defaults are fetched before the options run, even for lists an option then replaces.
  o.Auths = {auth::DefaultAuth()};
  o.Brokers = {broker::DefaultBroker()};
  o.Loggers = {logger::DefaultLogger()};
  o.Meters = {meter::DefaultMeter()};
  o.Configs = {config::DefaultConfig()};
  o.Clients = {client::DefaultClient()};
  o.Servers = {server::DefaultServer()};
  o.Stores = {store::DefaultStore()};
  o.Registers = {registry::DefaultRegister()};
  o.Tracers = {tracer::DefaultTracer()};
  o.Routers = {router::DefaultRouter()};
  o.Context = Background();
  for (const auto& opt : opts) {
    // The option's error is dropped here, but a null server stays in the list, where
    // CheckComponents can still find it.
    if (opt) (void)opt(o);
  }
  return o;
}

Option WithContext(orvex::Context ctx) {
  return [ctx = std::move(ctx)](Options& o) {
    o.Context = ctx;
    return Error();
  };
}

Option Server(std::vector<std::shared_ptr<server::Server>> servers) {
  return [servers = std::move(servers)](Options& o) {
    // Replaces the whole list, default server included, and stores it before the check, so a
    // failing list is kept as well.
    o.Servers = servers;
    return CheckList(o.Servers, "server", "Servers");
  };
}

}  // namespace orvex
