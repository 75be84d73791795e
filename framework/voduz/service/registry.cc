/*
 * Builds a registry from a URL or from environment values and installs one as the process default.
 * A successful null result means the default stays, so callers check the Result first and the
 * pointer second.
 */
#include "framework/voduz/service/registry.h"

#include <utility>

#include "framework/router/router.h"
#include "modules/etcd/etcd.h"

namespace orvex::voduz {

Result<std::shared_ptr<registry::Register>> RegistryFromURL(std::string_view url) {
  if (url.empty() || url == "noop") return std::shared_ptr<registry::Register>();
  if (!url.starts_with("etcd://")) return Errorf("registry {:?}: want etcd://HOST:PORT[,HOST:PORT...]", url);
  auto addrs = etcd::ParseAddrs(url);
  if (!addrs.ok()) return Errorf("registry {:?}: {}", url, addrs.error().Text());
  return etcd::NewRegister({registry::Addrs(std::move(addrs).value())});
}

Result<std::shared_ptr<registry::Register>> RegistryFromEnv(const RegistryEnv& env) {
  const std::string kind = env.Registry.value_or("");
  if (kind.empty() || kind == "noop") return std::shared_ptr<registry::Register>();
  if (kind != "etcd") return Errorf("REGISTRY={:?}: unknown registry (etcd or noop)", kind);
  if (!env.Addrs || env.Addrs->empty()) return etcd::NewRegister();
  return RegistryFromURL("etcd://" + *env.Addrs);
}

void UseRegistry(std::shared_ptr<registry::Register> reg) {
  if (!reg) return;
  // Copied here and moved on the next line, so this order matters.
  registry::SetDefaultRegister(reg);
  router::SetDefaultRouter(router::NewRegistryRouter({router::Register(std::move(reg))}));
}

}  // namespace orvex::voduz
