/*
 * Builds a configuration record from the environment, a YAML or JSON file and tag defaults by
 * filling a separate record per source and merging them in order of priority. A load runs from
 * Load through LoadInto and Layers to FillFromSources, and the target is written only as the last
 * step. The first load also takes a snapshot of the target, which every later load uses as its top
 * layer. A watcher polls the file's stamp and runs the same layers again when it changes. The
 * mutex of the configuration guards the snapshot alone, while each watcher has its own for its
 * stamp and stop flag.
 */
#include "modules/configfile/configfile.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <any>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "framework/base/context.h"
#include "framework/config/fill.h"

namespace orvex::configfile {
namespace {

using reflect::Kind;
using reflect::Value;

std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// ---- the environment ----

Error FillEnv(const Value& rec, const std::string& prefix, const std::string& path) {
  const reflect::Type* t = rec.Type();
  for (const reflect::StructField& f : t->Fields()) {
    if (!f.IsExported() || f.IsConst()) continue;
    const Value field = rec.Field(f.Index());
    // For a nested record this becomes part of the prefix, so an `env` tag there renames the
    // variables of all fields below it: with prefix "ORDERS_" and tag "DB", field Limit is read
    // from ORDERS_DB_LIMIT.
    const std::string own = f.Tag().Lookup("env").value_or(UpperSnake(f.Name()));
    if (field.Kind() == Kind::kStruct) {
      if (Error e = FillEnv(field, prefix + own + "_", Join(path, f.Name()))) return e;
      continue;
    }
    const std::string name = prefix + own;
    const char* text = std::getenv(name.c_str());
    // A variable that is set but empty counts as not set, so lower layers can still fill the
    // field.
    if (text == nullptr || *text == '\0') continue;
    if (Error e = config::internal::FillValue(field, text)) {
      return Error::Wrap(fmt::format("environment {}: field {}: {}", name, Join(path, f.Name()), e), e);
    }
  }
  return {};
}

// ---- the file ----

class FileReader {
 public:
  explicit FileReader(std::string file) : file_(std::move(file)) {}

  Error Record(const Value& rec, const YAML::Node& node, const std::string& path) {
    // An empty file or an empty nested section parses as null and leaves the record as it is.
    if (node.IsNull()) return {};
    if (!node.IsMap()) return At(node, path, "a map of fields is expected");
    const reflect::Type* t = rec.Type();
    for (const auto& kv : node) {
      const std::string key = kv.first.Scalar();
      const reflect::StructField* f = Find(t, key);
      if (f == nullptr) {
        return At(kv.first, Join(path, key), fmt::format("{} has no such field", t->String()));
      }
      // Errors carry the field's own name in the path, even when the file used a tag or the
      // snake-case form.
      if (Error e = Field(rec.Field(f->Index()), kv.second, Join(path, f->Name()))) return e;
    }
    return {};
  }

 private:
  // Looks for a match in passes over all fields, so a `yaml` tag on a late field beats a `json`
  // tag on an early one, and both beat a plain name.
  static const reflect::StructField* Find(const reflect::Type* t, const std::string& key) {
    for (const auto* tag : {"yaml", "json"}) {
      for (const reflect::StructField& f : t->Fields()) {
        if (!f.IsExported() || f.IsConst()) continue;
        auto v = f.Tag().Lookup(tag);
        // Drops tag options after the comma: "limit,omitempty" matches the key "limit". Without a
        // comma, find gives npos and the whole tag is compared.
        if (v && v->substr(0, v->find(',')) == key) return &f;
      }
    }
    for (const reflect::StructField& f : t->Fields()) {
      if (f.IsExported() && !f.IsConst() && (f.Name() == key || LowerSnake(f.Name()) == key)) return &f;
    }
    return nullptr;
  }

  Error At(const YAML::Node& node, const std::string& path, const std::string& cause) const {
    return Errorf("{}:{}: field {}: {}", file_, node.Mark().line + 1, path, cause);
  }
  Error At(const YAML::Node& node, const std::string& path, const Error& cause) const {
    return Error::Wrap(fmt::format("{}:{}: field {}: {}", file_, node.Mark().line + 1, path, cause), cause);
  }

