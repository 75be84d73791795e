// The key-value store contract, its options and hook types, and the do-nothing default store.
//
// The default store keeps no data: every operation only looks at its context (an ended context
// gives that context's error) and otherwise succeeds without doing anything. Read, Write,
// Exists, List and Delete go through function slots that HookRead, HookWrite, HookExists,
// HookList and HookDelete entries of Options::Hooks wrap when Init runs; the hook listed last
// runs outermost.
//
// Concurrency: the operations of a Store may be called from any thread at once. Init changes
// the store in place and must not run concurrently with any other call on the same store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/any_ref.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/options/hooks.h"
#include "framework/tracer/tracer.h"
#include "framework/util/net/net.h"

namespace orvex::store {

// Package default read by NewOptions; a plain variable, change it only during start-up.
inline std::string DefaultSeparator = "/";

struct Options {
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<tracer::Tracer> Tracer;
  orvex::Context Context = orvex::Background();
  std::shared_ptr<codec::Codec> Codec;
  std::shared_ptr<logger::Logger> Logger;
  std::vector<std::string> Nodes;
  std::string Database;
  std::string Table;
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  std::string Name;
  std::string Namespace;
  std::string Separator;
  std::vector<std::string> Addrs;
  std::chrono::nanoseconds Timeout{0};
  options::Hooks Hooks;
};

using Option = std::function<void(Options&)>;

// Meter, Tracer and Logger from the process-wide defaults at the time of the call, a background
// context, codec::DefaultCodec(), DefaultSeparator; everything else empty. Then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

// Sets Options::Context (the service passes its context through Init with this).
Option Context(const orvex::Context& ctx);
Option Name(std::string name);
Option Namespace(std::string ns);
Option Separator(std::string sep);
Option Database(std::string db);
Option Table(std::string table);
Option Nodes(std::vector<std::string> nodes);
Option Addrs(std::vector<std::string> addrs);
Option Timeout(std::chrono::nanoseconds timeout);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Codec(std::shared_ptr<codec::Codec> c);
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg);
// Appends store hooks (HookRead, HookWrite, HookExists, HookList, HookDelete values) to
// Options::Hooks, in order; any other entry does not compile.
Option Hooks(std::vector<options::HookFor<Options>> hooks);

// Per-operation options. New*Options start from a background context and empty fields.
struct ReadOptions {
  orvex::Context Context = orvex::Background();
  std::string Namespace;
  std::string Name;
  std::chrono::nanoseconds Timeout{0};
};
struct WriteOptions {
  orvex::Context Context = orvex::Background();
  metadata::Metadata Metadata;
  std::string Namespace;
  std::string Name;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds TTL{0};
};
struct ExistsOptions {
  orvex::Context Context = orvex::Background();
  std::string Namespace;
  std::string Name;
  std::chrono::nanoseconds Timeout{0};
};
struct DeleteOptions {
  orvex::Context Context = orvex::Background();
  std::string Namespace;
  std::string Name;
  std::chrono::nanoseconds Timeout{0};
};
struct ListOptions {
  orvex::Context Context = orvex::Background();
  std::string Prefix;
  std::string Suffix;
  std::string Namespace;
  std::string Name;
  uint64_t Limit = 0;
  uint64_t Offset = 0;
  std::chrono::nanoseconds Timeout{0};
};

using ReadOption = std::function<void(ReadOptions&)>;
using WriteOption = std::function<void(WriteOptions&)>;
using ExistsOption = std::function<void(ExistsOptions&)>;
using DeleteOption = std::function<void(DeleteOptions&)>;
using ListOption = std::function<void(ListOptions&)>;

ReadOptions NewReadOptions(const std::vector<ReadOption>& opts = {});
WriteOptions NewWriteOptions(const std::vector<WriteOption>& opts = {});
ExistsOptions NewExistsOptions(const std::vector<ExistsOption>& opts = {});
DeleteOptions NewDeleteOptions(const std::vector<DeleteOption>& opts = {});
ListOptions NewListOptions(const std::vector<ListOption>& opts = {});

ReadOption ReadContext(const orvex::Context& ctx);
ReadOption ReadNamespace(std::string ns);
ReadOption ReadName(std::string name);
ReadOption ReadTimeout(std::chrono::nanoseconds timeout);

WriteOption WriteContext(const orvex::Context& ctx);
WriteOption WriteMetadata(metadata::Metadata md);
WriteOption WriteNamespace(std::string ns);
WriteOption WriteName(std::string name);
WriteOption WriteTimeout(std::chrono::nanoseconds timeout);
WriteOption WriteTTL(std::chrono::nanoseconds ttl);

