// The registry's keys and values in etcd (the layout etcd.h documents): key building and
// parsing, and the records' JSON form. Pure functions; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.h"
#include "framework/register/register.h"

namespace orvex::etcd::internal {

inline constexpr std::string_view kRoot = "/orvex/registry/";

// A key component with '%' and '/' percent-encoded, so that no name can reach another's keys.
std::string Escape(std::string_view part);
// The inverse; nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view part);

// "/orvex/registry/<domain>/".
std::string DomainPrefix(std::string_view domain);
// "/orvex/registry/<domain>/<service>/".
std::string ServicePrefix(std::string_view domain, std::string_view service);
// "/orvex/registry/<domain>/<service>/<node id>".
std::string NodeKey(std::string_view domain, std::string_view service, std::string_view node);
// The end of the range of keys that start with `prefix` (etcd's range_end).
std::string PrefixEnd(std::string_view prefix);

struct KeyParts {
  std::string domain;
  std::string service;
  std::string node;
};
// The parts of a node key; nullopt when it is not one.
std::optional<KeyParts> ParseKey(std::string_view key);

// The value stored for one node: the service record (name, version, metadata, endpoints) with
// that node as its only node, as JSON.
std::string EncodeRecord(const registry::Service& svc, const registry::Node& node);
// A stored value as a record; an error (its text says why) when it is not valid JSON, not a
// record, or holds no node with an id and an address.
Result<std::shared_ptr<registry::Service>> DecodeRecord(std::string_view value);

}  // namespace orvex::etcd::internal