  // Sets one value from its node, calling itself for pointers, list items and map values, and
  // Record for nested records. Whatever is not handled by its kind falls through to the scalar
  // case at the end.
  Error Field(const Value& v, const YAML::Node& node, const std::string& path) {
    if (node.IsNull()) return {};
    switch (v.Kind()) {
      case Kind::kStruct:
        return Record(v, node, path);
      case Kind::kPointer: {
        // Allocates only for a node that is not null, so a key without a value leaves the pointer
        // nil.
        if (v.IsNil()) {
          if (Error e = Value(v).SetNew()) return At(node, path, e);
        }
        return Field(v.Elem(), node, path);
      }
      case Kind::kSlice:
        if (node.IsSequence()) {
          if (Error e = Value(v).SetLen(node.size())) return At(node, path, e);
          for (size_t i = 0; i < node.size(); ++i) {
            if (Error e = Field(v.Index(i), node[i], fmt::format("{}[{}]", path, i))) return e;
          }
          return {};
        }
        // A list given as a single text goes on to FillValue below, which splits it; a map node
        // ends in the "single value" error.
        break;
      case Kind::kMap:
        if (node.IsMap()) {
          for (const auto& kv : node) {
            // The key and value are built on their own and stored only when both are complete. A
            // null value still adds its key, with a zero value.
            Value key = reflect::New(v.Type()->Key());
            Value elem = reflect::New(v.Type()->Elem());
            const std::string at = fmt::format("{}[{}]", path, kv.first.Scalar());
            if (Error e = config::internal::FillValue(key, kv.first.Scalar())) return At(kv.first, at, e);
            if (Error e = Field(elem, kv.second, at)) return e;
            if (Error e = Value(v).SetMapIndex(key, elem)) return At(kv.first, at, e);
          }
          return {};
        }
        break;
      default:
        break;
    }
    if (!node.IsScalar()) return At(node, path, fmt::format("a single value is expected for {}", v.Type()->String()));
    if (Error e = config::internal::FillValue(v, node.Scalar())) return At(node, path, e);
    return {};
  }

