/*
 * Holds the one error value that selectors return for an empty list.
 */
#include "framework/selector/selector.h"

namespace orvex::selector {

const Error& ErrNoneAvailable() {
  static const Error e = Error::New("none available");
  return e;
}

}  // namespace orvex::selector
