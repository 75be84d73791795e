/*
 * Turns domain, service and node names into etcd keys and back, and service records into JSON
 * values and back. Names are escaped before they are joined, so a '/' in a finished key is always
 * a separator; ParseKey relies on this to split first and unescape afterwards.
 */
#include "modules/etcd/internal/keys.h"

#include <fmt/format.h>

#include "framework/codec/json.h"

namespace orvex::etcd::internal {

std::string Escape(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    // '%' is escaped too, or a name holding the text "%2F" would read back as '/'. So "a/b%"
    // becomes "a%2Fb%25".
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    // Near the end substr returns fewer than two characters, so a lone '%' is refused. So is
    // lower-case "%2f", which Escape never writes.
    const std::string_view code = part.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "2F") {
      out += '/';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

std::string DomainPrefix(std::string_view domain) {
  return fmt::format("{}{}/", kRoot, Escape(domain));
}

std::string ServicePrefix(std::string_view domain, std::string_view service) {
  return fmt::format("{}{}/{}/", kRoot, Escape(domain), Escape(service));
}

std::string NodeKey(std::string_view domain, std::string_view service, std::string_view node) {
  return ServicePrefix(domain, service) + Escape(node);
}

// Raises the last byte that can be raised: "a/" gives "a0", as '0' follows '/'. Bytes of 0xff are
// dropped first, since they can't grow.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key from `prefix` on
}

std::optional<KeyParts> ParseKey(std::string_view key) {
  if (!key.starts_with(kRoot)) return std::nullopt;
  key.remove_prefix(kRoot.size());
  const size_t a = key.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = key.find('/', a + 1);
  // Exactly two separators must follow the root; a third means a deeper key that isn't a node's.
  if (b == std::string_view::npos || key.find('/', b + 1) != std::string_view::npos) return std::nullopt;
  auto domain = Unescape(key.substr(0, a));
  auto service = Unescape(key.substr(a + 1, b - a - 1));
  auto node = Unescape(key.substr(b + 1));
  // An empty domain is accepted, an empty service or node is not.
  if (!domain || !service || !node || service->empty() || node->empty()) return std::nullopt;
  return KeyParts{std::move(*domain), std::move(*service), std::move(*node)};
}

std::string EncodeRecord(const registry::Service& svc, const registry::Node& node) {
  registry::Service one;
  one.Name = svc.Name;
  one.Version = svc.Version;
  one.Metadata = svc.Metadata;
  one.Endpoints = svc.Endpoints;
  // Copies the node, so the record doesn't depend on the caller's object.
  one.Nodes = {std::make_shared<registry::Node>(node)};
  nlohmann::json j = one;
  return j.dump();
}

Result<std::shared_ptr<registry::Service>> DecodeRecord(std::string_view value) {
  nlohmann::json j = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("not valid JSON");
  if (!j.is_object()) return Error::New("not a service record");
  auto svc = std::make_shared<registry::Service>();
  try {
    j.get_to(*svc);
  } catch (const std::exception& e) {
    return Errorf("not a service record: {}", e.what());
  }
  // Null entries go first, because the loop below dereferences each node.
  std::erase_if(svc->Nodes, [](const std::shared_ptr<registry::Node>& n) { return n == nullptr; });
  std::erase_if(svc->Endpoints, [](const std::shared_ptr<registry::Endpoint>& e) { return e == nullptr; });
  if (svc->Nodes.empty()) return Error::New("no node");
  for (const auto& n : svc->Nodes) {
    if (n->ID.empty() || n->Address.empty()) return Error::New("a node without id or address");
  }
  return svc;
}

}  // namespace orvex::etcd::internal
