// The address a component advertises when it listens on all interfaces.
//
// Extract keeps an explicit address and, for an empty or wildcard one, picks a private address
// of this machine (else its last public one). Safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/result.h"

namespace orvex::addr {

// One network interface as listed by the system: its IP addresses as text, in system order.
struct Interface {
  std::string Name;
  bool Loopback = false;
  std::vector<std::string> Addrs;
};

using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

// `address` unchanged unless it is empty, "0.0.0.0", "[::]" or "::"; otherwise the first
// private address (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fd00::/8) of the
// non-loopback interfaces and then the loopback ones, else the last non-private address seen,
// in canonical text form. Fails with "Failed to get interfaces! Err: ...", "No IP address found,
// and explicit IP not provided" or "ip addr ... is invalid".
Result<std::string> Extract(std::string_view address);

// Extract over the interfaces that `list` reports, for tests and callers with their own view.
Result<std::string> ExtractFrom(std::string_view address, const InterfaceLister& list);

// This machine's interfaces with their IPv4 and IPv6 addresses (getifaddrs).
Result<std::vector<Interface>> ListInterfaces();

// True when `ip` parses as an IP address inside one of the private ranges above.
bool IsPrivate(std::string_view ip);

}  // namespace orvex::addr
