// The selector contract: picks the next address to try out of a list.
//
// Selectors may be used from any thread; each Next function they return may be called from any
// thread as well.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"

namespace orvex::selector {

// Returns the next address to try.
using Next = std::function<std::string()>;

struct SelectOptions {};
using SelectOption = std::function<void(SelectOptions&)>;

// "none available": Select was given no addresses.
const Error& ErrNoneAvailable();

class Selector {
 public:
  virtual ~Selector() = default;
  // Reports the outcome of using `addr`.
  virtual Error Record(const std::string& addr, const Error& err) = 0;
  virtual Error Reset() = 0;
  // A function that picks from `addrs` (which it keeps), or ErrNoneAvailable when it is empty.
  virtual Result<Next> Select(const std::vector<std::string>& addrs,
                              const std::vector<SelectOption>& opts = {}) = 0;
  virtual std::string String() const = 0;
};

}  // namespace orvex::selector
