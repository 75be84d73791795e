// Fuzzes the trace header parser: whatever it accepts must format back to a header that parses
// to the same ids, and the unescaping of header values must never read out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmake/fuzz_check.h"
#include "framework/voduz/jaeger/propagation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex::voduz::jaeger;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ids = ParseTraceHeader(in)) {
    FUZZ_CHECK(ids->span_id != 0);
    FUZZ_CHECK(ids->trace_low != 0 || ids->trace_high != 0);
    auto again = ParseTraceHeader(FormatTraceHeader(*ids));
    FUZZ_CHECK(again.has_value() && *again == *ids);
  }
  if (auto plain = UrlUnescape(in)) {
    auto back = UrlUnescape(UrlEscape(*plain));
    FUZZ_CHECK(back.has_value() && *back == *plain);
  }
  return 0;
}
