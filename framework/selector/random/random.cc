/*
 * Turns an address list into a closure that owns a copy of it and draws a fresh random index at
 * each call, so picks share no state.
 */
#include "framework/selector/random/random.h"

#include <utility>

#include "framework/util/rand/rand.h"

namespace orvex::selector::random {

Result<Next> Random::Select(const std::vector<std::string>& addrs,
                            const std::vector<SelectOption>&) {
  if (addrs.empty()) return ErrNoneAvailable();
  return Next([addrs]() -> std::string {
    // A single address is returned without building a generator.
    if (addrs.size() == 1) return addrs[0];
    rand::Rand r;
    return addrs[static_cast<size_t>(r.Intn(static_cast<int64_t>(addrs.size())))];
  });
}

std::shared_ptr<Selector> NewSelector(const std::vector<SelectOption>&) {
  return std::make_shared<Random>();
}

}  // namespace orvex::selector::random
