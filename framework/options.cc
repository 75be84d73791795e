#include "framework/options.h"

namespace orvex {

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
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
    o.Servers = servers;
    return Error();
  };
}

}  // namespace orvex
