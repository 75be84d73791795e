/*
 * Implements a configuration that fills a caller's record from the defaults in its field tags. The
 * option builders return closures that NewOptions and Init apply in order, and the steps, the
 * hooks and the filling all read the resulting options. Load and Save go through function slots
 * that start as FnLoad and FnSave; Init rebuilds them with the hooks around them, so hooks given
 * at construction take effect only after an Init. A load runs its before steps, resolves the
 * target, fills a fresh record, merges it into the target and runs its after steps.
 */
#include "framework/config/config.h"

#include "framework/base/default_slot.h"
#include "framework/config/fill.h"
#include "framework/options/options.h"

#include <mutex>
#include <utility>

namespace orvex::config {

// The function-local static is built once, on the first call and thread-safely, so callers share
// one error value to compare with through Error::Is.
const Error& ErrInvalidStruct() {
  static const Error e = Error::New("invalid struct specified");
  return e;
}

const Error& ErrWatcherNotImplemented() {
  static const Error e = Error::New("watcher not implemented");
  return e;
}

// The process-wide defaults go in before the options run, so an option can replace any of them,
// even with null. Empty functions are skipped, and for single-valued fields the later option wins.
Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  o.Tracer = tracer::DefaultTracer();
  o.Meter = meter::DefaultMeter();
  o.Logger = logger::DefaultLogger();
  o.Context = Background();
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

// The closure keeps a Target, which refers to the record without owning it, so the record must
// outlive the configurations that may load into it.
Option Struct(Target target) {
  return [target](Options& o) { o.Struct = target; };
}
Option Codec(std::shared_ptr<codec::Codec> c) {
  // Copies from the capture instead of moving out of it, so one Option value can be applied to
  // several configurations.
  return [c = std::move(c)](Options& o) { o.Codec = c; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}
Option Name(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option StructTag(std::string tag) {
  return [tag = std::move(tag)](Options& o) { o.StructTag = tag; };
}
Option AllowFail(bool allow) {
  return [allow](Options& o) { o.AllowFail = allow; };
}
Option SkipLoad(SkipFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.SkipLoad = fn; };
}
Option SkipSave(SkipFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.SkipSave = fn; };
}
// Appends instead of assigning, so steps from a later option, or from a later Init, run after
// those already listed.
Option BeforeSave(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.BeforeSave.push_back(fn); };
}
Option AfterSave(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.AfterSave.push_back(fn); };
}
Option BeforeLoad(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.BeforeLoad.push_back(fn); };
}
Option AfterLoad(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.AfterLoad.push_back(fn); };
}
Option BeforeInit(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.BeforeInit.push_back(fn); };
}
Option AfterInit(StepFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.AfterInit.push_back(fn); };
}
Option Hooks(std::vector<options::HookFor<config::Options>> hooks) {
  return [hooks = std::move(hooks)](Options& o) {
    for (const auto& h : hooks) o.Hooks.Append(h);
  };
}

using options::Build;

LoadOptions NewLoadOptions(const std::vector<LoadOption>& opts) { return Build<LoadOptions>(opts); }
SaveOptions NewSaveOptions(const std::vector<SaveOption>& opts) { return Build<SaveOptions>(opts); }
WatchOptions NewWatchOptions(const std::vector<WatchOption>& opts) {
  return Build<WatchOptions>(opts);
}

LoadOption LoadStruct(Target target) {
  return [target](LoadOptions& o) { o.Struct = target; };
}
LoadOption LoadContext(const orvex::Context& ctx) {
  return [ctx](LoadOptions& o) { o.Context = ctx; };
}
LoadOption LoadOverride(bool b) {
  return [b](LoadOptions& o) { o.Override = b; };
}
LoadOption LoadAppend(bool b) {
  return [b](LoadOptions& o) { o.Append = b; };
}
SaveOption SaveStruct(Target target) {
  return [target](SaveOptions& o) { o.Struct = target; };
}
SaveOption SaveContext(const orvex::Context& ctx) {
  return [ctx](SaveOptions& o) { o.Context = ctx; };
}
WatchOption WatchContext(const orvex::Context& ctx) {
  return [ctx](WatchOptions& o) { o.Context = ctx; };
}
WatchOption WatchStruct(Target target) {
  return [target](WatchOptions& o) { o.Struct = target; };
}
// Sets both bounds together. The default configuration does not read them, as its Watch fails at
// once.
WatchOption WatchInterval(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](WatchOptions& o) {
    o.MinInterval = min;
    o.MaxInterval = max;
  };
}
WatchOption WatchCoalesce(bool b) {
  return [b](WatchOptions& o) { o.Coalesce = b; };
}