ExistsOption ExistsContext(const orvex::Context& ctx);
ExistsOption ExistsNamespace(std::string ns);
ExistsOption ExistsName(std::string name);
ExistsOption ExistsTimeout(std::chrono::nanoseconds timeout);

DeleteOption DeleteContext(const orvex::Context& ctx);
DeleteOption DeleteNamespace(std::string ns);
DeleteOption DeleteName(std::string name);
DeleteOption DeleteTimeout(std::chrono::nanoseconds timeout);

ListOption ListContext(const orvex::Context& ctx);
ListOption ListPrefix(std::string prefix);
ListOption ListSuffix(std::string suffix);
ListOption ListNamespace(std::string ns);
ListOption ListName(std::string name);
ListOption ListLimit(uint64_t limit);
ListOption ListOffset(uint64_t offset);
ListOption ListTimeout(std::chrono::nanoseconds timeout);

// The hookable operations, with exactly the signatures of the Store operations, and their hooks.
// A hook takes the current function and returns the function that replaces it.
using FuncRead = std::function<Error(const orvex::Context& ctx, const std::string& key,
                                     codec::AnyRef dst, const std::vector<ReadOption>& opts)>;
using HookRead = std::function<FuncRead(FuncRead next)>;
using FuncWrite =
    std::function<Error(const orvex::Context& ctx, const std::string& key, codec::AnyConstRef val,
                        const std::vector<WriteOption>& opts)>;
using HookWrite = std::function<FuncWrite(FuncWrite next)>;
using FuncExists = std::function<Error(const orvex::Context& ctx, const std::string& key,
                                       const std::vector<ExistsOption>& opts)>;
using HookExists = std::function<FuncExists(FuncExists next)>;
using FuncList = std::function<Result<std::vector<std::string>>(
    const orvex::Context& ctx, const std::vector<ListOption>& opts)>;
using HookList = std::function<FuncList(FuncList next)>;
using FuncDelete = std::function<Error(const orvex::Context& ctx, const std::string& key,
                                       const std::vector<DeleteOption>& opts)>;
using HookDelete = std::function<FuncDelete(FuncDelete next)>;

}  // namespace orvex::store

// The store's hook types: the only entries its Hooks option takes.
template <>
struct orvex::options::HookTraits<orvex::store::HookRead>
    : orvex::options::HookOfComponent<orvex::store::Options> {};
template <>
struct orvex::options::HookTraits<orvex::store::HookWrite>
    : orvex::options::HookOfComponent<orvex::store::Options> {};
template <>
struct orvex::options::HookTraits<orvex::store::HookExists>
    : orvex::options::HookOfComponent<orvex::store::Options> {};
template <>
struct orvex::options::HookTraits<orvex::store::HookList>
    : orvex::options::HookOfComponent<orvex::store::Options> {};
template <>
struct orvex::options::HookTraits<orvex::store::HookDelete>
    : orvex::options::HookOfComponent<orvex::store::Options> {};

namespace orvex::store {

class Store {
 public:
  virtual ~Store() = default;

  virtual Error Connect(const orvex::Context& ctx) = 0;
  virtual Error Delete(const orvex::Context& ctx, const std::string& key,
                       const std::vector<DeleteOption>& opts = {}) = 0;
  virtual Error Disconnect(const orvex::Context& ctx) = 0;
  // Succeeds when the key exists.
  virtual Error Exists(const orvex::Context& ctx, const std::string& key,
                       const std::vector<ExistsOption>& opts = {}) = 0;
  // Applies `opts` to the options, then rebuilds the operation slots from the base operations
  // and the store hooks of Options::Hooks.
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  // The keys; no keys together with an error on failure.
  virtual Result<std::vector<std::string>> List(const orvex::Context& ctx,
                                                const std::vector<ListOption>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual store::Options Options() const = 0;
  // Decodes the value under `key` into `dst`, which the caller owns.
  virtual Error Read(const orvex::Context& ctx, const std::string& key, codec::AnyRef dst,
                     const std::vector<ReadOption>& opts = {}) = 0;
  virtual std::string String() const = 0;
  virtual Error Write(const orvex::Context& ctx, const std::string& key, codec::AnyConstRef val,
                      const std::vector<WriteOption>& opts = {}) = 0;
};

// A do-nothing store ("noop") with NewOptions(opts). Its operation slots start as the base
// operations, without hooks; Init applies the hooks.
std::shared_ptr<Store> NewStore(const std::vector<Option>& opts = {});

// The process-wide store: a do-nothing store built on first use. Thread-safe.
std::shared_ptr<Store> DefaultStore();
// Replaces the process-wide store (start-up only; safe against concurrent DefaultStore calls).
// A null store restores a fresh do-nothing store. Components built earlier keep theirs.
void SetDefaultStore(std::shared_ptr<Store> s);

}  // namespace orvex::store
