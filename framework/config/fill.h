// Internal to the configuration package (not installed): filling records from the defaults in
// their field tags and merging a filled record into a caller's. The rules are those of the
// default configuration's Load (config.h). Every function works on the Values it is given and
// takes no lock; callers keep the objects alive and unshared while they run.
#pragma once

#include <string_view>

#include "framework/base/error.h"
#include "framework/util/reflect/reflect.h"

namespace orvex::config::internal {

// Fills the empty exported fields of `record` (a settable record Value, or a pointer to one)
// from the tag texts under `key`, recursing into record fields and owning pointers to records.
// ErrInvalidStruct when `record` is not a record or is a nil pointer. Errors read
// "config: field PATH: CAUSE" and wrap the cause.
Error FillValues(const reflect::Value& record, std::string_view key);

// Converts `text` into the settable value `v` when v is empty (reflect::IsEmpty); a non-empty
// value is left as it is. Errors wrap ErrRange or ErrSyntax where the text does not fit.
Error FillValue(const reflect::Value& v, std::string_view text);

// Merges `src` into `dst` (same type, dst settable): an empty field of dst takes src's
// non-empty value; with `override` every non-empty value of src replaces dst's; with `append`
// lists get src's elements appended. Values of different types are an error.
Error Merge(const reflect::Value& dst, const reflect::Value& src, bool override, bool append);

// Whether `tag` parses completely as `key:"value"` pairs separated by spaces, each value a
// valid double-quoted literal.
bool TagIsWellFormed(std::string_view tag);

}  // namespace orvex::config::internal
