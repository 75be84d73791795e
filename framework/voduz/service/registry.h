// Service discovery for the presets: the registry a URL or the environment names, made the
// process's default registry with a registry router over it as the default router, so that the
// presets' servers register there and clients find them there.
//
//   REGISTRY=etcd REGISTRY_ADDRS=10.0.0.1:2379,10.0.0.2:2379 ./server   (read by Startup)
//   auto reg = orvex::voduz::RegistryFromURL("etcd://10.0.0.1:2379");    (a command line's)
//   if (reg.ok() && *reg) orvex::voduz::UseRegistry(*reg);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.h"
#include "framework/register/register.h"

namespace orvex::voduz {

// The registry "etcd://HOST:PORT[,HOST:PORT...]" names (the etcd registry over those members);
// null for "" and "noop" (the default registry stays). An error for any other form.
Result<std::shared_ptr<registry::Register>> RegistryFromURL(std::string_view url);

// The environment variables the registry choice reads.
struct RegistryEnv {
  std::optional<std::string> Registry{};  // REGISTRY: "etcd", or unset/""/"noop" for the default
  std::optional<std::string> Addrs{};     // REGISTRY_ADDRS: "HOST:PORT,..." (etcd: 127.0.0.1:2379 unset)
};

// The registry the environment names: null for the default; an error for an unknown kind or a
// bad address list.
Result<std::shared_ptr<registry::Register>> RegistryFromEnv(const RegistryEnv& env);

// Makes `reg` registry::DefaultRegister() and a registry router over it router::DefaultRouter().
// Start-up only (before servers and clients are built, which copy the defaults); Startup does
// it for the environment's registry.
void UseRegistry(std::shared_ptr<registry::Register> reg);

}  // namespace orvex::voduz
