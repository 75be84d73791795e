// The configuration contract: a Config fills an application's settings record. Offers the
// options with their before/after lists and the Load/Save hook types, the default
// configuration ("default") and the process-wide default.
//
// The default configuration reads no file or server: its Load fills the target record from the
// defaults written in the record type's field tags (tag key Options::StructTag, "default"),
// without overwriting values already set. Before/after lists run in list order and stop at the
// first error unless AllowFail turns errors into log lines. Load and Save go through function
// slots that HookLoad and HookSave entries of Options::Hooks wrap when Init runs; the hook
// listed last runs outermost.
//
// Concurrency: a configuration takes no lock. Load and Save may run concurrently with each other
// when the hooks and the target allow it; Init must not run concurrently with any other call on
// the same configuration.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/codec/any_ref.h"
#include "framework/codec/codec.h"
#include "framework/logger/logger.h"
#include "framework/meter/meter.h"
#include "framework/options/hooks.h"
#include "framework/tracer/tracer.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::config {

// "invalid struct specified": Load without a target record.
const Error& ErrInvalidStruct();
// "watcher not implemented": the default configuration's answer to Watch.
const Error& ErrWatcherNotImplemented();
// "value out of range" and "invalid syntax": the causes (Error::Is) of a tag default that does
// not fit its field's width or does not parse as the field's kind.
const Error& ErrRange();
const Error& ErrSyntax();

// A non-owning reference to the caller's record that a configuration fills; absent by default.
// The caller keeps the record alive while configurations may load into it.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}  // NOLINT: implicit by design
  // The record's type description is captured here, so the default configuration can fill it
  // from the tags of its described fields (reflect::Describe).
  template <typename T>
  requires(!std::is_const_v<T> && !std::is_pointer_v<T> && !std::is_same_v<T, Target>)
      Target(T& record)
      : ref_(record), type_(&reflect::TypeOf<T>) {}  // NOLINT
  // A null pointer gives an absent target.
  template <typename T>
  requires(!std::is_const_v<T>) Target(T* record)  // NOLINT
      : ref_(record), type_(record ? &reflect::TypeOf<T> : nullptr) {}

  bool IsAbsent() const { return ref_.IsAbsent(); }
  explicit operator bool() const { return !ref_.IsAbsent(); }
  // The record as a codec reference, for configurations that decode into it.
  const codec::AnyRef& Ref() const { return ref_; }
  // The record's type name, for error texts; "nil" when absent.
  std::string TypeName() const { return ref_.TypeName(); }
  // A settable reflection Value referring to the record; invalid when absent.
  reflect::Value Value() const;

 private:
  codec::AnyRef ref_;
  const reflect::Type* (*type_)() = nullptr;
};

class Config;

// A before/after function: runs with the context of the step and the configuration.
using StepFunc = std::function<Error(const orvex::Context& ctx, Config& c)>;
// A predicate that skips a Load or Save when it returns true.
using SkipFunc = std::function<bool(const orvex::Context& ctx, Config& c)>;

struct Options {
  Target Struct;
  std::shared_ptr<codec::Codec> Codec;
  std::shared_ptr<tracer::Tracer> Tracer;
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<logger::Logger> Logger;
  orvex::Context Context = orvex::Background();
  std::string Name;
  // The field-tag key that holds defaults; NewConfig makes an empty one "default".
  std::string StructTag;
  std::vector<StepFunc> BeforeSave;
  std::vector<StepFunc> AfterSave;
  std::vector<StepFunc> BeforeLoad;
  std::vector<StepFunc> AfterLoad;
  std::vector<StepFunc> BeforeInit;
  std::vector<StepFunc> AfterInit;
  // Turns failures of the before/after functions into log lines and failures of loading into
  // success.
  bool AllowFail = false;
  SkipFunc SkipLoad;
  SkipFunc SkipSave;
  options::Hooks Hooks;
};

using Option = std::function<void(Options&)>;

// No target and no codec, Tracer, Meter and Logger from the process-wide defaults at the time of
// the call, a background context, everything else empty; then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

Option Struct(Target target);
Option Codec(std::shared_ptr<codec::Codec> c);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Logger(std::shared_ptr<logger::Logger> l);
// Sets Options::Context (the service passes its context through Init with this).
Option Context(const orvex::Context& ctx);
Option Name(std::string name);
Option StructTag(std::string tag);
Option AllowFail(bool allow);
Option SkipLoad(SkipFunc fn);
Option SkipSave(SkipFunc fn);
// Each appends to its list.
Option BeforeSave(StepFunc fn);
Option AfterSave(StepFunc fn);
Option BeforeLoad(StepFunc fn);
Option AfterLoad(StepFunc fn);
Option BeforeInit(StepFunc fn);
Option AfterInit(StepFunc fn);
// Appends configuration hooks (HookLoad, HookSave values) to Options::Hooks, in order; any other
// entry does not compile.
Option Hooks(std::vector<options::HookFor<Options>> hooks);

struct LoadOptions {
  // A target for this one load, replacing the configured one.
  Target Struct;
  orvex::Context Context;
  // Every non-empty default replaces the target's value, not only empty ones.
  bool Override = false;
  // List fields get the defaults' elements appended instead of being replaced.
  bool Append = false;
};
struct SaveOptions {
  Target Struct;
  orvex::Context Context;
};
struct WatchOptions {
  orvex::Context Context;
  Target Struct;
  std::chrono::nanoseconds MinInterval{0};
  std::chrono::nanoseconds MaxInterval{0};
  bool Coalesce = false;
};

using LoadOption = std::function<void(LoadOptions&)>;
using SaveOption = std::function<void(SaveOptions&)>;
using WatchOption = std::function<void(WatchOptions&)>;

