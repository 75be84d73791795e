// The random selector, the default selector of clients: every pick is uniform over the list.
//
// Stateless: Select may be called from any thread, and every call of a returned Next draws
// from a generator of its own, so Next functions may be called from any thread too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/selector/selector.h"

namespace orvex::selector::random {

// "random". Record and Reset succeed and do nothing.
class Random final : public Selector {
 public:
  Error Record(const std::string& addr, const Error& err) override { return {}; }
  Error Reset() override { return {}; }
  // ErrNoneAvailable for an empty list; otherwise a Next over a copy of the list that returns
  // its only element, or an element drawn uniformly from the OS's random source.
  Result<Next> Select(const std::vector<std::string>& addrs,
                      const std::vector<SelectOption>& opts = {}) override;
  std::string String() const override { return "random"; }
};

std::shared_ptr<Selector> NewSelector(const std::vector<SelectOption>& opts = {});

}  // namespace orvex::selector::random
