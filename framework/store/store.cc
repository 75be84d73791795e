/*
 * Builds the option records of a key-value store and provides a store that keeps nothing. Each
 * setter returns a closure that changes one field when the closure is applied, so calling the
 * setter alone has no effect. NoopStore sends its five data operations through function slots,
 * which start as the base operations and are rebuilt with the hooks by Init; Connect and
 * Disconnect bypass the slots. One process-wide slot holds the default store, which comes from the
 * same NewStore that callers use.
 */
#include "framework/store/store.h"
#include "framework/options/options.h"
#include "framework/base/default_slot.h"

#include <mutex>
#include <utility>

namespace orvex::store {

// The defaults are written before the options run, so an option can replace any of them, and of
// two options for the same field the later wins: {Name("a"), Name("b")} gives "b".
Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Meter = meter::DefaultMeter();
  o.Tracer = tracer::DefaultTracer();
  o.Logger = logger::DefaultLogger();
  o.Context = Background();
  o.Codec = codec::DefaultCodec();
  o.Separator = DefaultSeparator;
  for (const auto& fn : opts) {
    // An empty std::function throws when called, so absent entries are skipped.
    if (fn) fn(o);
  }
  return o;
}

// The parameter type is qualified because inside this namespace the plain name Context means this
// function, not the class.
Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
// The string is moved into the closure but copied out of it on use, so the same option can be
// applied to several records with the same result.
Option Name(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Namespace(std::string ns) {
  return [ns = std::move(ns)](Options& o) { o.Namespace = ns; };
}
Option Separator(std::string sep) {
  return [sep = std::move(sep)](Options& o) { o.Separator = sep; };
}
Option Database(std::string db) {
  return [db = std::move(db)](Options& o) { o.Database = db; };
}
Option Table(std::string table) {
  return [table = std::move(table)](Options& o) { o.Table = table; };
}
Option Nodes(std::vector<std::string> nodes) {
  return [nodes = std::move(nodes)](Options& o) { o.Nodes = nodes; };
}
Option Addrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](Options& o) { o.Addrs = addrs; };
}
Option Timeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.Timeout = timeout; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Codec(std::shared_ptr<codec::Codec> c) {
  return [c = std::move(c)](Options& o) { o.Codec = c; };
}
Option TLSConfig(std::shared_ptr<const net::TLSConfig> cfg) {
  return [cfg = std::move(cfg)](Options& o) { o.TLSConfig = cfg; };
}
// Unlike the other setters, which overwrite, this one appends: two Hooks options in one list keep
// the entries of both, in list order.
Option Hooks(std::vector<options::HookFor<store::Options>> hooks) {
  return [hooks = std::move(hooks)](Options& o) {
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}

using options::Build;

// These evaluate the option list of a single operation. The base operations below take such lists
// without reading them, so a hook that needs a value such as the timeout has to call the matching
// builder itself.
ReadOptions NewReadOptions(const std::vector<ReadOption>& opts) { return Build<ReadOptions>(opts); }
WriteOptions NewWriteOptions(const std::vector<WriteOption>& opts) {
  return Build<WriteOptions>(opts);
}
ExistsOptions NewExistsOptions(const std::vector<ExistsOption>& opts) {
  return Build<ExistsOptions>(opts);
}
DeleteOptions NewDeleteOptions(const std::vector<DeleteOption>& opts) {
  return Build<DeleteOptions>(opts);
}
ListOptions NewListOptions(const std::vector<ListOption>& opts) { return Build<ListOptions>(opts); }

ReadOption ReadContext(const orvex::Context& ctx) {
  return [ctx](ReadOptions& o) { o.Context = ctx; };
}
ReadOption ReadNamespace(std::string ns) {
  return [ns = std::move(ns)](ReadOptions& o) { o.Namespace = ns; };
}
ReadOption ReadName(std::string name) {
  return [name = std::move(name)](ReadOptions& o) { o.Name = name; };
}
ReadOption ReadTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ReadOptions& o) { o.Timeout = timeout; };
}