// All fields empty or false (no context); then `opts` in order.
LoadOptions NewLoadOptions(const std::vector<LoadOption>& opts = {});
SaveOptions NewSaveOptions(const std::vector<SaveOption>& opts = {});
WatchOptions NewWatchOptions(const std::vector<WatchOption>& opts = {});

LoadOption LoadStruct(Target target);
LoadOption LoadContext(const orvex::Context& ctx);
LoadOption LoadOverride(bool b);
LoadOption LoadAppend(bool b);
SaveOption SaveStruct(Target target);
SaveOption SaveContext(const orvex::Context& ctx);
WatchOption WatchContext(const orvex::Context& ctx);
WatchOption WatchStruct(Target target);
WatchOption WatchInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
WatchOption WatchCoalesce(bool b);

// The hookable operations, with exactly the signatures of Load and Save, and their hooks.
using FuncLoad =
    std::function<Error(const orvex::Context& ctx, const std::vector<LoadOption>& opts)>;
using HookLoad = std::function<FuncLoad(FuncLoad next)>;
using FuncSave =
    std::function<Error(const orvex::Context& ctx, const std::vector<SaveOption>& opts)>;
using HookSave = std::function<FuncSave(FuncSave next)>;

}  // namespace orvex::config

// The configuration's hook types: the only entries its Hooks option takes.
template <>
struct orvex::options::HookTraits<orvex::config::HookLoad>
    : orvex::options::HookOfComponent<orvex::config::Options> {};
template <>
struct orvex::options::HookTraits<orvex::config::HookSave>
    : orvex::options::HookOfComponent<orvex::config::Options> {};

namespace orvex::config {

// Changes of a watched configuration.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Blocks for the next change: the changed values by key.
  virtual Result<std::map<std::string, std::any>> Next() = 0;
  virtual Error Stop() = 0;
};

class Config {
 public:
  virtual ~Config() = default;

  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  virtual Error Load(const orvex::Context& ctx, const std::vector<LoadOption>& opts = {}) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual config::Options Options() const = 0;
  virtual Error Save(const orvex::Context& ctx, const std::vector<SaveOption>& opts = {}) = 0;
  virtual std::string String() const = 0;
  virtual Result<std::shared_ptr<Watcher>> Watch(const orvex::Context& ctx,
                                                 const std::vector<WatchOption>& opts = {}) = 0;
};

// The hook runners: each runs one list of c.Options() (BeforeInit, AfterInit, ...) in order
// with `ctx` and `c`, stopping at an empty function. A failure is logged through the options'
// Logger at error level as "<c.String()> BeforeInit err: <error>" (AfterInit, BeforeLoad...)
// and returned, or, with AllowFail, the walk goes on and the runner succeeds.
Error DefaultBeforeInit(const orvex::Context& ctx, Config& c);
Error DefaultAfterInit(const orvex::Context& ctx, Config& c);
Error DefaultBeforeLoad(const orvex::Context& ctx, Config& c);
Error DefaultAfterLoad(const orvex::Context& ctx, Config& c);
Error DefaultBeforeSave(const orvex::Context& ctx, Config& c);
Error DefaultAfterSave(const orvex::Context& ctx, Config& c);

// A default configuration ("default") with NewOptions(opts) and an empty StructTag made
// "default". Its Load and Save slots start as the base operations, without hooks; Init applies
// the hooks.
//
// Init: applies `opts`, runs BeforeInit, rebuilds the slots from the base operations and the
// hooks, runs AfterInit. Base Load: SkipLoad, BeforeLoad, then fills the target (the load
// options' Struct, else Options::Struct; none fails with ErrInvalidStruct), then AfterLoad.
//
// Filling: a fresh value-initialised record of the target's type (a target that is a pointer:
// of the type it points at; a nil one is ErrInvalidStruct) gets, in every empty exported field
// whose tag has the StructTag key, the tag's text converted to the field's kind: bool
// (1 t T TRUE true True / 0 f F FALSE false False), integers in decimal checked against the
// field's width (ErrRange), floats, std::chrono durations in the common duration syntax (a
// value that is not a whole number of the field's unit is ErrRange), timeutil::Duration with
// timeutil::ParseDuration, strings ("voduz:generate id" becomes a fresh id::New id and
// "voduz:generate uuid" a fresh UUID), lists split at "," and ";" (empty pieces dropped; each
// element converted), maps of key=value pairs split the same way (a pair without both a key
// and a value is an error; pieces after the second "=" are ignored). Record fields and
// std::shared_ptr/std::unique_ptr fields to records are filled recursively (a pointer back to
// a record type already being filled stays nil); raw pointers stay nil; other kinds are left
// alone. A fixed-length array field with a default, a malformed tag that hides the key, and a
// target record that describes no fields are errors. Errors name the field path and wrap the
// cause (ErrRange, ErrSyntax). Then the fresh record is merged into the target: an empty field
// of the target takes a non-empty default; with Override every non-empty default replaces the
// target's value; with Append list fields get the defaults appended; records and pointers to
// records merge field by field. Nothing is written to the target when filling fails.
// Base Save: SkipSave, BeforeSave, AfterSave; nothing is written. Watch fails with
// ErrWatcherNotImplemented.
std::shared_ptr<Config> NewConfig(const std::vector<Option>& opts = {});

// The process-wide configuration: a default configuration without target, built on first use.
// Thread-safe. The service neither initialises nor loads it, as it has no target.
std::shared_ptr<Config> DefaultConfig();
// Replaces the process-wide configuration (start-up only; safe against concurrent DefaultConfig
// calls). A null configuration restores a fresh default one. Components built earlier keep
// theirs.
void SetDefaultConfig(std::shared_ptr<Config> c);

}  // namespace orvex::config
