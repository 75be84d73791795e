/*
 * Each sentinel is a function-local static, built once on its first call even when threads race;
 * later calls return a reference to that same object.
 */
#include "framework/base/io_errors.h"

namespace orvex::io {

#define ORVEX_SENTINEL(name, text)            \
  const Error& name() {                       \
    static const Error e = Error::New(text);  \
    return e;                                 \
  }

ORVEX_SENTINEL(ErrEndOfInput, "EOF")
ORVEX_SENTINEL(ErrUnexpectedEndOfInput, "unexpected EOF")
ORVEX_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
ORVEX_SENTINEL(ErrNoProgress, "multiple Read calls return no data or error")
ORVEX_SENTINEL(ErrShortBuffer, "short buffer")
ORVEX_SENTINEL(ErrShortWrite, "short write")

#undef ORVEX_SENTINEL

}  // namespace orvex::io
