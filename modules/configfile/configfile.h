// Configuration from a file (YAML or JSON) and the environment, layered over the defaults in
// the record's field tags:
//
//   struct Settings { std::string Inventory; int64_t Limit = 0; struct Reflection; };
//   struct Settings::Reflection {
//     static constexpr auto kFields = orvex::reflect::Fields(
//         orvex::reflect::Entry("Inventory", &Settings::Inventory, R"(default:"127.0.0.1:50051")"),
//         orvex::reflect::Entry("Limit", &Settings::Limit, R"(default:"10" yaml:"limit")"));
//   };
//   Settings s;
//   auto cfg = orvex::configfile::NewConfig({.File = "orders.yaml", .EnvPrefix = "ORDERS_"},
//                                           {orvex::config::Struct(s)});
//   if (orvex::Error err = cfg->Load(ctx)) ...   // "orders.yaml:3: field Limit: parsing ..."
//
// Layers, highest first; a layer fills only the fields that the layers above it left empty
// (reflect::IsEmpty: zero, false, empty text or list):
//   1. what the record held at its first Load (values set from the command line, say);
//   2. the environment: PREFIX + the field's `env` tag, else PREFIX + its name in upper snake
//      case (Limit -> ORDERS_LIMIT, MaxConns -> ORDERS_MAX_CONNS; a nested record's fields
//      are PREFIX + RECORD_ + FIELD); the text is read as a tag default is (lists "a,b;c",
//      maps "k=v,k2=v2", durations "1.5s"); no prefix, no environment;
//   3. the file: a map at the top; a field's key is its `yaml` tag, else its `json` tag, else
//      its name, else its name in lower snake case (max_conns); nested maps fill nested
//      records, sequences lists and maps maps. A key that names no field is an error (a typo
//      would otherwise be silent); no file, no layer;
//   4. the tag defaults (tag key Options::StructTag, "default").
// So a value written as zero or empty in a layer counts as not written there.
//
// Each Load fills a fresh record from the layers and then replaces the whole target with it: a
// reload after the file changed takes the file's new values, while layer 1 stays what it was.
// Errors name where the value came from: "FILE:LINE: field PATH: CAUSE",
// "FILE:LINE:COLUMN: CAUSE" for a file that does not parse, "environment NAME: field PATH:
// CAUSE", and "open FILE: ..." for a file that cannot be read.
//
// Watch: the watcher's Next blocks until the file's content changes (checked every 100 ms, so a
// change is seen within a fraction of a second), then loads the layers into WatchOptions'
// Struct when one is given, else into a fresh record of the target's type, and returns the
// loaded top-level fields by name as std::any holding an owned reflect::Value. It never writes
// the configured target, so readers of that record need no lock; the caller swaps in the new
// values where it can. Next returns Canceled once the watch's context ends, and "watcher
// stopped" after Stop. Without a file, Watch fails with ErrWatcherNotImplemented.
//
// Concurrency: Load must not run concurrently with another Load of the same configuration or
// with readers of the target; a watcher's Next runs on one thread at a time, Stop on any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/config/config.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::configfile {

struct Sources {
  // A YAML or JSON file (JSON is read as YAML's flow form); empty: none.
  std::string File{};
  // The environment variables' prefix, "ORDERS_"; empty: the environment is not read.
  std::string EnvPrefix{};
};

// A configuration (String "file") that loads Options::Struct from the layers above.
std::shared_ptr<config::Config> NewConfig(Sources sources, const std::vector<config::Option>& opts = {});

// The layers 2 to 4 into `record` (a settable record Value): for callers that keep the record's
// command-line values in it already. Errors as above.
Error FillFromSources(const reflect::Value& record, const Sources& sources,
                      const std::string& default_tag = "default");

// "MaxConns" -> "MAX_CONNS" and "max_conns": the environment's and the file's forms of a name.
std::string UpperSnake(std::string_view name);
std::string LowerSnake(std::string_view name);

}  // namespace orvex::configfile