WriteOption WriteContext(const orvex::Context& ctx) {
  return [ctx](WriteOptions& o) { o.Context = ctx; };
}
// Assigns the whole metadata value; a second WriteMetadata in the list replaces the first and does
// not merge with it.
WriteOption WriteMetadata(metadata::Metadata md) {
  return [md = std::move(md)](WriteOptions& o) { o.Metadata = md; };
}
WriteOption WriteNamespace(std::string ns) {
  return [ns = std::move(ns)](WriteOptions& o) { o.Namespace = ns; };
}
WriteOption WriteName(std::string name) {
  return [name = std::move(name)](WriteOptions& o) { o.Name = name; };
}
WriteOption WriteTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](WriteOptions& o) { o.Timeout = timeout; };
}
// A zero duration leaves the field as it starts, so the record cannot tell WriteTTL(0) from no TTL
// option at all.
WriteOption WriteTTL(std::chrono::nanoseconds ttl) {
  return [ttl](WriteOptions& o) { o.TTL = ttl; };
}

ExistsOption ExistsContext(const orvex::Context& ctx) {
  return [ctx](ExistsOptions& o) { o.Context = ctx; };
}
ExistsOption ExistsNamespace(std::string ns) {
  return [ns = std::move(ns)](ExistsOptions& o) { o.Namespace = ns; };
}
ExistsOption ExistsName(std::string name) {
  return [name = std::move(name)](ExistsOptions& o) { o.Name = name; };
}
ExistsOption ExistsTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ExistsOptions& o) { o.Timeout = timeout; };
}

DeleteOption DeleteContext(const orvex::Context& ctx) {
  return [ctx](DeleteOptions& o) { o.Context = ctx; };
}
DeleteOption DeleteNamespace(std::string ns) {
  return [ns = std::move(ns)](DeleteOptions& o) { o.Namespace = ns; };
}
DeleteOption DeleteName(std::string name) {
  return [name = std::move(name)](DeleteOptions& o) { o.Name = name; };
}
DeleteOption DeleteTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DeleteOptions& o) { o.Timeout = timeout; };
}

ListOption ListContext(const orvex::Context& ctx) {
  return [ctx](ListOptions& o) { o.Context = ctx; };
}
ListOption ListPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](ListOptions& o) { o.Prefix = prefix; };
}
ListOption ListSuffix(std::string suffix) {
  return [suffix = std::move(suffix)](ListOptions& o) { o.Suffix = suffix; };
}
ListOption ListNamespace(std::string ns) {
  return [ns = std::move(ns)](ListOptions& o) { o.Namespace = ns; };
}
ListOption ListName(std::string name) {
  return [name = std::move(name)](ListOptions& o) { o.Name = name; };
}
// As with the TTL, an explicit limit of 0 looks the same in the record as no limit option.
ListOption ListLimit(uint64_t limit) {
  return [limit](ListOptions& o) { o.Limit = limit; };
}
ListOption ListOffset(uint64_t offset) {
  return [offset](ListOptions& o) { o.Offset = offset; };
}
ListOption ListTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ListOptions& o) { o.Timeout = timeout; };
}

namespace {

// The do-nothing store: the base operations only look at the context.
class NoopStore : public Store {
 public:
  // The slots are filled here because calling an empty std::function throws; this makes the
  // operations usable before Init. Hooks among `opts` are stored but not yet applied. The type is
  // written store::Options since the member function Options hides the plain name.
  explicit NoopStore(store::Options opts) : opts_(std::move(opts)) { ResetSlots(); }

  // There is nothing to connect to, so an ended context is no failure: a service whose context
  // ended before Run still starts and then stops its servers, as with the other do-nothing
  // components. Disconnecting is what a service does once its context has ended, so there an
  // ended context is no failure either (else every graceful stop would report one).
  Error Connect(const orvex::Context&) override { return {}; }
  Error Disconnect(const orvex::Context&) override { return {}; }

  // The options go in first so that hooks passed to this very call are already in opts_ when the
  // slots are rebuilt. Each slot picks up the entries of its own hook type: with HookRead entries
  // h1 and h2, a Read runs h2, then h1, then FnRead, and the write slot is unaffected. No lock is
  // taken, so a concurrent operation could see a slot while it is being replaced.
  Error Init(const std::vector<Option>& opts) override {
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    // Every Init starts again from the base operations, so hooks never pile up.
    funcRead_ = options::ApplyHooks<HookRead>(opts_.Hooks, &FnRead);
    funcWrite_ = options::ApplyHooks<HookWrite>(opts_.Hooks, &FnWrite);
    funcExists_ = options::ApplyHooks<HookExists>(opts_.Hooks, &FnExists);
    funcList_ = options::ApplyHooks<HookList>(opts_.Hooks, &FnList);
    funcDelete_ = options::ApplyHooks<HookDelete>(opts_.Hooks, &FnDelete);
    return {};
  }

