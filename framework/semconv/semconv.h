// Names of the request metrics that servers and clients record (without the meter's prefix).
// Which metric kind and labels each is recorded with is fixed where it is recorded.
#pragma once

#include <string_view>

namespace orvex::semconv {

inline constexpr std::string_view ServerRequestInflight = "server_request_inflight";
inline constexpr std::string_view ServerRequestLatencyMicroseconds =
    "server_request_latency_microseconds";
inline constexpr std::string_view ServerRequestDurationSeconds = "server_request_duration_seconds";
inline constexpr std::string_view ServerRequestTotal = "server_request_total";
// Calls a server refused for want of a resource (label "reason": "metadata", "threads").
inline constexpr std::string_view ServerRequestRefusedTotal = "server_request_refused_total";
inline constexpr std::string_view ClientRequestInflight = "client_request_inflight";
inline constexpr std::string_view ClientRequestLatencyMicroseconds =
    "client_request_latency_microseconds";
inline constexpr std::string_view ClientRequestDurationSeconds = "client_request_duration_seconds";
inline constexpr std::string_view ClientRequestTotal = "client_request_total";
// Accept failures that a server rides out (out of descriptors or buffers), label "reason" = the
// errno name.
inline constexpr std::string_view ServerAcceptErrorsTotal = "server_accept_errors_total";

}  // namespace orvex::semconv
