// The options package: hook lists and the convention for applying them (see hooks.h), and the
// one way option records are built from option functions.
#pragma once

#include <vector>

#include "framework/options/hooks.h"

namespace orvex::options {

// A value-initialised O with `opts` applied in list order (empty functions are skipped). For
// records whose defaults are their member initialisers.
template <typename O, typename F>
O Build(const std::vector<F>& opts) {
  O o{};
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

}  // namespace orvex::options