  std::string file_;
};

Error FillFile(const Value& rec, const std::string& file) {
  std::ifstream in(file);
  if (!in) return Errorf("open {}: {}", file, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    // Parsing has its own try block because a parser error knows its line and column.
    root = YAML::Load(text.str());
  } catch (const YAML::ParserException& e) {
    return Errorf("{}:{}:{}: {}", file, e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("{}: {}", file, e.what());
  }
  try {
    FileReader reader(file);
    return reader.Record(rec, root, "");
  } catch (const std::exception& e) {  // yaml-cpp throws on conversions it cannot make
    return Errorf("{}: {}", file, e.what());
  }
}

// A fresh zero record of the type `rec` has (or points at).
Result<Value> Fresh(const Value& rec) { return reflect::Zero(rec); }

// The file's identity and content stamp, to see that it changed.
struct Stamp {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined in one number: 5 s and 7 ns give 5000000007.
  return {true, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class FileConfig;

class FileWatcher final : public config::Watcher {
 public:
  // The first stamp is taken here, so only changes made after the watcher was created are
  // reported.
  FileWatcher(std::function<Result<Value>()> load, std::string file, orvex::Context ctx)
      : load_(std::move(load)), file_(std::move(file)), ctx_(std::move(ctx)), last_(StampOf(file_)) {
    done_reg_ = ctx_.OnDone([this] {
      // Taking the mutex keeps the wake-up from falling between Next's check of the context and
      // its wait.
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  Result<std::map<std::string, std::any>> Next() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stopped_) return Error::New("watcher stopped");
      if (ctx_.Err()) return ctx_.Err();
      const Stamp now = StampOf(file_);
      // A missing file is not a change: Next keeps waiting until it exists again, which covers
      // editors that delete and recreate it.
      if (now.exists && !(now == last_)) {
        // Stored before the load, so a write during the load is noticed by the next call. A load
        // that fails is therefore not repeated until the file changes again.
        last_ = now;
        // The load runs without the lock, so Stop and the context's callback need not wait for it.
        lk.unlock();
        auto v = load_();
        if (!v.ok()) return v.error();
        std::map<std::string, std::any> out;
        const reflect::Type* t = v->Type();
        for (const reflect::StructField& f : t->Fields()) {
          if (!f.IsExported()) continue;
          Value copy = reflect::New(f.Type());
          if (Error e = copy.Set(v->Field(f.Index()))) return e;
          out.emplace(std::string(f.Name()), std::any(std::move(copy)));
        }
        return out;
      }
      // Releases the lock while waiting; Stop or the end of the context cuts the wait short.
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
  }

  Error Stop() override {
    std::lock_guard lk(mu_);
    // The flag is never cleared, so later calls to Next fail as well.
    stopped_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::function<Result<Value>()> load_;
  std::string file_;
  orvex::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Declared after file_, which must be initialized first because the constructor computes this
  // stamp from it.
  Stamp last_;
  bool stopped_ = false;
  orvex::DoneRegistration done_reg_;  // last: unregisters before the members it uses go
};

// Must be owned by a shared_ptr, as NewConfig arranges, since Watch calls shared_from_this.
class FileConfig final : public config::Config, public std::enable_shared_from_this<FileConfig> {
 public:
  FileConfig(Sources s, config::Options o) : sources_(std::move(s)), opts_(std::move(o)) {}

  Error Init(const std::vector<config::Option>& opts) override {
    for (const auto& o : opts) o(opts_);
    if (opts_.StructTag.empty()) opts_.StructTag = "default";
    if (Error e = config::DefaultBeforeInit(opts_.Context, *this); e && !opts_.AllowFail) return e;
    if (Error e = config::DefaultAfterInit(opts_.Context, *this); e && !opts_.AllowFail) return e;
    return {};
  }

  Error Load(const orvex::Context& ctx, const std::vector<config::LoadOption>& lopts) override {
    // Skipping also leaves out the before and after hooks.
    if (opts_.SkipLoad && opts_.SkipLoad(ctx, *this)) return {};
    if (Error e = config::DefaultBeforeLoad(ctx, *this); e && !opts_.AllowFail) return e;
    const config::LoadOptions lo = config::NewLoadOptions(lopts);
    // A target given for this call takes precedence over the configured one.
    const config::Target target = lo.Struct ? lo.Struct : opts_.Struct;
    Error err = LoadInto(target);
    if (err && !opts_.AllowFail) return err;
    // Reached only with AllowFail: the error is logged, the after hook still runs and Load reports
    // success. The target keeps its old contents.
    if (err && opts_.Logger) opts_.Logger->Errorf(ctx, "{} Load err: {}", String(), err);
    if (Error e = config::DefaultAfterLoad(ctx, *this); e && !opts_.AllowFail) return e;
    return {};
  }

  std::string Name() const override { return opts_.Name; }
  config::Options Options() const override { return opts_; }
  // Runs only the hooks and writes no file; unlike in Load, AllowFail does not suppress their
  // errors.
  Error Save(const orvex::Context& ctx, const std::vector<config::SaveOption>&) override {
    if (opts_.SkipSave && opts_.SkipSave(ctx, *this)) return {};
    if (Error e = config::DefaultBeforeSave(ctx, *this)) return e;
    return config::DefaultAfterSave(ctx, *this);
  }
  std::string String() const override { return "file"; }

  Result<std::shared_ptr<config::Watcher>> Watch(const orvex::Context& ctx,
                                                 const std::vector<config::WatchOption>& wopts) override {
    if (sources_.File.empty()) return config::ErrWatcherNotImplemented();
    const config::WatchOptions wo = config::NewWatchOptions(wopts);
    const config::Target into = wo.Struct;
    if (!into && !opts_.Struct) return config::ErrInvalidStruct();
    // The watcher's load function holds this reference, so the configuration lives at least as
    // long as the watcher.
    auto self = shared_from_this();
    // Gives only the record type for the fresh record; its contents are not used.
    const config::Target shape = opts_.Struct ? opts_.Struct : into;
    auto load = [self, into, shape]() -> Result<Value> {
      if (into) {
        if (Error e = self->LoadInto(into)) return e;
        return into.Value();
      }
      auto fresh = Fresh(shape.Value());
      if (!fresh.ok()) return fresh.error();
      if (Error e = self->Layers(*fresh)) return e;
      return fresh;
    };
    // The context in the options comes first, then the argument, then Background.
    orvex::Context wctx = wo.Context.IsAbsent() ? (ctx.IsAbsent() ? Background() : ctx) : wo.Context;
    return std::shared_ptr<config::Watcher>(std::make_shared<FileWatcher>(std::move(load), sources_.File, wctx));
  }

 private:
  // The layers into `fresh`, a zero record: the first Load's snapshot, then the rest.
  Error Layers(const Value& fresh) {
    {
      // Held only for the copy, so reading the file does not block others. Before any load there
      // is no snapshot, and the record starts empty.
      std::lock_guard lk(mu_);
      if (snapshot_) {
        if (Error e = Value(fresh).Set(*snapshot_)) return e;
      }
    }
    return FillFromSources(fresh, sources_, opts_.StructTag);
  }

  Error LoadInto(const config::Target& target) {
    const Value rec = target.Value();
    if (!rec.IsValid()) return config::ErrInvalidStruct();
    auto fresh = Fresh(rec);
    if (!fresh.ok()) return fresh.error();
    {
      std::lock_guard lk(mu_);
      // Taken once, before the target is first written. Were it taken on each load, a Limit of 20
      // read from the file the first time would look like a preset value, and a later 30 in the
      // file would be ignored.
      if (!snapshot_) {
        auto snap = Fresh(rec);
        if (!snap.ok()) return snap.error();
        const Value src = rec.Kind() == Kind::kPointer ? rec.Elem() : rec;
        if (Error e = snap->Set(src)) return e;
        // Stored only after the copy succeeded, so a failed attempt leaves the next load free to
        // try again.
        snapshot_ = std::move(snap).value();
      }
    }
    if (Error e = Layers(*fresh)) return e;
    Value dst = rec.Kind() == Kind::kPointer ? rec.Elem() : rec;
    // Comes after every step that can fail on a source, so a bad file or variable leaves the
    // target untouched.
    return dst.Set(*fresh);
  }

  Sources sources_;
  config::Options opts_;
  std::mutex mu_;
  std::optional<Value> snapshot_;  // the target as the first Load found it
};

}  // namespace

// Puts an underscore before a capital that follows a lower-case letter or digit, or that ends a
// run of capitals and starts a word. "HTTPServer" gives HTTP_SERVER and "userID" gives USER_ID,
// but "IPv4" gives I_PV4, because its P is followed by a lower-case letter.
std::string UpperSnake(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // The cast matters: a negative char passed to the character functions is undefined behaviour.
    const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1])) != 0;
      if (std::islower(static_cast<unsigned char>(prev)) || std::isdigit(static_cast<unsigned char>(prev)) ||
          (std::isupper(static_cast<unsigned char>(prev)) && next_lower)) {
        out += '_';
      }
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string LowerSnake(std::string_view name) {
  std::string out = UpperSnake(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Merges from the highest layer down, as a merge fills only empty fields. With Limit 0 in the
// record, 7 in the environment, 20 in the file and 10 as default, the first merge sets 7 and the
// others leave it. If a later layer fails, the values merged before it stay in `record`.
Error FillFromSources(const Value& record, const Sources& sources, const std::string& default_tag) {
  const Value rec = record.Kind() == Kind::kPointer ? record.Elem() : record;
  if (rec.Kind() != Kind::kStruct || !rec.CanSet()) return config::ErrInvalidStruct();
  // Each layer is a record of its own, merged into `rec` where `rec` is still empty.
  if (!sources.EnvPrefix.empty()) {
    auto env = Fresh(rec);
    if (!env.ok()) return env.error();
    if (Error e = FillEnv(*env, sources.EnvPrefix, "")) return e;
    if (Error e = config::internal::Merge(rec, *env, false, false)) return e;
  }
  if (!sources.File.empty()) {
    auto file = Fresh(rec);
    if (!file.ok()) return file.error();
    // A configured file that cannot be opened is an error, not an empty layer.
    if (Error e = FillFile(*file, sources.File)) return e;
    if (Error e = config::internal::Merge(rec, *file, false, false)) return e;
  }
  // Defaults come last: merged earlier, they would occupy fields that the file is meant to set.
  auto defaults = Fresh(rec);
  if (!defaults.ok()) return defaults.error();
  if (Error e = config::internal::FillValues(*defaults, default_tag)) return e;
  return config::internal::Merge(rec, *defaults, false, false);
}

std::shared_ptr<config::Config> NewConfig(Sources sources, const std::vector<config::Option>& opts) {
  config::Options o = config::NewOptions(opts);
  if (o.StructTag.empty()) o.StructTag = "default";
  return std::make_shared<FileConfig>(std::move(sources), std::move(o));
}

}  // namespace orvex::configfile
