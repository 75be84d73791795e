/*
 * Chooses the IP address to advertise and classifies addresses as private or not. ParseIp brings
 * both families into one 16-byte form, so a single prefix comparison serves the whole table of
 * private blocks. ExtractFrom gets its interfaces from a callback, which Extract fills with
 * ListInterfaces, and prints the chosen address through Canonical. The only shared state is the
 * block table, built on first use and constant afterwards.
 */
#include "framework/util/addr/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace orvex::addr {

namespace {

// An IP address in 16-byte form; IPv4 addresses are held IPv4-mapped, as one address family.
struct Ip {
  // Starts zeroed; ParseIp relies on this for the first ten bytes of the IPv4-mapped prefix.
  std::array<uint8_t, 16> b{};

  bool IsV4() const {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b.data(), kPrefix, sizeof(kPrefix)) == 0;
  }
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

// Dotted quad for IPv4 (also IPv4-mapped IPv6), RFC 5952 form otherwise.
std::string Canonical(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.IsV4()) {
    inet_ntop(AF_INET, ip.b.data() + 12, buf, sizeof(buf));
  } else {
    inet_ntop(AF_INET6, ip.b.data(), buf, sizeof(buf));
  }
  return buf;
}

struct Block {
  Ip net;
  int bits;  // prefix length in the 16-byte form
  bool v4;

  bool Contains(const Ip& ip) const {
    if (v4 != ip.IsV4()) return false;
    for (int i = 0; i < bits; ++i) {
      const uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((ip.b[static_cast<size_t>(i / 8)] & m) != (net.b[static_cast<size_t>(i / 8)] & m)) {
        return false;
      }
    }
    return true;
  }
};

const std::vector<Block>& PrivateBlocks() {
  static const std::vector<Block> blocks = [] {
    const char* texts[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                           "fd00::/8"};
    std::vector<Block> out;
    for (std::string_view t : texts) {
      const size_t slash = t.find('/');
      // Dereferenced unchecked, so each entry in the table above must be a valid address, a slash
      // and a prefix length.
      Ip net = *ParseIp(t.substr(0, slash));
      int bits = std::stoi(std::string(t.substr(slash + 1)));
      const bool v4 = net.IsV4();
      // The 96 bits of the mapped prefix come before an IPv4 address, so "/8" becomes 104.
      out.push_back(Block{net, v4 ? bits + 96 : bits, v4});
    }
    return out;
  }();
  return blocks;
}

bool IsWildcard(std::string_view a) {
  return a.empty() || a == "0.0.0.0" || a == "[::]" || a == "::";
}

}  // namespace

bool IsPrivate(std::string_view ip) {
  std::optional<Ip> parsed = ParseIp(ip);
  if (!parsed) return false;
  for (const Block& b : PrivateBlocks()) {
    if (b.Contains(*parsed)) return true;
  }
  return false;
}

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Error::New(std::strerror(errno));
  // Frees the system's list on every return; names and addresses are copied into `out` as strings.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::vector<Interface> out;
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs lists one entry per address; group them by interface in first-seen order.
    Interface* iface = nullptr;
    // Searched afresh for each entry, because push_back below may move the elements and invalidate
    // an earlier pointer.
    for (Interface& i : out) {
      if (i.Name == a->ifa_name) iface = &i;
    }
    if (iface == nullptr) {
      out.push_back(Interface{a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &out.back();
    }
    // Checked after the interface is recorded, so one without addresses is still listed, with
    // empty Addrs.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
    } else {
      continue;  // link-layer and other families are not IP addresses
    }
    iface->Addrs.emplace_back(buf);
  }
  return out;
}

Result<std::string> ExtractFrom(std::string_view address, const InterfaceLister& list) {
  // An explicit address is not validated and may be a host name; the interfaces are not listed for
  // it.
  if (!IsWildcard(address)) return std::string(address);

  Result<std::vector<Interface>> ifaces = list();
  if (!ifaces.ok()) return Errorf("Failed to get interfaces! Err: {}", ifaces.error());

  // Pointers into `ifaces`, which must stay unchanged until the chosen address has been read.
  std::vector<const std::string*> addrs;
  for (bool loopback : {false, true}) {
    for (const Interface& i : *ifaces) {
      if (i.Loopback != loopback) continue;
      for (const std::string& a : i.Addrs) addrs.push_back(&a);
    }
  }

  const std::string* chosen = nullptr;
  const std::string* public_candidate = nullptr;
  // The first private address ends the search, while each other one overwrites the candidate, so
  // the last one remains.
  for (const std::string* a : addrs) {
    if (IsPrivate(*a)) {
      chosen = a;
      break;
    }
    public_candidate = a;
  }
  if (chosen == nullptr) chosen = public_candidate;
  if (chosen == nullptr) return Error::New("No IP address found, and explicit IP not provided");

  // Text that does not parse is not private either, so it can get here as the fallback candidate.
  std::optional<Ip> ip = ParseIp(*chosen);
  if (!ip) return Errorf("ip addr {} is invalid", *chosen);
  return Canonical(*ip);
}

Result<std::string> Extract(std::string_view address) {
  return ExtractFrom(address, &ListInterfaces);
}

}  // namespace orvex::addr
