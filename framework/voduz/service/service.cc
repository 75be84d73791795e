/*
 * Turns plain server settings into the list of options that the presets' gRPC server is built
 * from. Missing values are filled in first, then the list is built in one piece with the codecs,
 * hooks and validators. Serve appends its own options and the caller's behind this list.
 */
#include "framework/voduz/service/service.h"

#include <memory>

#include "framework/broker/broker.h"
#include "framework/logger/logger.h"
#include "framework/sync/sync.h"
#include "framework/util/id/id.h"
#include "framework/voduz/codec/rawjson/rawjson.h"
#include "framework/voduz/wrapper/logger/logger.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "framework/voduz/wrapper/validator/validator.h"
#include "modules/protocodec/protocodec.h"

namespace orvex::voduz {

// Writes a generated id back into the caller's config, so a second call with the same object keeps
// that id. Serve passes a copy, so there each run with an empty ID gets a fresh one. A failed UUID
// is the one error returned, before any option is built.
Result<std::vector<server::Option>> ServerOptions(ServerConfig* config) {
  if (config->ID.empty()) {
    auto uuid = id::NewUUID();
    if (!uuid.ok()) return uuid.error();
    config->ID = *uuid;
  }
  // Zero or a negative wait means 10 seconds; a setting of 3 seconds stays 3 seconds.
  const std::chrono::nanoseconds max_wait =
      config->MaxWait.Duration > std::chrono::nanoseconds::zero() ? config->MaxWait.Duration
                                                                  : std::chrono::seconds(10);
  // One platform wait group for every application of the list, each wrapped anew.
  auto platform = std::make_shared<sync::PlatformWaitGroup>();
  return std::vector<server::Option>{
      server::MaxWait(max_wait),
      server::Wait(platform),
      server::Name(config->Name),
      server::Version(config->Version),
      server::Address(config->Addr),
      server::Id(config->ID),
      server::RegisterTTL(defaultRegisterTTL),
      server::RegisterInterval(defaultRegisterInterval),
      server::Broker(broker::DefaultBroker()),
      server::Codec("application/grpc", protocodec::NewCodec()),
      server::Codec("application/grpc+proto", protocodec::NewCodec()),
      server::Codec("application/json", rawjson::NewCodec()),
      // Request id first, logging second: the logging wrapper runs outermost.
      server::Hooks({server::HookHandler(requestid::NewServerHandler), loggerwrapper::NewServerHandler()}),
      server::Logger(logger::DefaultLogger()),
      server::WrapHandler(validator::NewServerHandlerWrapper()),
      server::WrapSubscriber(validator::NewServerSubscriberWrapper()),
  };
}

}  // namespace orvex::voduz