// An absent target gives an invalid Value, which Prepare turns into ErrInvalidStruct; the null
// check also guards the call through type_.
reflect::Value Target::Value() const {
  if (ref_.IsAbsent() || type_ == nullptr) return {};
  (void)type_();  // makes the record's type known to reflect::FromAnyRef
  return reflect::FromAnyRef(ref_);
}

namespace {

// The common shape of the six runners; `list` picks one list of the options.
Error RunSteps(const orvex::Context& ctx, Config& c, std::vector<StepFunc> Options::*list,
               const char* what) {
  // Options() returns a copy, so a step that changes the configuration's options does not disturb
  // the list being walked.
  const config::Options opts = c.Options();
  for (const StepFunc& fn : opts.*list) {
    if (!fn) break;
    Error err = fn(ctx, c);
    if (!err) continue;
    // Logging comes before the AllowFail check, so a failure that is returned also leaves a log
    // line. The logger may be null, as the Logger option accepts a null pointer.
    if (opts.Logger && opts.Logger->V(logger::ErrorLevel)) {
      opts.Logger->Errorf(ctx, "{} {} err: {}", c.String(), what, err);
    }
    if (!opts.AllowFail) return err;
  }
  return {};
}

// Step one of a load: the target's record (through a pointer target) and a fresh zero record
// of its type. ErrInvalidStruct for no target, a nil pointer or a target that is no record.
struct Prepared {
  reflect::Value dst;
  // Kept apart from dst, so a fill that fails halfway is dropped without a trace in the caller's
  // record.
  reflect::Value fresh;
};
Result<Prepared> Prepare(const Target& target) {
  reflect::Value dst = target.Value();
  // Follows one pointer level: a shared_ptr to a record gives the record, while a nil one becomes
  // an invalid Value that the kind check below rejects.
  if (dst.Kind() == reflect::Kind::kPointer) dst = dst.IsNil() ? reflect::Value() : dst.Elem();
  if (dst.Kind() != reflect::Kind::kStruct || !dst.CanSet()) return ErrInvalidStruct();
  Result<reflect::Value> fresh = reflect::Zero(dst);
  if (!fresh.ok()) return ErrInvalidStruct();
  return Prepared{std::move(dst), std::move(*fresh)};
}

// Fills the fresh record from its tags under `tag`, then merges it into the target; the target
// is untouched when filling fails.
Error FillFromTags(const Prepared& p, const std::string& tag, bool override, bool append) {
  // Checked first, so a type without a field description gives an error that names the type.
  if (p.fresh.NumField() == 0) {
    return Errorf("config: {} describes no fields to fill (see reflect::Describe)",
                  p.fresh.Type()->String());
  }
  if (Error err = internal::FillValues(p.fresh, tag)) return err;
  return internal::Merge(p.dst, p.fresh, override, append);
}

// Holds the options and the two operation slots. The slots capture `this`, so an object must stay
// at its address; NewConfig creates it inside a shared_ptr.
class DefaultConfigImpl : public Config {
 public:
  explicit DefaultConfigImpl(config::Options opts) : opts_(std::move(opts)) {
    if (opts_.StructTag.empty()) opts_.StructTag = "default";
    // Makes Load and Save callable before any Init; calling an empty std::function would throw
    // std::bad_function_call.
    ResetSlots();
  }

  // The options are applied first, so steps and a context passed to this call already take part in
  // it, and they stay applied when a step fails. A failing BeforeInit leaves the slots as they
  // were, while a failing AfterInit returns with the new slots in place.
  Error Init(const std::vector<Option>& opts) override {
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    if (Error err = DefaultBeforeInit(opts_.Context, *this); err && !opts_.AllowFail) return err;
    // Every Init starts again from the base operations, so hooks never pile up.
    ResetSlots();
    // With load hooks h1 and h2 in the list, a Load enters h2, then h1, then FnLoad.
    funcLoad_ = options::ApplyHooks<HookLoad>(opts_.Hooks, funcLoad_);
    funcSave_ = options::ApplyHooks<HookSave>(opts_.Hooks, funcSave_);
    if (Error err = DefaultAfterInit(opts_.Context, *this); err && !opts_.AllowFail) return err;
    return {};
  }

