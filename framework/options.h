// The service's options record and its option functions.
//
// An Options record is built by NewOptions (defaults, then the option functions in order) and
// changed afterwards only by Service::Init. It is a value: copies share the component objects
// but not the lists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/auth/auth.h"
#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/broker/broker.h"
#include "framework/client/client.h"
#include "framework/config/config.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/register/register.h"
#include "framework/router/router.h"
#include "framework/server/server.h"
#include "framework/store/store.h"
#include "framework/tracer/tracer.h"

namespace orvex {

// A lifecycle hook: runs with the service's context; an error stops the step it belongs to.
using LifecycleHook = std::function<Error(const orvex::Context&)>;

struct Options {
  std::string Name;
  std::string Version;
  metadata::Metadata Metadata;
  std::vector<std::shared_ptr<auth::Auth>> Auths;
  std::vector<std::shared_ptr<broker::Broker>> Brokers;
  std::vector<std::shared_ptr<logger::Logger>> Loggers;
  std::vector<std::shared_ptr<meter::Meter>> Meters;
  std::vector<std::shared_ptr<config::Config>> Configs;
  std::vector<std::shared_ptr<client::Client>> Clients;
  std::vector<std::shared_ptr<server::Server>> Servers;
  std::vector<std::shared_ptr<store::Store>> Stores;
  std::vector<std::shared_ptr<registry::Register>> Registers;
  std::vector<std::shared_ptr<tracer::Tracer>> Tracers;
  std::vector<std::shared_ptr<router::Router>> Routers;
  std::vector<LifecycleHook> BeforeStart;
  std::vector<LifecycleHook> BeforeStop;
  std::vector<LifecycleHook> AfterStart;
  std::vector<LifecycleHook> AfterStop;
  orvex::Context Context;
};

// Edits an options record; an error means the option could not be applied.
using Option = std::function<Error(Options&)>;

// The defaults (one element per component list: the process-wide default of that kind as it
// is now; the background context), then `opts` in order. Errors of options are ignored here.
Options NewOptions(const std::vector<Option>& opts = {});

// Sets the service's context. (The option is named for the field; `Context` itself is the
// context type in this namespace.)
Option WithContext(orvex::Context ctx);
// Sets the server list to exactly `servers`. A null server fails with "nil server in Servers";
// the list is set all the same, so that Init, Start and Stop report it again (NewOptions drops
// option errors).
Option Server(std::vector<std::shared_ptr<server::Server>> servers);

// The first null component in the record's lists, as "nil KIND in LIST" ("nil server in
// Servers", "nil broker in Brokers", ...; the lists in field order); no error when there is none.
// Init (after its option functions), Start and Stop return it before they touch any component.
Error CheckComponents(const Options& o);

}  // namespace orvex
