// Rules for what crosses the wire in the gRPC module: reading the "timeout" request header and
// checking outgoing header entries against what the library agrees to send. Internal to the
// module; every function is pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::grpcserver {

// The "timeout" header: a bare decimal count of nanoseconds (digits only: no sign, space or unit)
// up to 2^64-1. A count above nanoseconds::max() saturates to it. Anything else, the empty text
// included, gives nullopt: the header is ignored.
std::optional<std::chrono::nanoseconds> ParseTimeoutHeader(std::string_view text);

// A span of `seconds` and `nanos` (0 to 999,999,999, as the library's time values hold them) in
// nanoseconds, clamped to [nanoseconds::min(), nanoseconds::max()].
std::chrono::nanoseconds SaturatingNanoseconds(int64_t seconds, int32_t nanos);

// Why the library would refuse to send `key` (already lower-case) with `value` as a header or
// trailer entry, or an empty text when it sends it. The library aborts the process on an entry it
// refuses, so every outgoing entry passes here first. Keys: non-empty, only [a-z0-9-_.], not the
// protocol's own "grpc-" names. Values: printable ASCII (0x20-0x7e), except under a key ending
// in "-bin", whose value may hold any bytes (the library base64-encodes it).
std::string_view OutgoingHeaderFault(std::string_view key, std::string_view value);

}  // namespace orvex::grpcserver