  Error Load(const orvex::Context& ctx, const std::vector<LoadOption>& opts) override {
    return funcLoad_(ctx, opts);
  }
  Error Save(const orvex::Context& ctx, const std::vector<SaveOption>& opts) override {
    return funcSave_(ctx, opts);
  }

  std::string Name() const override { return opts_.Name; }
  config::Options Options() const override { return opts_; }
  std::string String() const override { return "default"; }

  Result<std::shared_ptr<Watcher>> Watch(const orvex::Context&,
                                         const std::vector<WatchOption>&) override {
    return ErrWatcherNotImplemented();
  }

 private:
  void ResetSlots() {
    funcLoad_ = [this](const orvex::Context& ctx, const std::vector<LoadOption>& opts) {
      return FnLoad(ctx, opts);
    };
    funcSave_ = [this](const orvex::Context& ctx, const std::vector<SaveOption>& opts) {
      return FnSave(ctx, opts);
    };
  }

  // The skip test comes before everything else, so a skipped load runs no step and needs no
  // target. Without AllowFail the first error ends the load and the after steps do not run.
  Error FnLoad(const orvex::Context& ctx, const std::vector<LoadOption>& opts) {
    if (opts_.SkipLoad && opts_.SkipLoad(ctx, *this)) return {};
    if (Error err = DefaultBeforeLoad(ctx, *this); err && !opts_.AllowFail) return err;
    const LoadOptions lopts = NewLoadOptions(opts);
    // A target given for this load wins over the configured one but does not replace it for later
    // loads.
    const Target& target = lopts.Struct ? lopts.Struct : opts_.Struct;
    Result<Prepared> prepared = Prepare(target);
    if (!prepared.ok()) {
      if (!opts_.AllowFail) return prepared.error();
      (void)DefaultAfterLoad(ctx, *this);  // with AllowFail the load succeeds, filling nothing
      return {};
    }
    Error err = FillFromTags(*prepared, opts_.StructTag, lopts.Override, lopts.Append);
    if (err && !opts_.AllowFail) return err;
    if (Error e = DefaultAfterLoad(ctx, *this); e && !opts_.AllowFail) return e;
    return {};
  }

  // AllowFail needs no check here, because RunSteps already turns step failures into success when
  // it is set. The save options are not read.
  Error FnSave(const orvex::Context& ctx, const std::vector<SaveOption>&) {
    if (opts_.SkipSave && opts_.SkipSave(ctx, *this)) return {};
    if (Error err = DefaultBeforeSave(ctx, *this)) return err;
    if (Error err = DefaultAfterSave(ctx, *this)) return err;
    return {};
  }

  FuncLoad funcLoad_;
  FuncSave funcSave_;
  config::Options opts_;
};

// The factory passes no options, so the configuration it makes has no target.
orvex::DefaultSlot<Config>& Slot() {
  static orvex::DefaultSlot<Config> slot([]() -> std::shared_ptr<Config> { return NewConfig(); });
  return slot;
}

}  // namespace

// The pointer to member selects the list, and the text goes into the log line, as in "default
// BeforeInit err: boom".
Error DefaultBeforeInit(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::BeforeInit, "BeforeInit");
}
Error DefaultAfterInit(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::AfterInit, "AfterInit");
}
Error DefaultBeforeLoad(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::BeforeLoad, "BeforeLoad");
}
Error DefaultAfterLoad(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::AfterLoad, "AfterLoad");
}
Error DefaultBeforeSave(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::BeforeSave, "BeforeSave");
}
Error DefaultAfterSave(const orvex::Context& ctx, Config& c) {
  return RunSteps(ctx, c, &Options::AfterSave, "AfterSave");
}

std::shared_ptr<Config> NewConfig(const std::vector<Option>& opts) {
  return std::make_shared<DefaultConfigImpl>(NewOptions(opts));
}

std::shared_ptr<Config> DefaultConfig() {
  return Slot().Get();
}

void SetDefaultConfig(std::shared_ptr<Config> c) {
  Slot().Set(std::move(c));
}

}  // namespace orvex::config