  // Forwards to whatever chain the slot holds; a hook may change the arguments or the result, or
  // answer without calling on.
  Error Read(const orvex::Context& ctx, const std::string& key, codec::AnyRef dst,
             const std::vector<ReadOption>& opts) override {
    return funcRead_(ctx, key, dst, opts);
  }
  Error Write(const orvex::Context& ctx, const std::string& key, codec::AnyConstRef val,
              const std::vector<WriteOption>& opts) override {
    return funcWrite_(ctx, key, val, opts);
  }
  Error Exists(const orvex::Context& ctx, const std::string& key,
               const std::vector<ExistsOption>& opts) override {
    return funcExists_(ctx, key, opts);
  }
  Result<std::vector<std::string>> List(const orvex::Context& ctx,
                                        const std::vector<ListOption>& opts) override {
    return funcList_(ctx, opts);
  }
  Error Delete(const orvex::Context& ctx, const std::string& key,
               const std::vector<DeleteOption>& opts) override {
    return funcDelete_(ctx, key, opts);
  }

  std::string Name() const override { return opts_.Name; }
  // Returned by value: changing the result does not reconfigure the store, which takes new options
  // through Init.
  store::Options Options() const override { return opts_; }
  std::string String() const override { return "noop"; }

 private:
  // The base operations: an ended context gives its error, anything else succeeds; the options
  // are not evaluated, the destination is left untouched and no key exists in a listing.
  static Error FnRead(const orvex::Context& ctx, const std::string&, codec::AnyRef,
                      const std::vector<ReadOption>&) {
    // A live context yields an empty Error, which means success, so no separate branch is needed.
    return ctx.Err();
  }
  static Error FnWrite(const orvex::Context& ctx, const std::string&, codec::AnyConstRef,
                       const std::vector<WriteOption>&) {
    return ctx.Err();
  }
  static Error FnExists(const orvex::Context& ctx, const std::string&,
                        const std::vector<ExistsOption>&) {
    // With a live context this succeeds for whatever key is asked, even though FnList returns
    // none.
    return ctx.Err();
  }
  static Result<std::vector<std::string>> FnList(const orvex::Context& ctx,
                                                 const std::vector<ListOption>&) {
    // List has to split the two cases: an Error that is set becomes a failed Result, while a live
    // context needs an actual empty vector as its value.
    if (Error err = ctx.Err()) return err;
    return std::vector<std::string>{};
  }
  static Error FnDelete(const orvex::Context& ctx, const std::string&,
                        const std::vector<DeleteOption>&) {
    return ctx.Err();
  }

  // The base operations are static, so the slots hold plain function pointers and no reference
  // back to this store.
  void ResetSlots() {
    funcRead_ = &FnRead;
    funcWrite_ = &FnWrite;
    funcExists_ = &FnExists;
    funcList_ = &FnList;
    funcDelete_ = &FnDelete;
  }

  // Set by the constructor and afterwards reassigned by Init alone. Each holds its base operation,
  // wrapped in the matching hooks once Init has run.
  FuncRead funcRead_;
  FuncWrite funcWrite_;
  FuncExists funcExists_;
  FuncList funcList_;
  FuncDelete funcDelete_;
  // Kept across Init calls, so an Init without options rebuilds the same hook chains from the
  // entries stored here.
  store::Options opts_;
};

// A function-local static is constructed on the first call, and the language makes that
// construction thread-safe. The factory calls NewStore, which reads the default meter, tracer and
// logger at that moment, so replacements for those should be set before the default store is first
// requested.
orvex::DefaultSlot<Store>& Slot() {
  static orvex::DefaultSlot<Store> slot([]() -> std::shared_ptr<Store> { return NewStore(); });
  return slot;
}

}  // namespace

// The result has its options but no active hooks; call Init to put them into effect.
std::shared_ptr<Store> NewStore(const std::vector<Option>& opts) {
  return std::make_shared<NoopStore>(NewOptions(opts));
}

// The caller shares ownership, so a store obtained here stays valid after SetDefaultStore installs
// another.
std::shared_ptr<Store> DefaultStore() {
  return Slot().Get();
}

void SetDefaultStore(std::shared_ptr<Store> s) {
  Slot().Set(std::move(s));
}

}  // namespace orvex::store
