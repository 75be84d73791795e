// Fuzzes the reading of a caller's Instana context: the input is up to three header values
// (X-Instana-T, X-Instana-S, X-Instana-L) separated by newlines. Whatever Extract accepts must be
// written back by Inject to headers that read as the same context; nothing may throw or crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmake/fuzz_check.h"
#include "framework/metadata/metadata.h"
#include "modules/instana/sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvex;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* keys[] = {"X-Instana-T", "X-Instana-S", "X-Instana-L"};
  metadata::Metadata md = metadata::New();
  for (const char* key : keys) {
    if (in.empty()) break;
    const size_t nl = in.find('\n');
    md.Set(key, std::string(in.substr(0, nl)));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  const auto sc = instanatracer::Extract(md);
  if (!sc || sc->suppressed || sc->span_id == 0) return 0;
  metadata::Metadata out = metadata::New();
  instanatracer::Inject(*sc, out);
  const auto again = instanatracer::Extract(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->trace_id == sc->trace_id && again->trace_id_hi == sc->trace_id_hi);
  FUZZ_CHECK(again->span_id == sc->span_id && !again->suppressed);
  return 0;
}
